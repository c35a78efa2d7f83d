/*
 * Wraps the script in a strict-mode function called at once, with the settings' compact JSON as
 * its `settings` argument.
 */
#include "base/script_settings.h"

#include "base/json_text.h"

namespace pelmora {

std::string script_with_settings(std::string_view script, const nlohmann::json& settings) {
    std::string text = "(function (settings) {\n\"use strict\";\n";
    text += script;
    text += "\n})(";
    text += json_dump(settings);
    text += ");\n";
    return text;
}

}  // namespace pelmora
