/*
 * Turns the three snapshot requests into calls on the snapshot functions: each reads its
 * arguments, returns the first argument or operation error unchanged, and replies with the summary
 * as JSON, or with null for delete.
 */
#include "snapshot/snapshot_commands.h"

#include "snapshot/manifest.h"
#include "snapshot/snapshot.h"

namespace pelmora {

CommandResult snapshot_create_command(Services&, const Args& args) {
    auto root = PELMORA_TRY(args.text("root"));
    auto chat = PELMORA_TRY(args.text("chat"));
    auto id = PELMORA_TRY(args.text("id"));
    SnapshotSummary s = PELMORA_TRY(snapshot_create(root, chat, id));
    return Reply{Json{{"complete", s.complete}, {"files", s.files}, {"bytes", s.bytes}}};
}

CommandResult snapshot_restore_command(Services&, const Args& args) {
    auto root = PELMORA_TRY(args.text("root"));
    auto chat = PELMORA_TRY(args.text("chat"));
    auto id = PELMORA_TRY(args.text("id"));
    auto dry_run = PELMORA_TRY(args.boolean("dryRun"));
    // A null "expected" leaves confirmed empty, so the restore runs without checking against
    // accepted lists.
    auto expected = PELMORA_TRY(args.text_or_null("expected"));
    std::optional<RestoreSummary> confirmed;
    if (expected) {
        // A parse failure stops the command before any restore starts.
        RestoreLists lists = PELMORA_TRY(parse_restore_lists(*expected));
        confirmed = RestoreSummary{std::move(lists.restored), std::move(lists.deleted)};
    }
    RestoreSummary s =
        PELMORA_TRY(snapshot_restore(root, chat, id, dry_run ? RestoreMode::DryRun : RestoreMode::Apply, confirmed));
    return Reply{Json{{"restored", std::move(s.restored)}, {"deleted", std::move(s.deleted)}}};
}

CommandResult snapshot_delete_command(Services&, const Args& args) {
    auto chat = PELMORA_TRY(args.text("chat"));
    auto id = PELMORA_TRY(args.text("id"));
    // Delete yields no summary; its error is passed on as is.
    auto outcome = snapshot_delete(chat, id);
    if (!outcome) return outcome.take_error();
    return Reply{Json(nullptr)};
}

}  // namespace pelmora
