// The one task of a headless run, written by the launcher as one line of compact JSON and
// read by the windowed program.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace pelmora {

enum class JobKind { Run, Telegram };

struct Job {
    JobKind kind = JobKind::Run;
    std::string prompt;
    std::string cwd;
    bool yes = false;
    std::uint32_t maxTurns = 0;
    bool ask = false;
    std::uint32_t timeout = 0;

    bool operator==(const Job&) const = default;
};

// The record as JSON, all seven keys in order: the one form of the task line and of the
// page's cli_job answer.
nlohmann::ordered_json job_json(const Job& job);
// The JSON string of a kind, quotes included: "run" or "telegram".
std::string serialize_job_kind(JobKind kind);
// Compact JSON of job_json, no line end.
std::string serialize_job(const Job& job);
// Lenient about absent keys, strict about present ones; errors end in " at line L column C".
Result<Job> deserialize_job(std::string_view text);

}  // namespace pelmora
