// The asynchronous runtime of the command bodies: a pool of worker threads that grows when
// every worker is busy (bodies may block for seconds) and shrinks again when idle. The pool
// owns its workers: its destructor lets them finish what is queued and joins them.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

#include "base/thread_group.h"

namespace pelmora {

class WorkerPool {
public:
    explicit WorkerPool(std::size_t max_threads = 256);
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    void submit(std::function<void()> task);

    // Lets the workers finish what is queued and joins them; a task submitted later never
    // runs. The destructor does this too.
    void stop_and_join();

private:
    void worker();

    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> queue_;
    std::size_t max_threads_;
    std::size_t threads_ = 0;
    std::size_t idle_ = 0;
    bool stopping_ = false;
    ThreadGroup workers_;  // last: joined before the queue goes
};

}  // namespace pelmora
