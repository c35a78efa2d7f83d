/*
 * Builds the compiled-in configuration: one default window, the given assets, and a content
 * security policy from their script hashes.
 */
#include "shell/shell_config.h"

namespace pelmora {

ShellConfig generated_context(const EmbeddedAssetTable& assets) {
    ShellConfig config;
    config.windows.push_back(WindowSettings{});
    config.assets = assets;
    config.csp = content_security_policy(assets.script_hashes);
    return config;
}

}  // namespace pelmora
