/*
 * Runs the page_inspect command: reads `url`, `waitMs` and `screenshot`, passes them with the
 * installed loader to page_inspect and replies with the result as JSON.
 */
#include "inspect/inspect_commands.h"

#include <atomic>

#include "inspect/inspect.h"

namespace pelmora {

namespace {

// Atomic, since set_page_loader may store it while workers read it; null until set, when
// MissingLoader answers with its error.
std::atomic<PageLoader*> installed_loader{nullptr};

class MissingLoader : public PageLoader {
public:
    Result<std::unique_ptr<InspectorWindow>> open_inspector(const InspectorWindowSpec&) override {
        return make_error("nessuna vista disponibile per l'ispezione");
    }
};

}  // namespace

void set_page_loader(PageLoader* loader) { installed_loader.store(loader); }

CommandResult page_inspect_command(Services&, const Args& args) {
    std::string url = PELMORA_TRY(args.text("url"));
    std::uint64_t wait_ms = PELMORA_TRY(args.u64("waitMs"));
    bool screenshot = PELMORA_TRY(args.boolean("screenshot"));
    MissingLoader missing;
    PageLoader* loader = installed_loader.load();
    InspectResult result = PELMORA_TRY(
        page_inspect(loader ? *loader : missing, {.url = url, .wait_ms = wait_ms, .screenshot = screenshot}));
    return Reply{inspect_result_json(result)};
}

}  // namespace pelmora
