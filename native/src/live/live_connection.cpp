#include "live/live_connection.h"

#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <utility>

namespace pelmora {

namespace {

// After the answer, the rest of what the client sends is read and dropped for at most this
// long, so that closing never resets the connection under an answer not yet read.
constexpr auto kLingerTime = std::chrono::seconds(2);
constexpr std::size_t kLingerBytes = 1 << 20;
// The most one sendfile is asked for, so that one fast client does not hold its thread long.
constexpr std::size_t kSendfileChunk = 4 << 20;
// A file read through this process, where its system cannot splice, goes this much at a time.
constexpr std::size_t kReadChunk = 128 * 1024;

bool would_block() { return errno == EAGAIN || errno == EWOULDBLOCK; }

// What the report bodies being read hold now, across every connection of every server.
std::atomic<std::size_t> report_bytes_held{0};

bool reserve_report_bytes(std::size_t size) {
    std::size_t held = report_bytes_held.load();
    do {
        if (size > kLiveReportBudget - held) return false;
    } while (!report_bytes_held.compare_exchange_weak(held, held + size));
    return true;
}

// Reads at most `size` more bytes onto the end of `into`: the count, 0 at the end, or -1
// with errno set.
ssize_t receive_onto(int fd, std::string& into, std::size_t size) {
    std::size_t had = into.size();
    into.resize(had + size);
    ssize_t n = ::recv(fd, into.data() + had, size, 0);
    into.resize(had + static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
    return n;
}

// Takes back the SIGPIPE that a sendfile to a closed connection raised on this thread, where
// it is blocked (the server's threads block it), so that none stays pending.
void drop_pending_sigpipe() {
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    timespec now{};
    while (::sigtimedwait(&pipe, nullptr, &now) == SIGPIPE) {}
}

}  // namespace

// The head must come whole within kLiveReadTimeout of the connection: a client that sends
// it a byte at a time does not get longer for it.
LiveConnection::LiveConnection(UniqueFd socket)
    : socket_(std::move(socket)),
      accepted_(Clock::now()),
      deadline_(accepted_ + kLiveReadTimeout),
      progress_(accepted_) {}

void LiveConnection::give_up() {
    if (phase_ != Phase::Send) return;
    struct linger reset {
        .l_onoff = 1, .l_linger = 0
    };
    ::setsockopt(socket_.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
}

LiveConnection::~LiveConnection() {
    // A report whose body did not come whole: its inspection waits on for another one.
    if (report_sender_) give_back_report_waiter(report_token_, std::move(*report_sender_));
    report_bytes_held -= reserved_;
}

LiveConnection::Wait LiveConnection::advance(ServedRoot::View& root) {
    switch (phase_) {
        case Phase::Head: return read_head(root);
        case Phase::Body: return read_body(root);
        case Phase::Send: return send_answer();
        case Phase::Drain: return drain();
        case Phase::Linger: return linger();
    }
    return Wait::Done;
}

LiveConnection::Wait LiveConnection::read_head(ServedRoot::View& root) {
    while (true) {
        std::string body_start;
        if (auto end = find_head_end(in_, searched_)) {
            body_start = in_.substr(*end);
            in_.resize(*end);
        } else if (in_.size() > kLiveHeadCap) {
            // Cut at the cap: answered as it stands.
        } else {
            if (in_.size() >= 4) searched_ = in_.size();
            ssize_t n = receive_onto(socket_.get(), in_, kLiveHeadReadSize);
            if (n > 0) continue;
            if (n < 0) {
                if (errno == EINTR) continue;
                return would_block() ? Wait::Read : Wait::Done;
            }
            // The client closed its side: what came is the head.
        }
        request_.emplace(in_);
        in_ = std::move(body_start);
        if (!request_->is_report()) return answer(root);
        return start_report(root);
    }
}

// A body is read only for an inspection that waits for it, and only while the bodies being
// read stay within the report budget; any other report is answered at once, its body unread.
LiveConnection::Wait LiveConnection::start_report(ServedRoot::View& root) {
    report_token_ = request_->report_token();
    report_sender_ = take_report_waiter(report_token_);
    if (!report_sender_) {
        in_.clear();
        return answer(root);
    }
    body_length_ = request_->report_length();
    std::size_t size = std::max<std::size_t>(in_.size(), static_cast<std::size_t>(body_length_));
    if (!reserve_report_bytes(size)) {
        give_back_report_waiter(report_token_, std::move(*report_sender_));
        report_sender_.reset();
        in_.clear();
        answer_ = report_refused_answer();
        more_may_come_ = true;
        request_.reset();
        return start_sending();
    }
    reserved_ = size;
    phase_ = Phase::Body;
    deadline_ = Clock::now() + kLiveReportBodyTimeout;
    return read_body(root);
}

LiveConnection::Wait LiveConnection::read_body(ServedRoot::View& root) {
    // Bytes that came with the head beyond the declared length stay in the body.
    while (in_.size() < body_length_) {
        auto want = static_cast<std::size_t>(std::min<std::uint64_t>(body_length_ - in_.size(), kLiveReportReadSize));
        ssize_t n = receive_onto(socket_.get(), in_, want);
        if (n > 0) continue;
        if (n == 0) break;  // what has come is the body
        if (errno == EINTR) continue;
        return would_block() ? Wait::Read : Wait::Done;
    }
    return answer(root);
}

LiveConnection::Wait LiveConnection::answer(ServedRoot::View& root) {
    std::string report_body = request_->is_report() ? std::exchange(in_, {}) : std::string();
    in_ = std::string();
    auto made = answer_live_request(*request_, std::move(report_body), root, std::exchange(report_sender_, {}));
    report_bytes_held -= std::exchange(reserved_, 0);
    if (!made.ok()) return Wait::Done;  // nothing may be written: the connection just closes
    answer_ = std::move(*made);
    more_may_come_ = request_->more_may_come();
    request_.reset();
    return start_sending();
}

LiveConnection::Wait LiveConnection::start_sending() {
    phase_ = Phase::Send;
    took_bytes();
    return send_answer();
}

// Every write that the client took moves both the answer's deadline and its place in the
// order in which connections give way at the bound.
void LiveConnection::took_bytes() {
    progress_ = Clock::now();
    deadline_ = progress_ + kLiveWriteTimeout;
}

LiveConnection::Wait LiveConnection::send_answer() {
    int fd = socket_.get();
    while (true) {
        if (sent_ < answer_.bytes.size()) {
            // The last bytes of an answer wait in the socket for its close (or shutdown), so
            // that they and the end of the connection go out together in one segment.
            bool last = answer_.file_offset >= answer_.file_size;
            ssize_t n = ::send(fd, answer_.bytes.data() + sent_, answer_.bytes.size() - sent_,
                               MSG_NOSIGNAL | (last ? MSG_MORE : 0));
            if (n >= 0) {
                sent_ += static_cast<std::size_t>(n);
                took_bytes();
                continue;
            }
            if (errno == EINTR) continue;
            return would_block() ? Wait::Write : Wait::Done;
        }
        if (answer_.file_offset >= answer_.file_size) break;
        std::uint64_t rest = answer_.file_size - answer_.file_offset;
        if (buffered_) {
            auto want = static_cast<std::size_t>(std::min<std::uint64_t>(rest, kReadChunk));
            answer_.bytes.resize(want);
            ssize_t n =
                ::pread(answer_.file.get(), answer_.bytes.data(), want, static_cast<off_t>(answer_.file_offset));
            answer_.bytes.resize(static_cast<std::size_t>(std::max<ssize_t>(n, 0)));
            sent_ = 0;
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return Wait::Done;  // unreadable now, or shortened while it was sent
            answer_.file_offset += static_cast<std::uint64_t>(n);
            continue;
        }
        // By sendfile, which spares the copy through this process.
        auto at = static_cast<off_t>(answer_.file_offset);
        ssize_t n = ::sendfile(fd, answer_.file.get(), &at,
                               static_cast<std::size_t>(std::min<std::uint64_t>(rest, kSendfileChunk)));
        if (n > 0) {
            answer_.file_offset += static_cast<std::uint64_t>(n);
            took_bytes();
            continue;
        }
        if (n == 0) return Wait::Done;  // the file shortened while it was sent
        if (errno == EINTR) continue;
        if (would_block()) return Wait::Write;
        if (errno == EINVAL || errno == ENOSYS) {
            buffered_ = true;
            answer_.bytes.clear();
            sent_ = 0;
            continue;
        }
        if (errno == EPIPE) drop_pending_sigpipe();
        return Wait::Done;
    }
    answer_ = LiveAnswer();
    phase_ = Phase::Drain;
    return drain();
}

// Closes after the answer without resetting the connection under it: what the client has
// already sent is read and dropped, and when more may still come (a declared body, a head
// cut at the cap, bytes still arriving) the answer is ended with a shutdown and the rest is
// drained until the client closes, for a bounded time. An ordinary GET, with nothing left
// unread, closes at once (the close itself ends the answer).
LiveConnection::Wait LiveConnection::drain() {
    char sink[4096];
    while (drained_ < kLingerBytes) {
        ssize_t n = ::recv(socket_.get(), sink, sizeof sink, 0);
        if (n > 0) {
            more_may_come_ = true;
            drained_ += static_cast<std::size_t>(n);
            continue;
        }
        if (n == 0) return Wait::Done;  // the client has closed its side
        if (errno == EINTR) continue;
        break;
    }
    if (!more_may_come_) return Wait::Done;
    ::shutdown(socket_.get(), SHUT_WR);
    deadline_ = Clock::now() + kLingerTime;
    phase_ = Phase::Linger;
    return linger();
}

LiveConnection::Wait LiveConnection::linger() {
    char sink[4096];
    while (drained_ < kLingerBytes) {
        ssize_t n = ::recv(socket_.get(), sink, sizeof sink, 0);
        if (n > 0) {
            drained_ += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && would_block()) return Wait::Read;
        break;
    }
    return Wait::Done;
}

}  // namespace pelmora
