#include "platform/main_thread.h"

#include <glib.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace pelmora {

namespace {

// Set once the main loop has ended for good; waits on the main thread end with it.
struct MainEnd {
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
};

MainEnd& main_end() {
    static MainEnd end;
    return end;
}

bool main_ended() {
    std::lock_guard lock(main_end().mutex);
    return main_end().ended;
}

gboolean run_task(gpointer data) {
    if (!main_ended()) (*static_cast<std::function<void()>*>(data))();
    return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void post_to_main(std::function<void()> task) {
    // Ownership passes to GLib, which frees it through delete_task.
    auto* owned = std::make_unique<std::function<void()>>(std::move(task)).release();
    if (g_main_context_is_owner(g_main_context_default())) {
        g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_task, owned, delete_task);
        return;
    }
    // Always queued from other threads: g_main_context_invoke_full would run the task right
    // here whenever no loop holds the context (before gtk_main and on the way out after it).
    GSource* source = g_idle_source_new();
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(source, run_task, owned, delete_task);
    g_source_attach(source, nullptr);
    g_source_unref(source);
}

void run_on_main_and_wait(std::function<void()> task) {
    if (g_main_context_is_owner(g_main_context_default())) {
        task();
        return;
    }
    // The task runs on the main thread and `end_main_thread` is called there too, so a task
    // is never running while the waits are ended.
    auto done = std::make_shared<bool>(false);
    post_to_main([task = std::move(task), done] {
        task();
        std::lock_guard lock(main_end().mutex);
        *done = true;
        main_end().changed.notify_all();
    });
    std::unique_lock lock(main_end().mutex);
    main_end().changed.wait(lock, [&] { return *done || main_end().ended; });
}

void end_main_thread() {
    {
        std::lock_guard lock(main_end().mutex);
        main_end().ended = true;
    }
    main_end().changed.notify_all();
}

}  // namespace pelmora
