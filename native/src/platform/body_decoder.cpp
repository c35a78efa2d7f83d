/*
 * Decodes compressed HTTP bodies a bounded piece at a time. decoder_for picks a decoder from the
 * Content-Encoding value. Each decode call appends at most `room` bytes to `out` and sets `used`
 * to the number of input bytes it took. has_output reports decoded bytes still held inside the
 * decoder. finished reports that the compressed stream has ended.
 */
#include "platform/body_decoder.h"

#include <brotli/decode.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>

namespace pelmora {
namespace {

// The most one step of a decoder writes before it looks at `room` again.
constexpr std::size_t kStepBytes = std::size_t{64} << 10;

// Drops spaces and tabs at both ends and lowercases the rest, so " GZip\t" becomes "gzip".
std::string trimmed_lower(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

class ZlibDecoder final : public BodyDecoder {
public:
    // gzip: the gzip wrapper (members one after the other, as `gzip -d` reads them); deflate:
    // the zlib wrapper, or a raw deflate stream as some servers send it (told by its first bytes).
    explicit ZlibDecoder(bool gzip) : gzip_(gzip) {}
    ~ZlibDecoder() override {
        if (started_) inflateEnd(&z_);
    }

    bool decode(std::string_view in, std::string& out, std::size_t room, std::size_t& used,
                std::string& error) override {
        used = 0;
        // `out` may already hold text, so the cap is its current size plus `room`, not `room`
        // alone.
        const std::size_t limit = out.size() + room;
        // Keeps going with no input left while zlib still holds output from an earlier full
        // buffer.
        while ((used < in.size() || more_) && out.size() < limit) {
            // After one member ends, leftover input must start with the gzip header's first byte,
            // 0x1f. inflateReset keeps the gzip window setting, so the next member is read the
            // same way.
            if (ended_ && used < in.size()) {
                // Only another gzip member may follow the end of one.
                if (!gzip_ || static_cast<unsigned char>(in[used]) != 0x1f) {
                    error = "dati dopo la fine del contenuto compresso";
                    return false;
                }
                inflateReset(&z_);
                ended_ = false;
            }
            // Starts lazily so deflate can look at its first bytes. On first entry more_ is false,
            // so at least one input byte remains.
            if (!started_ && !start(in.substr(used), error)) return false;
            const std::size_t before = out.size();
            // Grows `out` by at most 64 KiB per inflate call, and never past the limit.
            const std::size_t step = std::min(kStepBytes, limit - out.size());
            out.resize(before + step);
            z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data() + used));
            // avail_in is a uInt, so at most 1 GiB is offered per call; any rest is taken on later
            // turns.
            z_.avail_in = static_cast<uInt>(std::min<std::size_t>(in.size() - used, 1u << 30));
            z_.next_out = reinterpret_cast<Bytef*>(out.data() + before);
            z_.avail_out = static_cast<uInt>(step);
            const uInt offered = z_.avail_in;
            int rc = inflate(&z_, Z_NO_FLUSH);
            used += offered - z_.avail_in;
            // A full output may leave more decoded bytes inside zlib.
            more_ = z_.avail_out == 0 && rc == Z_OK;
            // Shrinks `out` back to the bytes inflate actually wrote.
            out.resize(before + step - z_.avail_out);
            if (rc == Z_STREAM_END) {
                ended_ = true;
            } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                error = z_.msg ? z_.msg : "contenuto compresso non valido";
                return false;
            } else if (offered == z_.avail_in && out.size() == before) {
                break;  // needs more input than there is
            }
        }
        return true;
    }

    bool has_output() const override { return more_; }
    bool finished() const override { return ended_; }

private:
    bool start(std::string_view in, std::string& error) {
        // 15+16 makes zlib expect a gzip header, 15 a zlib header, and -15 a raw deflate stream.
        int bits = 15 + 16;
        if (!gzip_) {
            const auto cmf = static_cast<unsigned char>(in[0]);
            const auto flg = in.size() > 1 ? static_cast<unsigned char>(in[1]) : 0;
            // Checks for a zlib header: method 8, window code at most 7, and both bytes read as
            // one number divisible by 31. For 0x78 0x9c: 0x789c = 30876 = 31 × 996, so the stream
            // is wrapped. With a single byte, the divisibility check is skipped.
            const bool wrapped = (cmf & 0x0f) == 8 && (cmf >> 4) <= 7 && (in.size() < 2 || (cmf * 256 + flg) % 31 == 0);
            bits = wrapped ? 15 : -15;
        }
        if (inflateInit2(&z_, bits) != Z_OK) {
            error = "decompressione non disponibile";
            return false;
        }
        started_ = true;
        return true;
    }

    bool gzip_;
    bool started_ = false;
    bool ended_ = false;
    bool more_ = false;
    z_stream z_{};
};

class BrotliDecoder final : public BodyDecoder {
public:
    BrotliDecoder() : state_(BrotliDecoderCreateInstance(nullptr, nullptr, nullptr)) {}
    ~BrotliDecoder() override { BrotliDecoderDestroyInstance(state_); }

    bool decode(std::string_view in, std::string& out, std::size_t room, std::size_t& used,
                std::string& error) override {
        used = 0;
        const std::size_t limit = out.size() + room;
        // Stops on a finished stream, an error, a need for more input, or `out` reaching the
        // limit.
        while (out.size() < limit) {
            // Bytes left after the end are an error; a finished stream with no input left returns
            // true.
            if (BrotliDecoderIsFinished(state_)) {
                if (used < in.size()) {
                    error = "dati dopo la fine del contenuto compresso";
                    return false;
                }
                return true;
            }
            const std::size_t before = out.size();
            const std::size_t step = std::min(kStepBytes, limit - out.size());
            out.resize(before + step);
            std::size_t avail_in = in.size() - used;
            auto next_in = reinterpret_cast<const uint8_t*>(in.data() + used);
            std::size_t avail_out = step;
            auto next_out = reinterpret_cast<uint8_t*>(out.data() + before);
            auto rc = BrotliDecoderDecompressStream(state_, &avail_in, &next_in, &avail_out, &next_out, nullptr);
            // next_in started at offset `used`, so input size minus what is left gives the new
            // total taken.
            used = in.size() - avail_in;
            out.resize(before + step - avail_out);
            if (rc == BROTLI_DECODER_RESULT_ERROR) {
                error = BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state_));
                return false;
            }
            // NEEDS_MORE_OUTPUT falls through and loops again while room remains.
            if (rc == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) break;
        }
        return true;
    }

    bool has_output() const override { return BrotliDecoderHasMoreOutput(state_); }
    bool finished() const override { return BrotliDecoderIsFinished(state_); }

private:
    BrotliDecoderState* state_;
};

}  // namespace

// "x-gzip" is read as gzip. Any other value, including "identity", gets nullptr.
std::unique_ptr<BodyDecoder> decoder_for(std::string_view content_encoding) {
    const std::string coding = trimmed_lower(content_encoding);
    if (coding == "gzip" || coding == "x-gzip") return std::make_unique<ZlibDecoder>(true);
    if (coding == "deflate") return std::make_unique<ZlibDecoder>(false);
    if (coding == "br") return std::make_unique<BrotliDecoder>();
    return nullptr;
}

}  // namespace pelmora
