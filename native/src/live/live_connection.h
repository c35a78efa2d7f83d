// One Go Live connection on a non-blocking socket: its head (and a report's body) read as
// it comes, its answer written as the client takes it, then a close that does not reset the
// answer. Whoever owns it calls `advance` whenever the socket may be ready and waits for what
// it returns, no longer than `deadline`; a thread thus holds any number of connections and a
// slow client holds none.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/unique_fd.h"
#include "live/live.h"
#include "live/live_http.h"
#include "live/live_paths.h"
#include "live/report_waiters.h"

namespace pelmora {

class LiveConnection {
public:
    using Clock = std::chrono::steady_clock;
    enum class Wait { Read, Write, Done };

    explicit LiveConnection(UniqueFd socket);
    LiveConnection(const LiveConnection&) = delete;
    LiveConnection& operator=(const LiveConnection&) = delete;

    int fd() const { return socket_.get(); }

    // Goes as far as the socket allows without waiting. Done: the connection is over and is
    // to be dropped (which closes it).
    Wait advance(ServedRoot::View& root);

    // When the wait under way gives up: the connection is then dropped.
    Clock::time_point deadline() const { return deadline_; }

    // Whether its request has not all come yet (its head, or a report's body).
    bool awaiting_request() const { return phase_ == Phase::Head || phase_ == Phase::Body; }
    // Since when it has waited on its client: for its request, from the connection; for its
    // client to take more of the answer (or to close after it), from the last bytes taken.
    Clock::time_point waiting_since() const { return awaiting_request() ? accepted_ : progress_; }
    // From when it gives way at the server's bound: at once while its request has not come,
    // else once its answer has stood still for kLiveStalledAnswer. Of those that give way, the
    // one waiting since longest goes first.
    Clock::time_point gives_way_at() const { return awaiting_request() ? accepted_ : progress_ + kLiveStalledAnswer; }
    // Called before the connection is dropped unfinished: an answer its client stopped taking
    // is reset rather than left for the system to deliver, so the bytes queued for a client
    // that does not read go with it.
    void give_up();

    ~LiveConnection();

private:
    enum class Phase { Head, Body, Send, Drain, Linger };

    Wait read_head(ServedRoot::View& root);
    Wait start_report(ServedRoot::View& root);
    Wait read_body(ServedRoot::View& root);
    Wait answer(ServedRoot::View& root);
    Wait start_sending();
    void took_bytes();
    Wait send_answer();
    Wait drain();
    Wait linger();

    UniqueFd socket_;
    Phase phase_ = Phase::Head;
    Clock::time_point accepted_;
    Clock::time_point deadline_;
    Clock::time_point progress_;          // when the client last took bytes of the answer (or it began)
    std::string in_;                      // the head as it comes, then a report's body
    std::size_t searched_ = 0;            // how much of `in_` was looked through for the head's end
    std::optional<LiveRequest> request_;  // made once the head is in
    std::uint64_t body_length_ = 0;       // a report's body length to read
    // The inspection a report's body goes to, taken from the table while the body is read
    // (given back should the body not come whole), and the share of the report budget it holds.
    std::string report_token_;
    std::optional<ReportSender> report_sender_;
    std::size_t reserved_ = 0;
    LiveAnswer answer_;
    std::size_t sent_ = 0;     // of answer_.bytes
    bool buffered_ = false;    // the file's system cannot splice: its bytes go through answer_.bytes
    std::size_t drained_ = 0;  // bytes read and dropped after the answer
    bool more_may_come_ = false;
};

}  // namespace pelmora
