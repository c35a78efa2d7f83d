#include "headless/watchdogs.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>

#include "headless/headless_exit.h"
#include "headless/headless_output.h"

namespace pelmora {

void exit_interrupted() {
    headless_message("interrotto.");
    exit_with_cleanup(kInterruptedExitCode);
}

void stdin_eof_watcher(std::optional<StdinReader> reader, std::stop_token stop, int stop_fd) {
    bool stopped = reader ? reader->drain(stop, stop_fd) : stop.stop_requested();
    if (!stopped) exit_interrupted();
}

void headless_watchdog(HeadlessState& state, std::chrono::milliseconds limit, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any never;
    std::unique_lock lock(mutex);
    never.wait_for(lock, stop, limit, [] { return false; });
    if (stop.stop_requested() || state.started.load()) return;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    headless_message("l'interfaccia di Pelmora non è partita entro " + std::to_string(seconds) +
                     " s (WebKitGTK disponibile?).");
    exit_with_cleanup(1);
}

void start_headless_watchdogs(HeadlessState& state, std::chrono::milliseconds limit) {
    auto reader = std::make_shared<std::optional<StdinReader>>(take_headless_stdin());
    // Without a thread there is no watchdog; the run goes on (as it would with a slow page).
    // The group's stop descriptor wakes the watcher at once: the end of every run joins it.
    (void)state.watchdogs.start([reader, stop_fd = state.watchdogs.stop_fd()](std::stop_token stop) {
        stdin_eof_watcher(std::move(*reader), std::move(stop), stop_fd);
    });
    (void)state.watchdogs.start(
        [&state, limit](std::stop_token stop) { headless_watchdog(state, limit, std::move(stop)); });
}

}  // namespace pelmora
