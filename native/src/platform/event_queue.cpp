#include "platform/event_queue.h"

#include "base/json_text.h"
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

void EventQueue::emit_lines(std::string_view event, std::string_view id, std::string_view stream,
                            std::span<const std::string_view> lines) {
    std::string record = "{\"id\":";
    append_json_string(record, id);
    if (!stream.empty()) {
        record += ",\"stream\":";
        append_json_string(record, stream);
    }
    record += '}';
    // The lines of a run travel as one string, joined by line feeds, which the page splits; a
    // line holding a line feed itself goes as a whole record of its own, in its place.
    std::vector<Pending> entries;
    for (std::string_view line : lines) {
        if (line.find('\n') != std::string_view::npos) {
            entries.push_back({std::string(event), output_line_record(id, stream, line), {}, 0});
            continue;
        }
        if (entries.empty() || entries.back().lines == 0) entries.push_back({std::string(event), record, {}, 0});
        Pending& run = entries.back();
        if (run.lines++ > 0) run.text += "\\n";
        append_json_chars(run.text, line);
    }
    std::lock_guard lock(mutex_);
    if (closed_) return;
    for (Pending& entry : entries) {
        pending_bytes_ += entry.text.size() + 2;
        Pending* last = pending_.empty() ? nullptr : &pending_.back();
        if (entry.lines > 0 && last && last->lines > 0 && last->event == entry.event && last->record == entry.record) {
            last->text += "\\n";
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

std::string EventQueue::take_batch() {
    std::vector<Pending> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(pending_);
        pending_bytes_ = 0;
        notified_ = false;
    }
    room_.notify_all();
    std::size_t size = 2;
    for (const auto& p : batch) size += p.event.size() + p.record.size() + p.text.size() + 12;
    std::string text;
    text.reserve(size);
    text += '[';
    for (const auto& p : batch) {
        if (text.size() > 1) text += ',';
        text += '[';
        append_json_string(text, p.event);
        text += ',';
        text += p.record;
        if (p.lines > 0) {
            text += ",\"";
            text += p.text;
            text += '"';
        }
        text += ']';
    }
    text += ']';
    return text;
}

void EventQueue::deliver_batch() {
    // At most kInFlight batches with the page: one running and the next ready, so the page
    // never waits for a round trip between them; what comes meanwhile waits here as one
    // batch, under the readers' bound.
    if (in_flight_ >= kInFlight) return;
    std::string batch = take_batch();
    if (batch.size() <= 2) return;
    ++in_flight_;
    // As a string literal for JSON.parse, which reads it far faster than the script parser
    // reads the same data as code.
    std::string script = "window.__PELMORA__.__deliver(\"";
    script.reserve(batch.size() + batch.size() / 4 + 40);
    std::size_t run = 0;  // start of the bytes not copied yet
    for (std::size_t i = 0; i < batch.size(); ++i) {
        char c = batch[i];
        if (c != '\\' && c != '"') continue;
        script.append(batch, run, i - run);
        script += '\\';
        run = i;
    }
    script.append(batch, run);
    script += "\");";
    run_script_(script);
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
