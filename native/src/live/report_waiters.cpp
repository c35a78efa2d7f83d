/*
 * Keeps at most one pending report sender per token in a process-wide locked map. Registering
 * makes a fresh channel, stores its sender and hands back the receiver, displacing any earlier
 * sender for that token. Take removes the sender so a report can be sent through it, and give-back
 * puts it back if the token is still free. Unregister discards it. When the lock fails, each call
 * returns without touching the map.
 */
#include "live/report_waiters.h"

#include <map>

#include "base/guarded.h"

namespace pelmora {

namespace {

Guarded<std::map<std::string, ReportSender>>& pending_reports() {
    static Guarded<std::map<std::string, ReportSender>> table;
    return table;
}

}  // namespace

ReportReceiver register_report_waiter(const std::string& token) {
    auto [sender, receiver] = make_channel<std::string>();
    std::optional<ReportSender> replaced;
    {
        auto table = pending_reports().lock();
        if (!table.ok()) return std::move(receiver);  // `sender` goes out of scope: closed
        auto& map = **table;
        auto it = map.find(token);
        if (it != map.end()) {
            // A later registration for the same token wins: the earlier sender is displaced and
            // its receiver sees the channel close.
            replaced = std::move(it->second);
            it->second = std::move(sender);
        } else {
            map.emplace(token, std::move(sender));
        }
    }
    // The replaced sender closes here, outside the lock.
    return std::move(receiver);
}

void unregister_report_waiter(const std::string& token) {
    // Declared before the lock, so the removed sender closes only after the lock is released.
    std::optional<ReportSender> removed;
    auto table = pending_reports().lock();
    if (!table.ok()) return;
    auto& map = **table;
    auto it = map.find(token);
    if (it == map.end()) return;
    removed = std::move(it->second);
    map.erase(it);
}

std::optional<ReportSender> take_report_waiter(const std::string& token) {
    auto table = pending_reports().lock();
    if (!table.ok()) return std::nullopt;
    auto& map = **table;
    auto it = map.find(token);
    if (it == map.end()) return std::nullopt;
    ReportSender sender = std::move(it->second);
    map.erase(it);
    return sender;
}

void give_back_report_waiter(const std::string& token, ReportSender sender) {
    auto table = pending_reports().lock();
    if (!table.ok()) return;  // `sender` closes: the inspection sees no report
    (*table)->try_emplace(token, std::move(sender));
}

void poison_report_waiters_for_test() { pending_reports().poison_for_test(); }

}  // namespace pelmora
