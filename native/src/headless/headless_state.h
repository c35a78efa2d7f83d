// The task of a headless run, whether the page has asked for it, and the run's watchdogs.
#pragma once

#include <atomic>
#include <optional>
#include <utility>

#include "base/guarded.h"
#include "base/thread_group.h"
#include "job/job.h"

namespace pelmora {

struct HeadlessState {
    HeadlessState() = default;
    explicit HeadlessState(std::optional<Job> task) : job(std::move(task)) {}

    // None in a windowed run.
    Guarded<std::optional<Job>> job;
    // Set once the page has received the task through `cli_job`; read without the lock.
    std::atomic<bool> started{false};
    // The two watchdogs of a headless run; last, so they end before what they read.
    ThreadGroup watchdogs;
};

}  // namespace pelmora
