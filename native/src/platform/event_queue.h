// Events from native code to the page: one FIFO per window, filled from any thread. The
// main thread hands what waits to the page as one script per batch, the next batch once the
// page has run the one before, so a flood of output costs one parse per batch, not one
// script per event, and no request from the page.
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
    // `run_script` runs one script in the page; it is called on the main thread only, and
    // `delivered` must follow once the page has run it (or could not).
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
    // Runs everything waiting in the page as one script (on the main thread), unless the
    // batch before is still with the page: `delivered` then sends it.
    void deliver_batch();
    // The page has run the last batch's script (main thread): the next one may go.
    void delivered();
    // Delivers again when events wait (after the page has loaded anew).
    void renotify();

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
    bool in_flight_ = false;  // main thread only: a batch's script has not finished yet
};

}  // namespace pelmora
