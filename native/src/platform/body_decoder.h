// The content codings of an HTTP answer undone as its body arrives, with how the coded stream
// ended: a body whose compressed stream stops short or is damaged is an error, never a shorter
// answer. (libcurl's own decoding takes a gzip body cut at a clean end of the transfer for a
// whole one, so the shell decodes here.)
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace pelmora {

// The Accept-Encoding the shell's HTTP client sends: the codings `BodyDecoder` undoes.
inline constexpr const char* kAcceptedCodings = "gzip, deflate, br";

class BodyDecoder {
public:
    virtual ~BodyDecoder() = default;
    // Decodes the next bytes of the coded body, appending at most about `room` bytes to `out`,
    // and returns how many input bytes it used; fewer than given means `out` took all it may
    // now. False with `error` set when the coded stream is damaged.
    virtual bool decode(std::string_view in, std::string& out, std::size_t room, std::size_t& used,
                        std::string& error) = 0;
    // Whether decoded bytes wait for room: `decode` (with no more input) hands them out.
    virtual bool has_output() const = 0;
    // Whether the coded stream came to its own end (a body that ends before is cut).
    virtual bool finished() const = 0;
};

// The decoder for a Content-Encoding value, or none when the body passes unchanged (no coding,
// "identity", or a coding the client did not ask for, which then reaches the page as sent).
std::unique_ptr<BodyDecoder> decoder_for(std::string_view content_encoding);

}  // namespace pelmora
