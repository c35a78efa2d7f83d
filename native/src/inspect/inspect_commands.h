// The page_inspect command body and the view that it loads pages in.
#pragma once

#include "bridge/bridge.h"
#include "bridge/services.h"
#include "inspect/page_loader.h"

namespace pelmora {

// The shell installs its webview's loader at start-up, before any command can run; until
// then page_inspect fails as a view that cannot be opened.
void set_page_loader(PageLoader* loader);

// Arguments `url`, `waitMs`, `screenshot`; replies with an InspectResult. Blocks its worker.
CommandResult page_inspect_command(Services& services, const Args& args);

}  // namespace pelmora
