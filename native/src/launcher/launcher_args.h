// The console launcher's command line: `run` and `telegram` with their options, help,
// version and the usage errors, parsed without touching files, streams or the environment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace pelmora {

// Where the text of a task comes from.
struct PromptText {
    std::string text;  // the argument unchanged: not trimmed, possibly empty
    bool operator==(const PromptText&) const = default;
};
struct PromptFile {
    std::string path;  // as typed: not trimmed, not blank
    bool operator==(const PromptFile&) const = default;
};
struct PromptStdin {
    bool operator==(const PromptStdin&) const = default;
};
using PromptSource = std::variant<PromptText, PromptFile, PromptStdin>;

struct LauncherHelp {
    bool operator==(const LauncherHelp&) const = default;
};
struct LauncherVersion {
    bool operator==(const LauncherVersion&) const = default;
};
struct LauncherRun {
    PromptSource source;
    bool yes = false;
    std::uint32_t maxTurns = 100;  // 1 to 1000
    bool operator==(const LauncherRun&) const = default;
};
struct LauncherTelegram {
    PromptSource source;
    bool ask = false;
    std::uint32_t timeout = 600;  // seconds, 1 to 86400
    bool operator==(const LauncherTelegram&) const = default;
};
struct LauncherUsageError {
    std::string message;  // Italian, no program prefix, no final newline
    bool operator==(const LauncherUsageError&) const = default;
};
using LauncherCommand = std::variant<LauncherHelp, LauncherVersion, LauncherRun, LauncherTelegram, LauncherUsageError>;

// 22 lines joined by line feeds, no line feed after the last.
extern const std::string_view USAGE_TEXT;
// "pelmora 0.3.15" and a line feed.
extern const std::string_view VERSION_LINE;

// The arguments after the program name, in order.
LauncherCommand parse_launcher_args(const std::vector<std::string>& args);

// `text` without Unicode White_Space at either end (`text` is UTF-8).
std::string_view trim_white_space(std::string_view text);

}  // namespace pelmora
