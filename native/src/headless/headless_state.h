// The task of a headless run and whether the page has asked for it.
#pragma once

#include <atomic>
#include <optional>
#include <utility>

#include "base/guarded.h"
#include "job/job.h"

namespace pelmora {

struct HeadlessState {
    HeadlessState() = default;
    explicit HeadlessState(std::optional<Job> task) : job(std::move(task)) {}

    // None in a windowed run.
    Guarded<std::optional<Job>> job;
    // Set once the page has received the task through `cli_job`; read without the lock.
    std::atomic<bool> started{false};
};

}  // namespace pelmora
