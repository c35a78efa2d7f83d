// Events from native code to the page: one FIFO per window, filled from any thread. The
// main thread hands what waits to the page as one call per batch, with at most two batches
// with the page at once, so a flood of output costs one call per batch, not one per event, no
// request from the page, and no wait between batches.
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
    // What waits, oldest first. `records` is the JSON text [[name, payload] or [name, record,
    // count], ...]; an entry with a count stands for that many output lines of one source,
    // whose record lacks the line, and takes them in order from `lines`, where each line ends
    // with a line feed. Lines travel as plain text: no escaping on this side and no parsing of
    // their bytes on the page's. A line holding a line feed or NUL goes as a whole record.
    struct Batch {
        std::string records;
        std::string lines;
    };

    // `deliver` hands one batch to the page (its own to keep); it is called on the main thread
    // only, and `delivered` must follow once the page has taken it (or could not).
    explicit EventQueue(std::function<void(Batch)> deliver) : deliver_(std::move(deliver)) {}

    void emit(std::string_view event, Json payload) override;
    void emit_text(std::string_view event, std::string payload_json) override;
    // Waits while more than kBacklogLimit bytes wait for the page (not once closed).
    void wait_for_room() override;
    void emit_line(std::string_view event, std::string_view id, std::string_view stream,
                   std::string_view line) override;
    void emit_lines(std::string_view event, std::string_view id, std::string_view stream,
                    std::span<const std::string_view> lines) override;
    void emit_line_text(std::string_view event, std::string_view id, std::string_view stream, std::string text,
                        std::size_t count) override;

    static constexpr std::size_t kBacklogLimit = 256 << 10;
    // Batches handed to the page and not yet run.
    static constexpr std::size_t kInFlight = 2;

    // Everything waiting; the next event tells the page again.
    Batch take_batch();
    // Hands everything waiting to the page as one batch (on the main thread), unless
    // kInFlight batches are still with the page: `delivered` then sends it.
    void deliver_batch();
    // The page has taken the oldest batch (main thread): the next one may go.
    void delivered();
    // Delivers again when events wait (after the page has loaded anew).
    void renotify();
    // The page is gone for good (the main loop has ended): waits for room end, and later
    // events are dropped, so the readers of children can end and be joined.
    void close();

private:
    void notify_locked();
    static std::string line_record(std::string_view id, std::string_view stream);

    std::function<void(Batch)> deliver_;
    std::mutex mutex_;
    // One waiting event: its name and record, or (for output lines) its name, the record
    // without the line, and the lines. Runs of lines with the same name and record go to the
    // page as one entry.
    struct Pending {
        std::string event;
        std::string record;
        std::string text;       // the run's lines, each ending with a line feed, as UTF-8
        std::size_t lines = 0;  // 0: not a run of output lines
    };
    // Queues the entries in order, a run of lines joined to the run before it when it is of
    // the same event and record.
    void push(std::vector<Pending>& entries);
    std::vector<Pending> pending_;
    std::size_t pending_bytes_ = 0;
    std::condition_variable room_;
    bool notified_ = false;
    std::size_t in_flight_ = 0;  // main thread only: batches the page has not finished yet
    bool closed_ = false;
};

}  // namespace pelmora
