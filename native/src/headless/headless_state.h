// The task of a headless run and whether the page has asked for it.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

#include "job/job.h"

namespace pelmora {

struct HeadlessState {
    std::mutex lock;
    std::optional<Job> job;
    std::atomic<bool> started{false};
};

}  // namespace pelmora
