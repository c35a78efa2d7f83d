/*
 * Assembles a file sent in numbered pieces across separate requests. piece_of parses the transfer
 * id, index and last flag from optional header values. ByteTransfers::put keeps one Open record
 * per transfer id under a mutex and checks order, matching headers and the size cap there. The
 * slow PieceWrite work (begin, append, finish) runs outside the lock, with the writer moved out of
 * the record while it works. Idle transfers are swept on each put, and writers of ended transfers
 * are destroyed only after the lock is released.
 */
#include "files/byte_transfers.h"

#include <charconv>

namespace pelmora {

namespace {

constexpr const char* kBadTransfer = "Trasferimento del file non valido";
constexpr const char* kOutOfOrder = "Parte del file mancante, ripetuta o fuori ordine: il file non è stato scritto";
constexpr const char* kUnknown = "Trasferimento del file sconosciuto o scaduto: il file non è stato scritto";
constexpr std::size_t kMaxIdLength = 64;

// Transfer ids are 1 to kMaxIdLength characters from ASCII letters, digits, '-' and '_'.
bool id_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_';
}

// Renders a byte cap for the error text: whole mebibytes as "N MiB", otherwise exact bytes.
// Example: 8388608 gives "8 MiB", and 1000 gives "1000 byte".
std::string size_text(std::size_t bytes) {
    constexpr std::size_t kMiB = 1024 * 1024;
    if (bytes % kMiB == 0) return std::to_string(bytes / kMiB) + " MiB";
    return std::to_string(bytes) + " byte";
}

}  // namespace

// No transfer id means a single-request upload (empty optional), and then index and last must be
// absent too. The index is plain decimal with at most 9 digits and no leading zero, so "007" is
// refused. last must be "1" or "0"; an absent last means the piece is not the last.
Result<std::optional<Piece>> piece_of(const std::optional<std::string>& transfer,
                                      const std::optional<std::string>& index, const std::optional<std::string>& last) {
    if (!transfer) {
        if (index || last) return make_error(kBadTransfer);
        return std::optional<Piece>();
    }
    Piece piece;
    piece.transfer = *transfer;
    if (piece.transfer.empty() || piece.transfer.size() > kMaxIdLength) return make_error(kBadTransfer);
    for (char c : piece.transfer) {
        if (!id_char(c)) return make_error(kBadTransfer);
    }
    if (!index || index->empty() || index->size() > 9 || (index->size() > 1 && (*index)[0] == '0'))
        return make_error(kBadTransfer);
    auto [end, ec] = std::from_chars(index->data(), index->data() + index->size(), piece.index);
    if (ec != std::errc() || end != index->data() + index->size()) return make_error(kBadTransfer);
    if (last && *last != "1" && *last != "0") return make_error(kBadTransfer);
    piece.last = last && *last == "1";
    return std::optional<Piece>(std::move(piece));
}

ByteTransfers::ByteTransfers(TransferBounds bounds, Clock clock) : bounds_(bounds), clock_(std::move(clock)) {}

// Drops transfers idle longer than bounds_.idle. Their writers go to `dropped`, so they are
// destroyed after the caller releases the lock.
void ByteTransfers::sweep(std::chrono::steady_clock::time_point now,
                          std::vector<std::unique_ptr<PieceWrite>>& dropped) {
    for (auto it = open_.begin(); it != open_.end();) {
        // One being written is not idle; its writer finds out when it is done.
        if (it->second.write && now - it->second.touched > bounds_.idle) {
            dropped.push_back(std::move(it->second.write));
            it = open_.erase(it);
        } else {
            ++it;
        }
    }
}

// Returns an empty optional while more pieces are expected, and finish()'s answer on the last
// piece. A null write pointer in the record marks the transfer busy: a piece arriving while
// another is being written sees it as out of order, and sweep leaves the record alone.
Result<std::optional<bool>> ByteTransfers::put(const Piece& piece, const std::optional<std::string>& path_header,
                                               const std::optional<std::string>& expected, std::string_view bytes,
                                               std::string* identity) {
    // Files ended here are removed once the lock is released: their removal is I/O.
    std::vector<std::unique_ptr<PieceWrite>> dropped;
    std::unique_ptr<PieceWrite> write;
    const Error too_large = make_error("File troppo grande (massimo " + size_text(bounds_.max_total) + ")");
    {
        std::lock_guard lock(mutex_);
        auto now = clock_();
        sweep(now, dropped);
        auto it = open_.find(piece.transfer);
        // Ends a transfer after a bad piece: an idle one is dropped now, while one whose writer is
        // busy outside the lock is only marked spoiled.
        auto end = [&](Error error) -> Error {
            Open& open = it->second;
            if (open.write) {
                dropped.push_back(std::move(open.write));
                open_.erase(it);
            } else {
                open.spoiled = true;  // a piece of it is being written: its writer ends it
            }
            return error;
        };
        if (piece.index == 0) {
            // A second piece 0 for a live id ends that transfer.
            if (it != open_.end()) return end(make_error(kOutOfOrder));
            if (open_.size() >= bounds_.max_open)
                return make_error("Troppi file in scrittura nello stesso momento (massimo " +
                                  std::to_string(bounds_.max_open) + "): riprova tra poco");
            if (bytes.size() > bounds_.max_total) return too_large;
            // The record starts with a null writer, which marks it busy until this first piece has
            // been written.
            it = open_.emplace(piece.transfer, Open{.path_header = path_header, .expected = expected}).first;
        } else {
            if (it == open_.end()) return make_error(kUnknown);
            Open& open = it->second;
            if (!open.write || piece.index != open.next) return end(make_error(kOutOfOrder));
            if (open.path_header != path_header || open.expected != expected) return end(make_error(kBadTransfer));
            // Written as a subtraction so that open.size plus the piece cannot overflow; open.size
            // never exceeds max_total. Example: with a 10 MiB cap and 9 MiB stored, a 2 MiB piece
            // is refused.
            if (bytes.size() > bounds_.max_total - open.size) return end(too_large);
            // The writer leaves the record while it works; the null it leaves behind marks the
            // transfer busy.
            write = std::move(open.write);
        }
        it->second.touched = now;
    }

    Result<std::optional<bool>> outcome = std::optional<bool>();
    if (!write) {
        if (auto begun = PieceWrite::begin(path_header); begun) write = std::make_unique<PieceWrite>(std::move(*begun));
        else outcome = begun.take_error();
    }
    if (write) {
        if (auto appended = write->append(bytes); !appended) outcome = appended.take_error();
        else if (piece.last) {
            if (auto finished = write->finish(expected, identity); finished) outcome = std::optional<bool>(*finished);
            else outcome = finished.take_error();
        }
    }

    // Relocked to hand the writer back. Sweep and end() leave busy records in place, so only
    // drop_all can have removed this one.
    std::lock_guard lock(mutex_);
    auto it = open_.find(piece.transfer);
    bool whole = piece.last && outcome.ok();
    if (it == open_.end()) {
        // Dropped meanwhile, with the page that sent it.
        if (write) dropped.push_back(std::move(write));
        // A last piece that finished still reports its result, since the file was completed;
        // otherwise the transfer counts as unknown.
        return whole ? std::move(outcome) : Result<std::optional<bool>>(make_error(kUnknown));
    }
    // A piece that arrived out of order while this one was being written spoils the transfer,
    // unless this piece completed it.
    if (it->second.spoiled && !whole) outcome = make_error(kOutOfOrder);
    if (!outcome.ok() || piece.last) {
        if (write) dropped.push_back(std::move(write));
        open_.erase(it);
        return outcome;
    }
    Open& open = it->second;
    open.write = std::move(write);
    // Records the next expected index and the running size; touched is set again so that the write
    // time does not count as idle.
    open.next = piece.index + 1;
    open.size += bytes.size();
    open.touched = clock_();
    return outcome;
}

// Ends every transfer. `dropped` is declared before the lock guard, so the writers are destroyed
// after the lock is released.
void ByteTransfers::drop_all() {
    std::vector<std::unique_ptr<PieceWrite>> dropped;
    std::lock_guard lock(mutex_);
    for (auto& [id, open] : open_) {
        if (open.write) dropped.push_back(std::move(open.write));
    }
    open_.clear();
}

std::size_t ByteTransfers::open_count() const {
    std::lock_guard lock(mutex_);
    return open_.size();
}

}  // namespace pelmora
