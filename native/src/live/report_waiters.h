// The process-wide table of page inspections that wait for their page report: inspection
// tasks register a token, and the Go Live connection that receives the report for that
// token takes the sender and hands the body text over. It lives beside the server (which
// must not depend on the inspection module); page inspection is its other user.
#pragma once

#include <optional>
#include <string>

#include "live/channel.h"

namespace pelmora {

using ReportSender = Sender<std::string>;
using ReportReceiver = Receiver<std::string>;

// A new report channel whose sender the table keeps under `token` (an earlier sender for
// the same token is dropped). With the table's lock unusable the sender is dropped at
// once, so the receiver finds the channel closed.
ReportReceiver register_report_waiter(const std::string& token);

// Removes the token's entry, if any; its sender is dropped.
void unregister_report_waiter(const std::string& token);

// Removes the token's entry and hands over its sender; none without an entry or with the
// lock unusable.
std::optional<ReportSender> take_report_waiter(const std::string& token);

// Puts a taken sender back under `token` (a body that did not come whole), unless the token
// has been registered anew meanwhile.
void give_back_report_waiter(const std::string& token, ReportSender sender);

// For tests of the poisoned-lock paths.
void poison_report_waiters_for_test();

}  // namespace pelmora
