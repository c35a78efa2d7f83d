/*
 * Records, under one lock, the value each variable set through set_program_only_env had before.
 * child_environment uses that record to rebuild what a child sees: current entries without
 * program-only, removed or overridden names, then each recorded earlier value not removed or
 * overridden, then the overrides.
 */
#include "proc/child_env.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>

extern char** environ;

namespace pelmora {

namespace {

std::mutex env_lock;

// The value each program-only variable had before this program set it.
std::map<std::string, std::optional<std::string>>& originals() {
    // Never destroyed, so calls made while static objects are torn down still find it.
    static auto* kept = new std::map<std::string, std::optional<std::string>>();
    return *kept;
}

}  // namespace

void set_program_only_env(const std::string& name, const std::string& value) {
    std::lock_guard guard(env_lock);
    auto& kept = originals();
    // Only the first set records the earlier value; setting the same name again keeps the value
    // from before the program changed it.
    if (!kept.contains(name)) {
        const char* before = std::getenv(name.c_str());
        kept[name] = before ? std::optional<std::string>(before) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
}

std::vector<std::string> child_environment(const std::map<std::string, std::string>& overrides,
                                           const std::vector<std::string>& removed) {
    std::vector<std::string> env;
    // Holding the lock keeps set_program_only_env from rewriting environ during the walk.
    std::lock_guard guard(env_lock);
    const auto& kept = originals();
    for (char** entry = environ; entry && *entry; ++entry) {
        std::string_view text(*entry);
        // An entry without '=' gives the whole entry as its name.
        std::string name(text.substr(0, text.find('=')));
        if (overrides.contains(name) || kept.contains(name)) continue;
        if (std::find(removed.begin(), removed.end(), name) != removed.end()) continue;
        env.emplace_back(text);
    }
    for (const auto& [name, before] : kept) {
        // A variable that had no value before is left out, so the child does not see it at all.
        if (before && !overrides.contains(name) && std::find(removed.begin(), removed.end(), name) == removed.end())
            env.push_back(name + "=" + *before);
    }
    for (const auto& [name, value] : overrides) env.push_back(name + "=" + value);
    return env;
}

}  // namespace pelmora
