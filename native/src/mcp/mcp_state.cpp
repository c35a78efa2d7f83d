#include "mcp/mcp.h"

namespace pelmora {

// Placeholder until the server record exists.
struct McpServer {};

McpState::McpState() = default;
McpState::~McpState() = default;

}  // namespace pelmora
