// Page inspection's view on WebKitGTK: an off-screen 1280x800 view in a web context of its
// own (ephemeral, no app scheme, no command bridge), the inspect script injected at the
// start of every top-frame document, and PNG snapshots of what it shows.
#pragma once

#include "inspect/page_loader.h"

namespace pelmora {

// Every WebKit call runs on the GTK main thread; the methods may be called from any other
// thread (page_inspect runs on a worker) while the main loop runs.
class WebKitPageLoader : public PageLoader {
public:
    Result<std::unique_ptr<InspectorWindow>> open_inspector(const InspectorWindowSpec& window_spec) override;
};

}  // namespace pelmora
