// Test support: a desktop that does nothing and reports success, for suites that need one to
// run commands; a test overrides only the calls it watches.
#pragma once

#include "bridge/desktop.h"

namespace pelmora::testing {

struct NullDesktop : Desktop {
    Result<void> open_path(const std::string&) override { return {}; }
    Result<void> reveal_path(const std::string&) override { return {}; }
    Result<void> open_in_text_editor(const std::string&) override { return {}; }
    Result<void> set_close_to_tray(bool) override { return {}; }
    void keep_awake(bool) override {}
    void request_exit(int) override {}
};

}  // namespace pelmora::testing
