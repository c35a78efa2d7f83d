#include "platform/event_queue.h"

#include "base/json_text.h"
#include "platform/main_thread.h"

namespace pelmora {

void EventQueue::emit(std::string_view event, Json payload) { emit_text(event, json_dump(payload)); }

void EventQueue::emit_text(std::string_view event, std::string payload_json) {
    std::lock_guard lock(mutex_);
    pending_bytes_ += event.size() + payload_json.size();
    pending_.push_back({std::string(event), std::move(payload_json), {}});
    notify_locked();
}

void EventQueue::emit_line(std::string_view event, std::string_view id, std::string_view stream,
                           std::string_view line) {
    std::string record = "{\"id\":";
    append_json_string(record, id);
    if (!stream.empty()) {
        record += ",\"stream\":";
        append_json_string(record, stream);
    }
    record += '}';
    std::string text;
    append_json_string(text, line);
    std::lock_guard lock(mutex_);
    pending_bytes_ += text.size() + 1;
    if (pending_.empty() || pending_.back().line.empty() || pending_.back().event != event ||
        pending_.back().record != record) {
        pending_bytes_ += event.size() + record.size();
        pending_.push_back({std::string(event), std::move(record), std::move(text)});
    } else {
        pending_.back().line += ',';
        pending_.back().line += text;
    }
    notify_locked();
}

void EventQueue::wait_for_room() {
    std::unique_lock lock(mutex_);
    room_.wait(lock, [this] { return pending_bytes_ <= kBacklogLimit; });
}

void EventQueue::notify_locked() {
    if (notified_) return;
    notified_ = true;
    post_to_main([this] { run_script_(kNotifyScript); });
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
    for (const auto& p : batch) size += p.event.size() + p.record.size() + p.line.size() + 12;
    std::string text;
    text.reserve(size);
    text += '[';
    for (const auto& p : batch) {
        if (text.size() > 1) text += ',';
        text += '[';
        append_json_string(text, p.event);
        text += ',';
        text += p.record;
        if (!p.line.empty()) {
            text += ",[";
            text += p.line;
            text += ']';
        }
        text += ']';
    }
    text += ']';
    return text;
}

void EventQueue::deliver_batch() {
    std::string batch = take_batch();
    if (batch.size() <= 2) return;
    // As a string literal for JSON.parse, which reads it far faster than the script parser
    // reads the same data as code.
    std::string script = "window.__PELMORA__.__deliver(\"";
    script.reserve(batch.size() + batch.size() / 8 + 40);
    for (char c : batch) {
        if (c == '\\' || c == '"') script += '\\';
        script += c;
    }
    script += "\");";
    run_script_(script);
}

void EventQueue::renotify() {
    std::lock_guard lock(mutex_);
    notified_ = false;
    if (!pending_.empty()) notify_locked();
}

}  // namespace pelmora
