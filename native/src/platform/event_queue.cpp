#include "platform/event_queue.h"

#include "base/json_text.h"
#include "base/utf8.h"
#include "platform/main_thread.h"

namespace pelmora {

void EventQueue::emit(std::string_view event, Json payload) { emit_text(event, json_dump(payload)); }

void EventQueue::emit_text(std::string_view event, std::string payload_json) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    pending_bytes_ += event.size() + payload_json.size();
    pending_.push_back({std::string(event), std::move(payload_json), {}, 0});
    notify_locked();
}

void EventQueue::emit_line(std::string_view event, std::string_view id, std::string_view stream,
                           std::string_view line) {
    emit_lines(event, id, stream, std::span(&line, 1));
}

std::string EventQueue::line_record(std::string_view id, std::string_view stream) {
    std::string record = "{\"id\":";
    append_json_string(record, id);
    if (!stream.empty()) {
        record += ",\"stream\":";
        append_json_string(record, stream);
    }
    record += '}';
    return record;
}

void EventQueue::emit_line_text(std::string_view event, std::string_view id, std::string_view stream, std::string text,
                                std::size_t count) {
    if (count == 0) return;
    std::vector<Pending> entries;
    entries.push_back({std::string(event), line_record(id, stream), std::move(text), count});
    push(entries);
}

void EventQueue::emit_lines(std::string_view event, std::string_view id, std::string_view stream,
                            std::span<const std::string_view> lines) {
    std::string record = line_record(id, stream);
    // A line holding a line feed (which ends lines in the text) or a NUL (which ends the
    // page's argument) goes as a whole record of its own, in its place.
    std::vector<Pending> entries;
    for (std::string_view line : lines) {
        if (line.find('\n') != std::string_view::npos || line.find('\0') != std::string_view::npos) {
            entries.push_back({std::string(event), output_line_record(id, stream, line), {}, 0});
            continue;
        }
        if (entries.empty() || entries.back().lines == 0) entries.push_back({std::string(event), record, {}, 0});
        Pending& run = entries.back();
        ++run.lines;
        run.text += line;
        run.text += '\n';
    }
    // Bytes that are not UTF-8 become U+FFFD, as in every JSON text; a line feed is never part
    // of a bad sequence, so the lines stay as they were cut.
    for (Pending& entry : entries) {
        if (entry.lines > 0 && !is_valid_utf8(entry.text)) entry.text = utf8_lossy(entry.text);
    }
    push(entries);
}

void EventQueue::push(std::vector<Pending>& entries) {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    for (Pending& entry : entries) {
        pending_bytes_ += entry.text.size() + 2;
        Pending* last = pending_.empty() ? nullptr : &pending_.back();
        if (entry.lines > 0 && last && last->lines > 0 && last->event == entry.event && last->record == entry.record) {
            last->text += entry.text;
            last->lines += entry.lines;
            continue;
        }
        pending_bytes_ += entry.event.size() + entry.record.size();
        pending_.push_back(std::move(entry));
    }
    notify_locked();
}

void EventQueue::wait_for_room() {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return pending_bytes_ <= kBacklogLimit || closed_; });
}

void EventQueue::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        pending_.clear();
        pending_bytes_ = 0;
    }
    room_.notify_all();
}

void EventQueue::notify_locked() {
    if (notified_) return;
    notified_ = true;
    post_to_main([this] { deliver_batch(); });
}

EventQueue::Batch EventQueue::take_batch() {
    std::vector<Pending> pending;
    {
        std::lock_guard lock(mutex_);
        pending.swap(pending_);
        pending_bytes_ = 0;
        notified_ = false;
    }
    room_.notify_all();
    Batch batch;
    std::size_t records = 2, lines = 0, runs = 0;
    for (const auto& p : pending) {
        records += p.event.size() + p.record.size() + 24;
        lines += p.text.size();
        runs += p.lines > 0;
    }
    batch.records.reserve(records);
    if (runs > 1) batch.lines.reserve(lines);
    batch.records += '[';
    for (auto& p : pending) {
        if (batch.records.size() > 1) batch.records += ',';
        batch.records += '[';
        append_json_string(batch.records, p.event);
        batch.records += ',';
        batch.records += p.record;
        if (p.lines > 0) {
            batch.records += ',';
            batch.records += std::to_string(p.lines);
            // The usual flood is a single run: its text goes as it is.
            if (runs == 1) batch.lines = std::move(p.text);
            else batch.lines += p.text;
        }
        batch.records += ']';
    }
    batch.records += ']';
    return batch;
}

void EventQueue::deliver_batch() {
    // At most kInFlight batches with the page: one running and the next ready, so the page
    // never waits for a round trip between them; what comes meanwhile waits here as one
    // batch, under the readers' bound.
    if (in_flight_ >= kInFlight) return;
    Batch batch = take_batch();
    if (batch.records.size() <= 2) return;
    ++in_flight_;
    deliver_(std::move(batch));
}

void EventQueue::delivered() {
    if (in_flight_ > 0) --in_flight_;
    deliver_batch();
}

void EventQueue::renotify() {
    std::lock_guard lock(mutex_);
    notified_ = false;
    if (!pending_.empty()) notify_locked();
}

}  // namespace pelmora
