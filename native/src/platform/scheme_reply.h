// Answers of the app scheme: the page's fetch receives status, headers and body.
#pragma once

#include <webkit2/webkit2.h>

#include <string>
#include <utility>
#include <vector>

#include "bridge/wire_reply.h"

namespace pelmora {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

void finish_scheme_request(WebKitURISchemeRequest* request, int status, const std::string& content_type,
                           std::string body, const HeaderList& headers = {});

// A plain-text failure that the page's promise is rejected with unchanged (bytes that are
// not UTF-8 replaced).
void finish_scheme_error(WebKitURISchemeRequest* request, int status, const std::string& text);

// The answer of a command or facility.
void finish_scheme_reply(WebKitURISchemeRequest* request, WireReply reply);

}  // namespace pelmora
