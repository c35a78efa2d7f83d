// The two watchdogs of a headless run: the page must ask for the task in time, and the
// launcher must still be there (its end of standard input open).
#pragma once

#include <chrono>
#include <optional>
#include <stop_token>

#include "headless/headless_state.h"
#include "headless/stdin_job.h"

namespace pelmora {

inline constexpr std::chrono::seconds kHeadlessStartLimit{60};

inline constexpr int kInterruptedExitCode = 130;

// "pelmora: interrotto." and the exit path with 130, as the launcher ends an interrupted run:
// the launcher gone, or the program told to stop (SIGTERM, SIGHUP).
void exit_interrupted();

// Reads standard input to its end (at once without a reader), then `exit_interrupted`;
// returns without it when `stop` is requested or `stop_fd` becomes readable first.
void stdin_eof_watcher(std::optional<StdinReader> reader, std::stop_token stop = {}, int stop_fd = -1);

// After `limit`, when the page has not asked for the task: the start message and the exit
// path with 1; otherwise (or when `stop` is requested first) returns and the run goes on
// without a time limit.
void headless_watchdog(HeadlessState& state, std::chrono::milliseconds limit = kHeadlessStartLimit,
                       std::stop_token stop = {});

// Takes the kept standard-input reader and starts both watchdogs on `state.watchdogs`.
void start_headless_watchdogs(HeadlessState& state, std::chrono::milliseconds limit = kHeadlessStartLimit);

}  // namespace pelmora
