// Test support for suites whose bodies send events: a sink that records them and lets a test
// wait for them.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "bridge/bridge.h"

namespace pelmora::testing {

struct RecordedEvent {
    std::string name;
    Json payload;
};

class RecordingSink : public EventSink {
public:
    // Notifies under the lock: a test may destroy the sink as soon as its wait returns.
    void emit(std::string_view event, Json payload) override {
        std::lock_guard lock(mutex_);
        ++counts_[{std::string(event), payload.value("id", "")}];
        events_.push_back({std::string(event), std::move(payload)});
        changed_.notify_all();
    }

    // A block handed over whole must be what the queue may pass on as it is: lines ending
    // with a line feed, as many as announced, UTF-8 without carriage return or NUL.
    void emit_line_text(std::string_view event, std::string_view id, std::string_view stream, std::string text,
                        std::size_t count) override {
        EXPECT_TRUE(!text.empty() && text.back() == '\n' && is_valid_utf8(text) &&
                    text.find_first_of(std::string_view("\r\0", 2)) == std::string::npos &&
                    static_cast<std::size_t>(std::ranges::count(text, '\n')) == count)
            << "a block handed over whole needs cutting: " << text.substr(0, 80);
        {
            std::lock_guard lock(mutex_);
            ++whole_blocks_[std::string(id)];
        }
        EventSink::emit_line_text(event, id, stream, std::move(text), count);
    }

    // How many blocks of this id came as whole text.
    std::size_t whole_blocks(const std::string& id) {
        std::lock_guard lock(mutex_);
        return whole_blocks_[id];
    }

    // Waits until `done` holds over the events so far; false after `limit`.
    bool wait_until(const std::function<bool(const std::vector<RecordedEvent>&)>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, limit, [&] { return done(events_); });
    }

    // Waits until `n` events of this name and id have come.
    bool wait_for_count(const std::string& name, const std::string& id, std::size_t n,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        std::pair<std::string, std::string> key{name, id};
        return changed_.wait_for(lock, limit, [&] { return counts_[key] >= n; });
    }

    bool wait_for_event(const std::string& name, const std::string& id,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        return wait_for_count(name, id, 1, limit);
    }

    std::vector<RecordedEvent> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }

    // The events of one id, in the order they came.
    std::vector<RecordedEvent> events_of(const std::string& id) {
        std::vector<RecordedEvent> out;
        for (auto& e : events()) {
            if (e.payload.value("id", "") == id) out.push_back(e);
        }
        return out;
    }

    // The `line` values of one event name and id, in order.
    std::vector<std::string> lines(const std::string& name, const std::string& id, const std::string& stream = "") {
        std::vector<std::string> out;
        for (auto& e : events_of(id)) {
            if (e.name != name) continue;
            if (!stream.empty() && e.payload.value("stream", "") != stream) continue;
            out.push_back(e.payload["line"].get<std::string>());
        }
        return out;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<RecordedEvent> events_;
    std::map<std::pair<std::string, std::string>, std::size_t> counts_;
    std::map<std::string, std::size_t> whole_blocks_;
};

// A fresh sink that is never destroyed, as the shell's lives as long as the program: output
// readers of a stopped server may still be finishing when its test, or the program, ends.
inline RecordingSink& lasting_sink() {
    static std::mutex mutex;
    static auto* sinks = std::make_unique<std::vector<std::unique_ptr<RecordingSink>>>().release();
    std::lock_guard lock(mutex);
    return *sinks->emplace_back(std::make_unique<RecordingSink>());
}

}  // namespace pelmora::testing
