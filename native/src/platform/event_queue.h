// Events from native code to the page: one FIFO per window, filled from any thread and
// drained on the GTK main thread into one script call per batch, so events reach the page
// in the order they were emitted.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "lib/bridge.h"

namespace pelmora {

class EventQueue final : public EventSink {
public:
    // `run_script` runs one script in the page; it is called on the main thread only.
    explicit EventQueue(std::function<void(const std::string&)> run_script) : run_script_(std::move(run_script)) {}

    void emit(std::string_view event, Json payload) override;

    // The script that hands a batch of events to the page's listeners (exposed for tests).
    static std::string batch_script(const std::vector<std::pair<std::string, Json>>& events);

private:
    void drain();

    std::function<void(const std::string&)> run_script_;
    std::mutex mutex_;
    std::vector<std::pair<std::string, Json>> pending_;
    bool scheduled_ = false;
};

}  // namespace pelmora
