// libcurl's multi interface driven by the GLib main loop: every socket a transfer uses is
// watched by the main context, the library's timer is a main-loop timeout, and each callback
// of a transfer (headers, body) runs on the main thread without blocking it (name lookups run
// on libcurl's own resolver threads).
#pragma once

#include <curl/curl.h>
#include <glib.h>

#include <functional>
#include <map>

namespace pelmora {

class CurlMainLoop {
public:
    CurlMainLoop();
    ~CurlMainLoop();
    CurlMainLoop(const CurlMainLoop&) = delete;
    CurlMainLoop& operator=(const CurlMainLoop&) = delete;

    // Starts `easy`; `done` runs once on the main thread when it has finished, with libcurl's
    // result, after the handle left the loop. The caller keeps owning `easy`.
    void add(CURL* easy, std::function<void(CURLcode)> done);
    // Takes `easy` out of the loop at once, unfinished; its `done` never runs. Never call it
    // from inside one of the transfer's own callbacks.
    void remove(CURL* easy);
    // Lets a transfer paused by its write callback go on.
    void resume(CURL* easy);

private:
    static int on_socket(CURL* easy, curl_socket_t fd, int what, void* self, void* socket_data);
    static int on_timer(CURLM* multi, long timeout_ms, void* self);
    static gboolean on_ready(gint fd, GIOCondition condition, gpointer self);
    static gboolean on_timeout(gpointer self);
    void act(curl_socket_t fd, int events);
    void collect_done();

    CURLM* multi_;
    std::map<CURL*, std::function<void(CURLcode)>> transfers_;
    std::map<curl_socket_t, guint> watches_;
    guint timer_ = 0;
};

}  // namespace pelmora
