// The processes below one process by parentage, read from /proc, and ending them all.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <vector>

namespace pelmora {

// Every live (not yet ended) process whose chain of parents leads to `root`; `root` itself is
// not included. Sessions and process groups do not matter.
std::vector<pid_t> live_descendants(pid_t root);

// For a subreaper: kills every descendant of this process with SIGKILL, over and over until
// none is left (each kill can hand this process new orphans) or `limit` has passed. `reap`
// is called to collect the ended children in between. True when none is left.
bool kill_all_descendants(const std::function<void()>& reap, std::chrono::milliseconds limit);

}  // namespace pelmora
