#include "shell/shell_operations.h"

#include "base/utf8.h"
#include "bridge/desktop.h"

namespace pelmora {

namespace {

CommandResult answer(Json value) { return Reply{std::move(value)}; }

}  // namespace

// The path goes to the page as it is. The page holds paths as JSON text, which is UTF-8: a
// folder whose name is not cannot be named back exactly (any other spelling would be another
// folder), so it is refused with a message that shows its bytes.
void pick_folder_operation(Services& services, const Args& args, Replier reply) {
    auto title = args.text_or_null("title");
    if (!title.ok()) return reply(title.take_error());
    services.desktop.choose_folder(title->value_or(""), [reply = std::move(reply)](std::optional<std::string> chosen) {
        if (chosen && !is_valid_utf8(*chosen)) {
            reply(make_error("La cartella «" + utf8_escaped(*chosen) +
                             "» ha un nome che non è UTF-8 valido e Pelmora non può usarla: rinominala o scegline "
                             "un'altra."));
            return;
        }
        reply(answer(chosen ? Json(std::move(*chosen)) : Json(nullptr)));
    });
}

void open_url_operation(Services& services, const Args& args, Replier reply) {
    auto url = args.text("url");
    if (!url.ok()) return reply(url.take_error());
    auto opened = services.desktop.open_url(*url);
    reply(opened.ok() ? answer(nullptr) : CommandResult(opened.take_error()));
}

void window_state_operation(Services& services, const Args&, Replier reply) {
    Desktop::WindowState state = services.desktop.window_state();
    reply(answer({{"focused", state.focused}, {"minimized", state.minimized}, {"visible", state.visible}}));
}

// The desktop's notification service asks no permission.
void notification_permission_operation(Services&, const Args&, Replier reply) { reply(answer("granted")); }
void request_notification_permission_operation(Services&, const Args&, Replier reply) { reply(answer("granted")); }

void notify_operation(Services& services, const Args& args, Replier reply) {
    auto title = args.text("title");
    if (!title.ok()) return reply(title.take_error());
    auto body = args.text("body");
    if (!body.ok()) return reply(body.take_error());
    services.desktop.notify(*title, *body);
    reply(answer(nullptr));
}

// The draft arrives as the person types (a few times a second at most); the last one is kept.
void keep_draft_operation(Services& services, const Args& args, Replier reply) {
    auto chat = args.text_or_null("chat");
    if (!chat.ok()) return reply(chat.take_error());
    auto text = args.text("text");
    if (!text.ok()) return reply(text.take_error());
    services.desktop.keep_draft(chat->value_or(""), *text);
    reply(answer(nullptr));
}

void page_recovery_operation(Services& services, const Args&, Replier reply) {
    Desktop::PageRecovery recovery = services.desktop.page_recovery();
    reply(answer({{"lost", recovery.lost ? Json(*recovery.lost) : Json(nullptr)},
                  {"chat", recovery.chat},
                  {"text", recovery.text}}));
}

}  // namespace pelmora
