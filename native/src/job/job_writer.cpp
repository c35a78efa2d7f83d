#include "job/job.h"

#include "base/json_text.h"

namespace pelmora {

namespace {

void append_member(std::string& out, const char* key) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += key;
    out += "\":";
}

const char* bool_text(bool value) { return value ? "true" : "false"; }

}  // namespace

std::string serialize_job_kind(JobKind kind) { return kind == JobKind::Telegram ? "\"telegram\"" : "\"run\""; }

std::string serialize_job(const Job& job) {
    std::string out = "{";
    out.reserve(96 + job.prompt.size() + job.cwd.size());
    append_member(out, "kind");
    out += serialize_job_kind(job.kind);
    append_member(out, "prompt");
    append_json_string(out, job.prompt);
    append_member(out, "cwd");
    append_json_string(out, job.cwd);
    append_member(out, "yes");
    out += bool_text(job.yes);
    append_member(out, "maxTurns");
    out += std::to_string(job.maxTurns);
    append_member(out, "ask");
    out += bool_text(job.ask);
    append_member(out, "timeout");
    out += std::to_string(job.timeout);
    out += '}';
    return out;
}

}  // namespace pelmora
