/*
 * Turns a SpawnPlan into a flat byte string and back. Every field is written in a fixed order:
 * numbers as 32-bit values, strings as a length followed by their bytes, and lists as a count
 * followed by their strings. Reader consumes the input from the front. On a short read it clears
 * `ok` and yields zero or empty, so decode_plan can read every field unconditionally and check
 * `ok` once at the end. encode_plan and decode_plan must keep the same field order.
 */
#include "proc/spawn_plan.h"

#include <cstring>

namespace pelmora {

namespace {

// Copies the value's bytes as they sit in memory, so the format is in host byte order and both
// ends must share it.
void put_u32(std::string& out, std::uint32_t v) { out.append(reinterpret_cast<const char*>(&v), sizeof v); }

// Length prefix then the bytes, with no terminator: "ab" becomes 4 bytes holding 2, then "ab", 6
// bytes in all.
void put_text(std::string& out, const std::string& text) {
    put_u32(out, static_cast<std::uint32_t>(text.size()));
    out += text;
}

void put_texts(std::string& out, const std::vector<std::string>& texts) {
    put_u32(out, static_cast<std::uint32_t>(texts.size()));
    for (const auto& t : texts) put_text(out, t);
}

struct Reader {
    std::string_view rest;
    bool ok = true;

    // `ok` is never set back to true, so one short read spoils the whole decode even if later
    // reads succeed.
    std::uint32_t u32() {
        std::uint32_t v = 0;
        if (rest.size() < sizeof v) {
            ok = false;
            return 0;
        }
        std::memcpy(&v, rest.data(), sizeof v);
        rest.remove_prefix(sizeof v);
        return v;
    }
    std::string text() {
        std::uint32_t n = u32();
        // A length larger than what remains fails before anything is copied.
        if (!ok || rest.size() < n) {
            ok = false;
            return {};
        }
        std::string t(rest.substr(0, n));
        rest.remove_prefix(n);
        return t;
    }
    std::vector<std::string> texts() {
        std::uint32_t n = u32();
        std::vector<std::string> out;
        // Stops at the first failure, so a huge count on short input ends after a few reads
        // instead of pushing `n` empty strings.
        for (std::uint32_t i = 0; ok && i < n; ++i) out.push_back(text());
        return out;
    }
};

}  // namespace

std::string encode_plan(const SpawnPlan& plan) {
    std::string out;
    put_text(out, plan.program);
    put_texts(out, plan.argv);
    put_texts(out, plan.envp);
    // The flag and a text are both always written (empty text when there is no cwd), so the
    // position of later fields never depends on it.
    put_u32(out, plan.cwd ? 1 : 0);
    put_text(out, plan.cwd.value_or(""));
    put_u32(out, plan.new_session ? 1 : 0);
    put_u32(out, static_cast<std::uint32_t>(plan.term_signal));
    put_u32(out, static_cast<std::uint32_t>(plan.term_grace_ms));
    put_u32(out, static_cast<std::uint32_t>(plan.fd_targets.size()));
    for (int fd : plan.fd_targets) put_u32(out, static_cast<std::uint32_t>(fd));
    return out;
}

Result<SpawnPlan> decode_plan(std::string_view bytes) {
    Reader in{bytes};
    SpawnPlan plan;
    plan.program = in.text();
    plan.argv = in.texts();
    plan.envp = in.texts();
    bool has_cwd = in.u32() != 0;
    std::string cwd = in.text();
    if (has_cwd) plan.cwd = std::move(cwd);
    plan.new_session = in.u32() != 0;
    plan.term_signal = static_cast<int>(in.u32());
    plan.term_grace_ms = static_cast<std::int32_t>(in.u32());
    std::uint32_t n = in.u32();
    // At most 64 descriptor targets are read; a short read also ends the loop.
    for (std::uint32_t i = 0; in.ok && i < n && i < 64; ++i) plan.fd_targets.push_back(static_cast<int>(in.u32()));
    // A plan is refused when any read ran short or when argv is empty.
    if (!in.ok || plan.argv.empty()) return make_error("invalid spawn plan");
    return plan;
}

}  // namespace pelmora
