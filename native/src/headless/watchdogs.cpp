#include "headless/watchdogs.h"

#include <string>
#include <thread>

#include "headless/headless_exit.h"
#include "headless/headless_output.h"

namespace pelmora {

void exit_interrupted() {
    headless_message("interrotto.");
    exit_with_cleanup(kInterruptedExitCode);
}

void stdin_eof_watcher(std::optional<StdinReader> reader) {
    if (reader) reader->drain();
    exit_interrupted();
}

void headless_watchdog(HeadlessState& state, std::chrono::milliseconds limit) {
    std::this_thread::sleep_for(limit);
    if (state.started.load()) return;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(limit).count();
    headless_message("l'interfaccia di Pelmora non è partita entro " + std::to_string(seconds) +
                     " s (WebKitGTK disponibile?).");
    exit_with_cleanup(1);
}

void start_headless_watchdogs(HeadlessState& state, std::chrono::milliseconds limit) {
    std::thread(stdin_eof_watcher, take_headless_stdin()).detach();
    std::thread([&state, limit] { headless_watchdog(state, limit); }).detach();
}

}  // namespace pelmora
