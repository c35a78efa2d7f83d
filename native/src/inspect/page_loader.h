// The seam between page inspection and the webview that loads the page: the platform
// builds the off-screen inspector view, tests use a fake.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "live/channel.h"

namespace pelmora {

struct InspectorWindowSpec {
    std::string label;  // "inspector-" and the first 12 digits of the token
    std::string url;    // checked and normalised: always http://127.0.0.1[:port]/...
    std::string title;
    std::string script;  // run at the start of every top-frame document, before the page's own
    int width = 1280;
    int height = 800;
};

// The PNG bytes of a capture, or why it failed.
using ScreenshotOutcome = Result<std::string>;
using ScreenshotSender = Sender<ScreenshotOutcome>;

// What the view refused on the page's behalf so far: downloads (never written anywhere) and
// JavaScript dialogs (dismissed at once, so they cannot hold the inspection).
struct DismissedDialog {
    std::string kind;  // "alert", "confirm", "prompt" or "beforeunload"
    std::string message;
};
struct RefusedByView {
    std::vector<std::string> downloads;  // the addresses, in the order refused
    std::vector<DismissedDialog> dialogs;
};

// One inspector view. Destroying the object destroys the view (a failure is ignored).
class InspectorWindow {
public:
    virtual ~InspectorWindow() = default;
    // Captures what the view shows on the view's own thread and sends the outcome. An error
    // when the capture cannot even be started.
    virtual Result<void> capture_screenshot(ScreenshotSender sender) = 0;
    virtual RefusedByView refused() const { return {}; }
};

class PageLoader {
public:
    virtual ~PageLoader() = default;
    // Builds the view and starts loading; returns once the view exists.
    virtual Result<std::unique_ptr<InspectorWindow>> open_inspector(const InspectorWindowSpec& window_spec) = 0;
};

}  // namespace pelmora
