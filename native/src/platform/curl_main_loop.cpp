#include "platform/curl_main_loop.h"

#include <glib-unix.h>

#include <utility>
#include <vector>

namespace pelmora {
namespace {

// A model's answer holds its connection for as long as it streams, and several chats, a task
// and the agents of a multi-agent run stream from one provider at once: a small per-host
// limit would leave a request waiting, with no word, until one of the streams ends.
constexpr long kConnectionsPerHost = 16;
constexpr long kConnections = 64;

}  // namespace

CurlMainLoop::CurlMainLoop() : multi_(curl_multi_init()) {
    curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &CurlMainLoop::on_socket);
    curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &CurlMainLoop::on_timer);
    curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
    curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, kConnectionsPerHost);
    curl_multi_setopt(multi_, CURLMOPT_MAX_TOTAL_CONNECTIONS, kConnections);
}

CurlMainLoop::~CurlMainLoop() {
    for (auto& [easy, done] : transfers_) curl_multi_remove_handle(multi_, easy);
    transfers_.clear();
    curl_multi_cleanup(multi_);  // closes the connections, telling on_socket to drop their watches
    for (auto& [fd, id] : watches_) g_source_remove(id);
    if (timer_) g_source_remove(timer_);
}

void CurlMainLoop::add(CURL* easy, std::function<void(CURLcode)> done) {
    transfers_[easy] = std::move(done);
    curl_multi_add_handle(multi_, easy);  // asks for a timer at once, which starts it
}

void CurlMainLoop::remove(CURL* easy) {
    if (transfers_.erase(easy)) curl_multi_remove_handle(multi_, easy);
}

void CurlMainLoop::resume(CURL* easy) {
    if (transfers_.count(easy) == 0) return;
    curl_easy_pause(easy, CURLPAUSE_CONT);
    collect_done();
}

int CurlMainLoop::on_socket(CURL*, curl_socket_t fd, int what, void* data, void*) {
    auto* self = static_cast<CurlMainLoop*>(data);
    if (auto it = self->watches_.find(fd); it != self->watches_.end()) {
        g_source_remove(it->second);
        self->watches_.erase(it);
    }
    if (what == CURL_POLL_REMOVE) return 0;
    int condition = G_IO_ERR | G_IO_HUP;
    if (what & CURL_POLL_IN) condition |= G_IO_IN;
    if (what & CURL_POLL_OUT) condition |= G_IO_OUT;
    self->watches_[fd] =
        g_unix_fd_add_full(G_PRIORITY_DEFAULT, fd, static_cast<GIOCondition>(condition), on_ready, self, nullptr);
    return 0;
}

int CurlMainLoop::on_timer(CURLM*, long timeout_ms, void* data) {
    auto* self = static_cast<CurlMainLoop*>(data);
    if (self->timer_) g_source_remove(self->timer_);
    self->timer_ = 0;
    if (timeout_ms >= 0)
        self->timer_ =
            g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(timeout_ms), on_timeout, self, nullptr);
    return 0;
}

gboolean CurlMainLoop::on_ready(gint fd, GIOCondition condition, gpointer data) {
    int events = 0;
    if (condition & (G_IO_IN | G_IO_HUP)) events |= CURL_CSELECT_IN;
    if (condition & G_IO_OUT) events |= CURL_CSELECT_OUT;
    if (condition & G_IO_ERR) events |= CURL_CSELECT_ERR;
    static_cast<CurlMainLoop*>(data)->act(fd, events);
    // The watch stays until libcurl changes it (on_socket removes and replaces it).
    return G_SOURCE_CONTINUE;
}

gboolean CurlMainLoop::on_timeout(gpointer data) {
    auto* self = static_cast<CurlMainLoop*>(data);
    self->timer_ = 0;
    self->act(CURL_SOCKET_TIMEOUT, 0);
    return G_SOURCE_REMOVE;
}

void CurlMainLoop::act(curl_socket_t fd, int events) {
    int running = 0;
    curl_multi_socket_action(multi_, fd, events, &running);
    collect_done();
}

void CurlMainLoop::collect_done() {
    std::vector<std::pair<std::function<void(CURLcode)>, CURLcode>> finished;
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
        if (message->msg != CURLMSG_DONE) continue;
        auto it = transfers_.find(message->easy_handle);
        if (it == transfers_.end()) continue;
        finished.emplace_back(std::move(it->second), message->data.result);
        transfers_.erase(it);
        curl_multi_remove_handle(multi_, message->easy_handle);
    }
    // Each `done` may start another transfer or let its handle go.
    for (auto& [done, result] : finished) done(result);
}

}  // namespace pelmora
