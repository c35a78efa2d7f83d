// The page's alert, confirm and prompt boxes as the desktop's own message boxes over the
// window, in Italian, instead of the box WebKit draws inside the page with English buttons.
#pragma once

#include <webkit2/webkit2.h>

namespace pelmora {

enum class ScriptDialogs {
    // A message box over the view's window; the page waits for the answer.
    Native,
    // Answered at once, as if dismissed (a hidden window has nobody to ask).
    Dismissed,
};

// Takes over the "script-dialog" signal of `view`: alert, confirm, prompt and the question
// before leaving a page. A message box is cut to its first 8000 bytes.
void take_script_dialogs(WebKitWebView* view, ScriptDialogs how);

}  // namespace pelmora
