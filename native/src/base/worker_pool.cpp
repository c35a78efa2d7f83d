/*
 * Queues tasks under one mutex and runs them on threads of a ThreadGroup. `submit` adds a thread
 * only while queued tasks outnumber idle workers and the cap allows. Each worker drains the queue,
 * then waits up to 30 seconds for more before leaving.
 */
#include "base/worker_pool.h"

#include <chrono>

namespace pelmora {

WorkerPool::WorkerPool(std::size_t max_threads) : max_threads_(max_threads) {}

WorkerPool::~WorkerPool() { stop_and_join(); }

void WorkerPool::stop_and_join() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        wake_.notify_all();
    }
    workers_.stop_and_join();
}

void WorkerPool::submit(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    queue_.push_back(std::move(task));
    // Example: one idle worker and two queued tasks gives 1 < 2, so a new thread is started.
    if (idle_ >= queue_.size() || threads_ >= max_threads_) {
        wake_.notify_one();
        return;
    }
    if (workers_.start([this](std::stop_token) { worker(); })) ++threads_;
    // With no new thread the task waits for a busy worker.
}

void WorkerPool::worker() {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (queue_.empty()) {
            // Stopping ends a worker only once the queue is empty, so queued work still runs.
            if (stopping_) break;
            ++idle_;
            bool woken = wake_.wait_for(lock, std::chrono::seconds(30), [&] { return !queue_.empty() || stopping_; });
            --idle_;
            if (!woken) break;  // idle long enough: let the thread go
            continue;
        }
        auto task = std::move(queue_.front());
        queue_.pop_front();
        lock.unlock();
        task();
        lock.lock();
    }
    --threads_;
}

}  // namespace pelmora
