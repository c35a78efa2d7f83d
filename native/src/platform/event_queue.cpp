#include "platform/event_queue.h"

#include "base/json_text.h"
#include "platform/main_thread.h"

namespace pelmora {

void EventQueue::emit(std::string_view event, Json payload) {
    emit_text(event, json_dump(payload));
}

void EventQueue::emit_text(std::string_view event, std::string payload_json) {
    std::lock_guard lock(mutex_);
    pending_bytes_ += event.size() + payload_json.size();
    pending_.emplace_back(std::string(event), std::move(payload_json));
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
    std::vector<std::pair<std::string, std::string>> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(pending_);
        pending_bytes_ = 0;
        notified_ = false;
    }
    room_.notify_all();
    std::size_t size = 2;
    for (const auto& [name, payload] : batch) size += name.size() + payload.size() + 8;
    std::string text;
    text.reserve(size);
    text += '[';
    for (const auto& [name, payload] : batch) {
        if (text.size() > 1) text += ',';
        text += '[';
        append_json_string(text, name);
        text += ',';
        text += payload;
        text += ']';
    }
    text += ']';
    return text;
}

void EventQueue::renotify() {
    std::lock_guard lock(mutex_);
    notified_ = false;
    if (!pending_.empty()) notify_locked();
}

}  // namespace pelmora
