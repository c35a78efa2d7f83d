// MCP servers run as child processes and spoken to line by line.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/guarded.h"

namespace pelmora {

struct McpServer;

// The page's server id ("<server>#<n>") to the running server.
struct McpState {
    McpState();
    ~McpState();
    Guarded<std::map<std::string, std::unique_ptr<McpServer>>> servers;
};

}  // namespace pelmora
