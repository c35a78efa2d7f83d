/*
 * Writes a Job as JSON with its seven keys in a fixed order, kept because ordered_json preserves
 * insertion order; serialize_job and serialize_job_kind dump through json_dump.
 */
#include "job/job.h"

#include "base/json_text.h"

namespace pelmora {

namespace {

// Any kind other than Telegram is written as "run".
const char* kind_name(JobKind kind) { return kind == JobKind::Telegram ? "telegram" : "run"; }

}  // namespace

nlohmann::ordered_json job_json(const Job& job) {
    nlohmann::ordered_json out;
    out["kind"] = kind_name(job.kind);
    out["prompt"] = job.prompt;
    out["cwd"] = job.cwd;
    out["yes"] = job.yes;
    out["maxTurns"] = job.maxTurns;
    out["ask"] = job.ask;
    out["timeout"] = job.timeout;
    return out;
}

std::string serialize_job_kind(JobKind kind) { return json_dump(nlohmann::ordered_json(kind_name(kind))); }

std::string serialize_job(const Job& job) { return json_dump(job_json(job)); }

}  // namespace pelmora
