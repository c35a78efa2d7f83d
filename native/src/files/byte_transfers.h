// The data-folder writes whose bytes the page sends in pieces (data_write_bytes with a
// `transfer`): each one a PieceWrite, kept between its pieces. The pieces of a transfer come
// in order, one at a time; a missing, repeated or out-of-order piece, a total past the bound,
// or a pause past the idle bound ends the transfer and nothing replaces its target. Only the
// last piece puts the file in place.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "files/files.h"

namespace pelmora {

struct TransferBounds {
    std::size_t max_total;  // the bytes of one transfer, all pieces together
    std::size_t max_open = 4;
    std::chrono::milliseconds idle = std::chrono::seconds(60);  // the longest pause between two pieces
};

// One piece as its headers name it.
struct Piece {
    std::string transfer;  // the page's id of the transfer
    std::uint64_t index = 0;
    bool last = false;
};

// The `transfer`, `piece` and `last` headers as a Piece; nullopt without `transfer` (a write
// in one go). Bad values fail in Italian.
Result<std::optional<Piece>> piece_of(const std::optional<std::string>& transfer,
                                      const std::optional<std::string>& index, const std::optional<std::string>& last);

class ByteTransfers {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    explicit ByteTransfers(TransferBounds bounds, Clock clock = std::chrono::steady_clock::now);

    // Adds one piece of the write of `path_header` (the same headers on every piece). Before
    // the last: nullopt. The last: what write_data_bytes answers (false: `expected` no longer
    // held, nothing replaced), with `identity` set as it sets it.
    Result<std::optional<bool>> put(const Piece& piece, const std::optional<std::string>& path_header,
                                    const std::optional<std::string>& expected, std::string_view bytes,
                                    std::string* identity);

    // Ends every open transfer (the page that sent them is gone).
    void drop_all();
    std::size_t open_count() const;

private:
    struct Open {
        std::unique_ptr<PieceWrite> write;  // null while one of its pieces is being written
        std::optional<std::string> path_header;
        std::optional<std::string> expected;
        std::uint64_t next = 0;
        std::uint64_t size = 0;
        std::chrono::steady_clock::time_point touched;
        bool spoiled = false;  // another piece came while one was being written
    };
    // Removes the transfers idle past the bound into `dropped` (ended outside the lock).
    void sweep(std::chrono::steady_clock::time_point now, std::vector<std::unique_ptr<PieceWrite>>& dropped);

    TransferBounds bounds_;
    Clock clock_;
    mutable std::mutex mutex_;
    std::map<std::string, Open, std::less<>> open_;
};

}  // namespace pelmora
