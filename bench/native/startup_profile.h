// The start-up profile both start-up programs print (STARTUP_PROFILE): when the page was
// committed and when it was ready, on the wall clock from the start of main, and the processor
// time the page's thread (the web process's main thread) and the program's own main thread had.
// Processor time, read from the kernel's scheduler statistics, does not grow while a loaded
// machine keeps a thread waiting, so two builds compare on a busy machine.
#pragma once

#include <glib.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

struct ThreadTime {
    long long on_cpu = 0;  // nanoseconds
    long long waiting = 0;
};

inline ThreadTime thread_time(const std::string& task) {
    ThreadTime time;
    std::ifstream(task + "/schedstat") >> time.on_cpu >> time.waiting;
    return time;
}

// The main thread of this program's web process (the page's own thread).
inline ThreadTime web_thread_time() {
    std::vector<long> todo{static_cast<long>(getpid())};
    while (!todo.empty()) {
        const long pid = todo.back();
        todo.pop_back();
        const std::string task = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid);
        std::ifstream children(task + "/children");
        for (long child = 0; children >> child;) todo.push_back(child);
        std::string name;
        std::getline(std::ifstream(task + "/comm"), name);
        if (name.rfind("WebKitWebProces", 0) == 0) return thread_time(task);
    }
    return {};
}

inline ThreadTime own_thread_time() { return thread_time("/proc/self/task/" + std::to_string(getpid())); }

class StartupProfile {
public:
    StartupProfile() : start_us_(g_get_monotonic_time()) {}

    gint64 start_us() const { return start_us_; }
    double since_start(gint64 us) const { return (us - start_us_) / 1000.0; }

    void watch(WebKitWebView* view) {
        g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                             if (event != WEBKIT_LOAD_COMMITTED) return;
                             auto* profile = static_cast<StartupProfile*>(self);
                             profile->committed_us_ = g_get_monotonic_time();
                             profile->committed_web_ = web_thread_time();
                             profile->committed_own_ = own_thread_time();
                         }),
                         this);
    }

    // Prints the figures once the page is ready.
    void ready() const {
        const ThreadTime web = web_thread_time();
        const ThreadTime own = own_thread_time();
        std::printf("profile committed at %.1f ms, ready at %.1f ms after main began\n", since_start(committed_us_),
                    since_start(g_get_monotonic_time()));
        std::printf("profile page main thread from commit to ready: on cpu %.1f ms, waiting for a cpu %.1f ms\n",
                    (web.on_cpu - committed_web_.on_cpu) / 1e6, (web.waiting - committed_web_.waiting) / 1e6);
        std::printf("profile program main thread to ready: on cpu %.1f ms, %.1f ms of it before the commit\n",
                    own.on_cpu / 1e6, committed_own_.on_cpu / 1e6);
        std::fflush(stdout);
    }

private:
    gint64 start_us_;
    gint64 committed_us_ = 0;
    ThreadTime committed_web_;
    ThreadTime committed_own_;
};

}  // namespace bench
