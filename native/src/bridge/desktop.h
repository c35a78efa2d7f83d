// The desktop facilities that command bodies need from the shell. The GTK implementation
// lives in platform/; tests use fakes. Every method may be called from any thread unless
// it says otherwise.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/result.h"

namespace pelmora {

class Desktop {
public:
    virtual ~Desktop() = default;

    // Opens a file or folder with the desktop's default program.
    virtual Result<void> open_path(const std::string& path) = 0;
    // Shows the item selected in the file manager (or opens its parent folder).
    virtual Result<void> reveal_path(const std::string& path) = 0;
    // Opens a file in the desktop's text editor (used when no default program opens it).
    virtual Result<void> open_in_text_editor(const std::string& path) = 0;

    // Close-to-tray flag (stored whatever happens) and its tray icon; the error is the
    // tray's own text when the icon could not be made.
    virtual Result<void> set_close_to_tray(bool on) = 0;
    // Keep-awake switch; idempotent.
    virtual void keep_awake(bool on) = 0;

    // Ends the shell's event loop in order (the exit event and its clean-up follow).
    virtual void request_exit(int code) = 0;

    // The shell's own operations, on the main thread only. A stand-in that does not override
    // them is a desktop without a window: no folder is chosen, no address opened, nothing shown.

    // Shows the folder dialog over the window; `done` gets the chosen path, or nothing when
    // cancelled (maybe later, when the dialog closes).
    virtual void choose_folder(const std::string& /*title*/, std::function<void(std::optional<std::string>)> done) {
        done(std::nullopt);
    }
    // Hands an http, https, mailto or tel address to the desktop's handler.
    virtual Result<void> open_url(const std::string& url) { return make_error("URL non consentito: " + url); }
    struct WindowState {
        bool focused = false;
        bool minimized = false;
        bool visible = false;
    };
    virtual WindowState window_state() { return {}; }
    // A desktop notification; the body is shown as written, never as markup.
    virtual void notify(const std::string& /*title*/, const std::string& /*body*/) {}

    // The message being written in the page, kept beside the window as the person types (the
    // chat it belongs to, or empty, and its text), so that a page loaded again after its web
    // process ended can put it back.
    virtual void keep_draft(const std::string& /*chat*/, const std::string& /*text*/) {}
    struct PageRecovery {
        // Why the page before this one ended, told once to the page loaded after it.
        std::optional<std::string> lost;
        std::string chat;
        std::string text;
    };
    // What the page learns when it starts: nothing for the window's first page.
    virtual PageRecovery page_recovery() { return {}; }
};

}  // namespace pelmora
