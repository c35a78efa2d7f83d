// Bodies of the shell's own operations (/__shell/): the folder picker, the address opener, the
// window's state and desktop notifications. They run on the main thread and answer once, the
// folder picker when its dialog closes.
#pragma once

#include "shell/command_table.h"

namespace pelmora {

void pick_folder_operation(Services&, const Args&, Replier reply);
void open_url_operation(Services&, const Args&, Replier reply);
void window_state_operation(Services&, const Args&, Replier reply);
void notification_permission_operation(Services&, const Args&, Replier reply);
void request_notification_permission_operation(Services&, const Args&, Replier reply);
void notify_operation(Services&, const Args&, Replier reply);
void keep_draft_operation(Services&, const Args&, Replier reply);
void page_recovery_operation(Services&, const Args&, Replier reply);

}  // namespace pelmora
