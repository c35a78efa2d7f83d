#include "platform/main_thread.h"

#include <glib.h>

#include <condition_variable>
#include <memory>
#include <mutex>

namespace pelmora {

namespace {

gboolean run_task(gpointer data) {
    (*static_cast<std::function<void()>*>(data))();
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
    struct Wait {
        std::mutex m;
        std::condition_variable cv;
        bool done = false;
    };
    auto wait = std::make_shared<Wait>();
    post_to_main([task = std::move(task), wait] {
        task();
        std::lock_guard lock(wait->m);
        wait->done = true;
        wait->cv.notify_one();
    });
    std::unique_lock lock(wait->m);
    wait->cv.wait(lock, [&] { return wait->done; });
}

}  // namespace pelmora
