// Shell commands started for the assistant.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/guarded.h"

namespace pelmora {

// The page's command id to the running process id.
struct CmdState {
    Guarded<std::map<std::string, std::uint32_t>> runs;
};

}  // namespace pelmora
