// Running a script built from web/injected/ with its settings. Such a script reads them from
// a free name `settings`; this wraps it in a function that takes them as JSON text, so no
// value can end the text it sits in or reach the page's own globals.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace pelmora {

std::string script_with_settings(std::string_view script, const nlohmann::json& settings);

}  // namespace pelmora
