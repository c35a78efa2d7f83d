// No web view of the program ever writes a download to disk: the main view has nothing to
// save, and a page under inspection is untrusted input that must not put files (or replace
// them) in the person's folders.
#pragma once

#include <webkit2/webkit2.h>

#include <functional>
#include <string>

namespace pelmora {

// Cancels every download that a view of `context` starts, before any file is made.
// `refused`, when given, hears the view and the address of each one (main thread).
using RefusedDownload = std::function<void(WebKitWebView* view, const std::string& uri)>;
void refuse_downloads(WebKitWebContext* context, RefusedDownload refused = {});

// For a "decide-policy" handler: a response that the view would save instead of showing (an
// attachment, or a type it cannot show) is ignored. True when it was; the address is then
// put in `uri` when given.
bool ignore_download_response(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                              std::string* uri = nullptr);

}  // namespace pelmora
