// The task record read with the strict record reader: `prompt` and `cwd` required, the other
// keys optional with their defaults, `kind` one of its two names.
#include <array>

#include "base/strict_record.h"
#include "job/job.h"

namespace pelmora {

namespace {

constexpr std::array<std::string_view, 2> kKinds{"run", "telegram"};

// In the order the required keys are checked: `prompt` before `cwd`.
constexpr std::array<RecordField, 7> kJobFields{{
    {"kind", FieldKind::Choice, false, kKinds},
    {"prompt", FieldKind::Text, true},
    {"cwd", FieldKind::Text, true},
    {"yes", FieldKind::Bool},
    {"maxTurns", FieldKind::U32},
    {"ask", FieldKind::Bool},
    {"timeout", FieldKind::U32},
}};

template <class T>
void take(std::optional<FieldValue>& value, T& out) {
    if (value) out = std::get<T>(std::move(*value));
}

}  // namespace

Result<Job> deserialize_job(std::string_view text) {
    RecordValues values = PELMORA_TRY(read_strict_record(text, {"Job", kJobFields}));
    Job job;
    std::string kind = "run";
    take(values[0], kind);
    job.kind = kind == "telegram" ? JobKind::Telegram : JobKind::Run;
    take(values[1], job.prompt);
    take(values[2], job.cwd);
    take(values[3], job.yes);
    take(values[4], job.maxTurns);
    take(values[5], job.ask);
    take(values[6], job.timeout);
    return job;
}

}  // namespace pelmora
