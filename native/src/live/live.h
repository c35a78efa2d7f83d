// The "Go Live" preview servers.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/guarded.h"

namespace pelmora {

struct LiveServer {
    std::uint16_t port = 0;
    std::shared_ptr<std::atomic<bool>> stop;
};

// The root text exactly as the page passed it to the running server.
struct LiveState {
    Guarded<std::map<std::string, LiveServer>> servers;
};

}  // namespace pelmora
