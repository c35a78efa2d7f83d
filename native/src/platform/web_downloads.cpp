/*
 * Stops web views from saving files in two places. refuse_downloads hooks a context's
 * download-started signal so each download is cancelled as it begins and, when a callback is
 * given, reported. ignore_download_response lets a decide-policy handler drop a response that
 * would become a download before the engine starts one.
 */
#include "platform/web_downloads.h"

#include <memory>

namespace pelmora {

namespace {

// A destination is never chosen: the download stays cancelled even if the engine asks.
gboolean on_decide_destination(WebKitDownload* download, gchar*, gpointer) {
    // Returning TRUE marks the signal as handled, so no other handler gets to choose a
    // destination.
    webkit_download_cancel(download);
    return TRUE;
}

void on_download_started(WebKitWebContext*, WebKitDownload* download, gpointer data) {
    // The destination hook goes on before the cancel, so a destination request at any later point
    // is refused too.
    g_signal_connect(download, "decide-destination", G_CALLBACK(on_decide_destination), nullptr);
    webkit_download_cancel(download);
    auto* refused = static_cast<RefusedDownload*>(data);
    // With no callback, or an empty one, the download is only cancelled; a missing request or
    // address is reported as an empty string.
    if (!refused || !*refused) return;
    WebKitURIRequest* request = webkit_download_get_request(download);
    const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
    (*refused)(webkit_download_get_web_view(download), uri ? uri : "");
}

bool is_attachment(WebKitURIResponse* response) {
    SoupMessageHeaders* headers = webkit_uri_response_get_http_headers(response);
    if (!headers) return false;
    char* disposition = nullptr;
    GHashTable* params = nullptr;
    if (!soup_message_headers_get_content_disposition(headers, &disposition, &params)) return false;
    // Only a disposition of "attachment", in any letter case, counts; "inline" or no header at all
    // lets the response be shown.
    bool attachment = disposition && g_ascii_strcasecmp(disposition, "attachment") == 0;
    g_free(disposition);
    if (params) g_hash_table_destroy(params);
    return attachment;
}

}  // namespace

void refuse_downloads(WebKitWebContext* context, RefusedDownload refused) {
    // The callback is moved to the heap so it outlives this call; the destroy notifier below
    // deletes it when the handler is disconnected or the context is finalized.
    auto* held = new RefusedDownload(std::move(refused));
    g_signal_connect_data(
        context, "download-started", G_CALLBACK(on_download_started), held,
        +[](gpointer data, GClosure*) { delete static_cast<RefusedDownload*>(data); }, GConnectFlags(0));
}

bool ignore_download_response(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, std::string* uri) {
    if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return false;
    auto* response_decision = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    WebKitURIResponse* response = webkit_response_policy_decision_get_response(response_decision);
    // A response passes only when the view supports its type and it is not an attachment, so a
    // supported PDF sent as an attachment is still ignored.
    if (webkit_response_policy_decision_is_mime_type_supported(response_decision) && !is_attachment(response))
        return false;
    if (uri) {
        const char* address = webkit_uri_response_get_uri(response);
        *uri = address ? address : "";
    }
    webkit_policy_decision_ignore(decision);
    return true;
}

}  // namespace pelmora
