#include "platform/scheme_reply.h"

#include <memory>

#include "base/utf8.h"
#include "platform/gobject_ptr.h"

namespace pelmora {

void finish_scheme_request(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                           std::string body, const HeaderList& headers) {
    auto size = static_cast<gint64>(body.size());
    // The bytes own a heap copy of the string, freed with them.
    auto* owned_body = std::make_unique<std::string>(std::move(body)).release();
    GBytes* bytes = g_bytes_new_with_free_func(
        owned_body->data(), owned_body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned_body);
    auto stream = GObjectPtr<GInputStream>::adopt(g_memory_input_stream_new_from_bytes(bytes));
    g_bytes_unref(bytes);
    auto response = GObjectPtr<WebKitURISchemeResponse>::adopt(webkit_uri_scheme_response_new(stream.get(), size));
    webkit_uri_scheme_response_set_status(response.get(), status, nullptr);
    webkit_uri_scheme_response_set_content_type(response.get(), content_type.c_str());
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // The page reads the reply's kind from its Content-Type, so it goes in the headers too.
    soup_message_headers_replace(h, "Content-Type", content_type.c_str());
    // The page takes a large reply piece by piece into a buffer of this size (web/backend/shell.ts).
    soup_message_headers_set_content_length(h, size);
    for (const auto& [name, value] : headers) soup_message_headers_append(h, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response.get(), h);  // takes ownership
    webkit_uri_scheme_request_finish_with_response(request, response.get());
}

void finish_scheme_error(WebKitURISchemeRequest* request, int status, const std::string& text) {
    finish_scheme_request(request, status, "text/plain; charset=utf-8", utf8_lossy(text), {{"x-pelmora-error", "1"}});
}

void finish_scheme_reply(WebKitURISchemeRequest* request, WireReply reply) {
    if (reply.error) {
        finish_scheme_error(request, reply.status, reply.body);
        return;
    }
    finish_scheme_request(request, reply.status, reply.content_type, std::move(reply.body));
}

}  // namespace pelmora
