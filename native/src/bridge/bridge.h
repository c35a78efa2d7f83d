// The wire form of one command call between the page and native code: a JSON object of
// arguments or a raw byte body with request headers, answered with JSON, raw bytes or a
// plain error text.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/json_text.h"
#include "base/result.h"

namespace pelmora {

// Objects keep their keys in insertion order: replies and events list them in record order.
using Json = nlohmann::ordered_json;

struct RawBody {
    std::string bytes;
    // Header names in lower case, values as the bytes that arrived.
    std::map<std::string, std::string> headers;
};

using Payload = std::variant<Json, RawBody>;

// The reply of a body that answers raw bytes (fs_read_bytes).
struct Bytes {
    std::string data;
};

// A reply already written as JSON text: a large answer (a page of a folder's paths) written
// as it is read, rather than made into a JSON value item by item and written out again.
struct JsonText {
    std::string text;
};

using Reply = std::variant<Json, Bytes, JsonText>;
using CommandResult = Result<Reply>;

// Pushes one named event with its JSON record to the page. Safe from any thread; a failure
// to deliver is ignored by the sender.
class EventSink {
public:
    virtual ~EventSink() = default;
    virtual void emit(std::string_view event, Json payload) = 0;
    // The same with the record already written as compact JSON text (the hot path of
    // command output); a sink that stores JSON text takes it as it is. Text that does not
    // parse arrives as a discarded value rather than an exception.
    virtual void emit_text(std::string_view event, std::string payload_json) {
        emit(event, Json::parse(payload_json, nullptr, false));
    }
    // Blocks while the receiver is far behind; output readers call it before each line, so
    // a flood waits in the child's pipe rather than in memory. Never on the main thread.
    virtual void wait_for_room() {}
    // One line of a child's output: the record {"id", "stream" (left out when empty),
    // "line"}. A sink may carry runs of such lines compactly.
    virtual void emit_line(std::string_view event, std::string_view id, std::string_view stream,
                           std::string_view line) {
        emit_text(event, output_line_record(id, stream, line));
    }
    // Several such lines of one source at once, in order (the output readers hand over all
    // the whole lines of one read); a sink may take them under one lock.
    virtual void emit_lines(std::string_view event, std::string_view id, std::string_view stream,
                            std::span<const std::string_view> lines) {
        for (std::string_view line : lines) emit_line(event, id, stream, line);
    }

    // The same lines as one text: `count` lines, each ending with a line feed, none holding a
    // carriage return or NUL, all UTF-8 (an output reader's usual block, handed over as it
    // was read rather than cut into lines and joined again).
    virtual void emit_line_text(std::string_view event, std::string_view id, std::string_view stream, std::string text,
                                std::size_t count) {
        std::vector<std::string_view> lines;
        lines.reserve(count);
        for (std::string_view rest = text; !rest.empty();) {
            std::size_t end = rest.find('\n');
            if (end == std::string_view::npos) end = rest.size();
            lines.push_back(rest.substr(0, end));
            rest.remove_prefix(std::min(end + 1, rest.size()));
        }
        emit_lines(event, id, stream, lines);
    }

    static std::string output_line_record(std::string_view id, std::string_view stream, std::string_view line) {
        std::string payload = "{\"id\":";
        append_json_string(payload, id);
        if (!stream.empty()) {
            payload += ",\"stream\":";
            append_json_string(payload, stream);
        }
        payload += ",\"line\":";
        append_json_string(payload, line);
        payload += '}';
        return payload;
    }
};

// Reads a command's arguments from its payload in the order the body asks for them; the
// first failing argument ends the call with the bridge's rejection naming key and command.
class Args {
public:
    Args(std::string_view command, const Payload& payload) : command_(command), payload_(payload) {}

    Result<std::string> text(const char* key) const;
    Result<std::optional<std::string>> text_or_null(const char* key) const;
    Result<bool> boolean(const char* key) const;
    Result<std::uint64_t> u64(const char* key) const;
    Result<std::optional<std::uint64_t>> u64_or_null(const char* key) const;
    Result<std::size_t> usize(const char* key) const;
    Result<std::int32_t> i32(const char* key) const;
    Result<std::vector<std::string>> texts(const char* key) const;
    Result<std::map<std::string, std::string>> text_map(const char* key) const;

    // Raw-body commands: the body, or `wrong_kind` when the call carried JSON.
    Result<const RawBody*> raw_body(const char* wrong_kind) const;
    // A header that must be present and hold only tab and 0x20..0x7E; else `missing`.
    static Result<std::string> header(const RawBody& body, const char* name, const char* missing);

    std::string_view command() const { return command_; }

private:
    Result<const Json*> field(const char* key, bool optional) const;
    Error invalid(const char* key, std::string_view reason) const;

    std::string_view command_;
    const Payload& payload_;
};

}  // namespace pelmora
