// Go Live and page inspection outside the windowed program, for bench/live_*.sh.
//   bench-live-driver serve <folder>            prints the port, serves until stdin closes
//   bench-live-driver inspect <url> <runs>      page_inspect with waitMs 0 and a screenshot,
//                                               prints each wall time and the median (ms)
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "inspect/inspect.h"
#include "live/live.h"
#include "platform/inspect_webkit.h"
#include "platform/main_thread.h"

namespace {

int serve(const std::string& folder) {
    pelmora::LiveState state;
    auto port = pelmora::live_start(state, folder);
    if (!port.ok()) {
        std::fprintf(stderr, "%s\n", port.message().c_str());
        return 1;
    }
    std::printf("%u\n", static_cast<unsigned>(*port));
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    pelmora::stop_all_live(state);
    return 0;
}

int inspect(int argc, char** argv, const std::string& url, int runs) {
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    int code = 0;
    std::thread worker([&] {
        pelmora::WebKitPageLoader loader;
        std::vector<double> times;
        for (int i = 0; i < runs; ++i) {
            auto start = std::chrono::steady_clock::now();
            auto result = pelmora::page_inspect(loader, {.url = url, .wait_ms = 0, .screenshot = true});
            double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            bool complete = result.ok() && result->report && result->screenshot;
            std::printf("run %d: %.1f ms%s\n", i + 1, ms, complete ? "" : " (incomplete)");
            if (!complete) code = 1;
            times.push_back(ms);
        }
        std::sort(times.begin(), times.end());
        double median = times.size() % 2 ? times[times.size() / 2]
                                         : (times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;
        std::printf("median: %.1f ms\n", median);
        pelmora::post_to_main([loop] { g_main_loop_quit(loop); });
    });
    g_main_loop_run(loop);
    worker.join();
    g_main_loop_unref(loop);
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "serve" && argc == 3) return serve(argv[2]);
    if (mode == "inspect" && argc == 4) return inspect(argc, argv, argv[2], std::atoi(argv[3]));
    std::fprintf(stderr, "usage: %s serve <folder> | inspect <url> <runs>\n", argv[0]);
    return 2;
}
