#include "platform/body_decoder.h"

#include <brotli/encode.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace pelmora {
namespace {

// Text with some repetition, as answers have, so every coding shrinks it.
std::string answer_text(std::size_t size) {
    std::mt19937 gen(11);
    static const char* words[] = {"parola ", "risposta ", "modello ", "evento ", "dati "};
    std::string out;
    while (out.size() < size) out += words[gen() % 5];
    out.resize(size);
    return out;
}

std::string zlib_code(const std::string& plain, int bits) {
    z_stream z{};
    deflateInit2(&z, 6, Z_DEFLATED, bits, 8, Z_DEFAULT_STRATEGY);
    std::string out(deflateBound(&z, plain.size()) + 64, '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(plain.data()));
    z.avail_in = static_cast<uInt>(plain.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

std::string brotli_code(const std::string& plain) {
    std::size_t size = BrotliEncoderMaxCompressedSize(plain.size());
    std::string out(size, '\0');
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, plain.size(),
                          reinterpret_cast<const uint8_t*>(plain.data()), &size,
                          reinterpret_cast<uint8_t*>(out.data()));
    out.resize(size);
    return out;
}

struct Decoded {
    std::string text;
    bool damaged = false;
    bool finished = false;
};

// Feeds `coded` in pieces of `piece` bytes, taking at most `room` bytes of output per call, as
// the shell does while the page reads.
Decoded decode_all(const char* coding, const std::string& coded, std::size_t piece = 7000,
                   std::size_t room = 16 << 10) {
    auto decoder = decoder_for(coding);
    Decoded out;
    std::string error;
    for (std::size_t at = 0; at < coded.size();) {
        std::string_view in = std::string_view(coded).substr(at, piece);
        std::size_t done = 0;
        while (done < in.size()) {
            std::size_t used = 0;
            const std::size_t before = out.text.size();
            if (!decoder->decode(in.substr(done), out.text, room, used, error)) {
                out.damaged = true;
                return out;
            }
            EXPECT_LE(out.text.size() - before, room + (64 << 10));
            if (used == 0 && out.text.size() == before) break;
            done += used;
        }
        at += in.size();
    }
    // What waits inside the decoder comes out as the reader makes room.
    while (decoder->has_output()) {
        std::size_t used = 0;
        if (!decoder->decode({}, out.text, room, used, error)) {
            out.damaged = true;
            return out;
        }
    }
    out.finished = decoder->finished();
    return out;
}

// Every coding the client asks for is undone whole, whatever the pieces it arrives in, and a
// body cut anywhere is known as cut, never taken for a shorter answer.
TEST(BodyDecoder, EachCodingIsWholeOnlyWhenItsStreamEnded) {
    const std::string plain = answer_text(300'000);
    const struct {
        const char* coding;
        std::string coded;
    } cases[] = {
        {"gzip", zlib_code(plain, 15 + 16)}, {"x-gzip", zlib_code(plain, 15 + 16)},
        {"deflate", zlib_code(plain, 15)},   // the zlib wrapper, as the standard says
        {"deflate", zlib_code(plain, -15)},  // raw, as some servers send it
        {" BR ", brotli_code(plain)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.coding);
        for (std::size_t piece : {std::size_t{1}, std::size_t{7000}, c.coded.size()}) {
            Decoded whole = decode_all(c.coding, c.coded, piece);
            EXPECT_FALSE(whole.damaged);
            EXPECT_TRUE(whole.finished);
            EXPECT_TRUE(whole.text == plain);
        }
        for (std::size_t cut : {c.coded.size() / 2, c.coded.size() - 1}) {
            Decoded part = decode_all(c.coding, c.coded.substr(0, cut));
            EXPECT_FALSE(part.finished) << "cut at " << cut;
            EXPECT_LT(part.text.size(), plain.size() + 1);
        }
    }
}

TEST(BodyDecoder, DamagedOrTrailingBytesAreErrors) {
    const std::string plain = answer_text(100'000);
    std::string gz = zlib_code(plain, 15 + 16);
    std::string damaged = gz;
    for (std::size_t i = 20; i < 60; i++) damaged[i] = static_cast<char>(damaged[i] ^ 0x55);
    EXPECT_TRUE(decode_all("gzip", damaged).damaged);
    EXPECT_TRUE(decode_all("gzip", gz + "spazzatura").damaged);
    EXPECT_TRUE(decode_all("br", brotli_code(plain) + "x").damaged);
    EXPECT_TRUE(decode_all("gzip", "questo non è gzip").damaged);
    // Members one after the other are one body, as gzip -d reads them.
    Decoded two = decode_all("gzip", gz + zlib_code("coda", 15 + 16));
    EXPECT_FALSE(two.damaged);
    EXPECT_TRUE(two.finished);
    EXPECT_TRUE(two.text == plain + "coda");
}

TEST(BodyDecoder, OnlyAskedForCodingsAreUndone) {
    EXPECT_EQ(decoder_for(""), nullptr);
    EXPECT_EQ(decoder_for("identity"), nullptr);
    EXPECT_EQ(decoder_for("zstd"), nullptr);
    EXPECT_NE(decoder_for("GZIP"), nullptr);
}

}  // namespace
}  // namespace pelmora
