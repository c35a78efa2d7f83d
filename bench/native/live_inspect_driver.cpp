// Page inspection outside the windowed program, for bench/live_inspect.sh:
//   bench-live-inspect <folder> <runs>   serves the folder with Go Live in this process (the
//                                        report reaches only the server of the inspecting
//                                        process) and inspects its index.html with waitMs 0
//                                        and a screenshot; prints each wall time and the median
#include <gtk/gtk.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "inspect/inspect.h"
#include "live/live.h"
#include "platform/inspect_webkit.h"
#include "platform/main_thread.h"

namespace {

// GTK is set up here and the main loop runs on this thread. A worker thread does every
// page_inspect run, then asks post_to_main to quit the loop. After that, g_main_loop_run returns
// and the worker is joined.
int inspect(int argc, char** argv, const std::string& url, int runs) {
    // The last argument 0 keeps any value already set in the environment.
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    // gtk_init_check reports a missing display by returning false, so the driver exits with status
    // 1 instead.
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "no display\n");
        return 1;
    }
    GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
    // The worker writes code by reference; it is read only after join.
    int code = 0;
    std::thread worker([&] {
        pelmora::WebKitPageLoader loader;
        std::vector<double> times;
        for (int i = 0; i < runs; ++i) {
            auto start = std::chrono::steady_clock::now();
            auto result = pelmora::page_inspect(loader, {.url = url, .wait_ms = 0, .screenshot = true});
            double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
            // A run is incomplete when the call failed or the report or screenshot is absent. Its
            // time still goes into the median.
            bool complete = result.ok() && result->report && result->screenshot;
            std::printf("run %d: %.1f ms%s\n", i + 1, ms, complete ? "" : " (incomplete)");
            if (!complete) code = 1;
            times.push_back(ms);
        }
        std::sort(times.begin(), times.end());
        // For an even count the two middle times are averaged: [10,20,30,40] gives 25.
        double median =
            times.size() % 2 ? times[times.size() / 2] : (times[times.size() / 2 - 1] + times[times.size() / 2]) / 2;
        std::printf("median: %.1f ms\n", median);
        pelmora::post_to_main([loop] { g_main_loop_quit(loop); });
    });
    // This blocks until the worker's posted quit runs.
    g_main_loop_run(loop);
    worker.join();
    g_main_loop_unref(loop);
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <folder> <runs>\n", argv[0]);
        return 2;
    }
    pelmora::LiveState live;
    // The server runs in this process so that the inspected page's report reaches it. It is
    // started before GTK, and its port forms the URL.
    auto port = pelmora::live_start(live, argv[1]);
    if (!port.ok()) {
        std::fprintf(stderr, "%s\n", port.message().c_str());
        return 1;
    }
    std::string url = "http://127.0.0.1:" + std::to_string(*port) + "/index.html";
    int code = inspect(argc, argv, url, std::atoi(argv[2]));
    // The server is stopped only after every inspection run has finished.
    pelmora::stop_all_live(live);
    return code;
}
