// Events from native code to the page: one FIFO per window, filled from any thread. The
// page is told that events wait (a tiny script on the main thread) and takes them in order
// with one request per batch, so a flood of output costs one parse per batch, not one
// script per event.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "bridge/bridge.h"

namespace pelmora {

class EventQueue final : public EventSink {
public:
    // `run_script` runs one script in the page; it is called on the main thread only.
    explicit EventQueue(std::function<void(const std::string&)> run_script) : run_script_(std::move(run_script)) {}

    void emit(std::string_view event, Json payload) override;
    void emit_text(std::string_view event, std::string payload_json) override;
    // Waits while more than kBacklogLimit bytes wait for the page.
    void wait_for_room() override;
    void emit_line(std::string_view event, std::string_view id, std::string_view stream,
                   std::string_view line) override;

    static constexpr std::size_t kBacklogLimit = 256 << 10;

    // Everything waiting, as the JSON text [[name, payload] or [name, record, [lines]], ...],
    // oldest first; the next event tells the page again.
    std::string take_batch();
    // Runs everything waiting in the page as one script (on the main thread); each batch
    // comes after the one before.
    void deliver_batch();
    // Tells the page again when events wait (after the page has loaded anew).
    void renotify();

    // The script that tells the page to take the waiting events.
    static constexpr const char* kNotifyScript = "window.__PELMORA__&&window.__PELMORA__.__pull();";

private:
    void notify_locked();

    std::function<void(const std::string&)> run_script_;
    std::mutex mutex_;
    // One waiting event: its name and record, or (for output lines) its name, the record
    // without the line, and the line as JSON text. Runs of lines with the same name and
    // record go to the page as one entry [name, record, [line, ...]].
    struct Pending {
        std::string event;
        std::string record;
        std::string line;  // empty: not an output line
    };
    std::vector<Pending> pending_;
    std::size_t pending_bytes_ = 0;
    std::condition_variable room_;
    bool notified_ = false;
};

}  // namespace pelmora
