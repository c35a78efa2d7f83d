#include "platform/event_queue.h"

#include "platform/main_thread.h"

namespace pelmora {

void EventQueue::emit(std::string_view event, Json payload) {
    std::lock_guard lock(mutex_);
    pending_.emplace_back(std::string(event), std::move(payload));
    if (scheduled_) return;
    scheduled_ = true;
    post_to_main([this] { drain(); });
}

void EventQueue::drain() {
    std::vector<std::pair<std::string, Json>> batch;
    {
        std::lock_guard lock(mutex_);
        batch.swap(pending_);
        scheduled_ = false;
    }
    if (!batch.empty()) run_script_(batch_script(batch));
}

std::string EventQueue::batch_script(const std::vector<std::pair<std::string, Json>>& events) {
    // The payloads go in as JSON literals; invalid UTF-8 is replaced, never passed raw.
    Json list = Json::array();
    for (const auto& [name, payload] : events) list.push_back(Json::array({name, payload}));
    return "window.__PELMORA__&&window.__PELMORA__.__emitAll(" +
           list.dump(-1, ' ', false, Json::error_handler_t::replace) + ");";
}

}  // namespace pelmora
