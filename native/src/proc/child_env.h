// The environment a child starts with: ours, without the variables this program set for its
// own use only, plus what the caller adds.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace pelmora {

// Sets `name` for this program (and the libraries it runs, WebKit's helpers included) while
// children started through Process keep seeing the value it had before, or none.
void set_program_only_env(const std::string& name, const std::string& value);

// "NAME=value" entries: our environment as a child should see it, less the names in
// `removed`, then `overrides` on top.
std::vector<std::string> child_environment(const std::map<std::string, std::string>& overrides,
                                           const std::vector<std::string>& removed = {});

}  // namespace pelmora
