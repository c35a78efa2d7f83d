#include "files/fs_commands.h"

#include <string>
#include <string_view>

#include "base/json_text.h"
#include "bridge/services.h"
#include "files/byte_transfers.h"
#include "files/desktop_files.h"
#include "files/files.h"
#include "files/paths_ahead.h"
#include "files/search.h"
#include "files/skills.h"

namespace pelmora {

namespace {

Reply null_reply() { return Reply{Json(nullptr)}; }

CommandResult done(Result<void> outcome) {
    if (!outcome) return outcome.take_error();
    return null_reply();
}

// A failed system call reaches the page after the Italian statement of what failed
// ("Impossibile leggere «a.txt»: openat: Permission denied (os error 13)"); the bodies' own
// Italian texts pass unchanged.
template <class T>
Result<T> stated(Result<T> result, std::string_view statement) {
    if (result.ok() || result.error().code == 0) return result;
    Error error = result.take_error();
    return Error{std::string(statement) + ": " + error.message, error.code};
}

std::string in_quotes(std::string_view path) { return "«" + std::string(path) + "»"; }

// {paths, complete} written straight out: a JSON value for each of tens of thousands of
// paths costs far more than the walk that found them.
std::string paths_page_json(const PathsPage& page) {
    std::size_t size = 32;
    for (const std::string& path : page.paths) size += path.size() + 3;
    std::string out;
    out.reserve(size);
    out += "{\"paths\":[";
    for (std::size_t i = 0; i < page.paths.size(); ++i) {
        if (i > 0) out += ',';
        append_json_string(out, page.paths[i]);
    }
    out += page.complete ? "],\"complete\":true}" : "],\"complete\":false}";
    return out;
}

// The menu reads a big folder page after page: each page's successor is walked while the page
// travels. One for the whole program, as the folders it lists are.
PathPagesAhead& paths_ahead() {
    static PathPagesAhead ahead;
    return ahead;
}

}  // namespace

// A call that names `after` asks for one page: {entries, complete} instead of the bare list.
// One that names `pathsAfter` asks for a page of the files' paths only, from the first after
// that path ("" for the start): {paths, complete}, far more to a page (the "@" menu's index).
CommandResult fs_list_command(Services&, const Args& args) {
    auto root = PELMORA_TRY(args.text_or_null("root"));
    auto path = PELMORA_TRY(args.text("path"));
    auto recursive = PELMORA_TRY(args.boolean("recursive"));
    auto after = PELMORA_TRY(args.text_or_null("after"));
    auto paths_after = PELMORA_TRY(args.text_or_null("pathsAfter"));
    if (paths_after) {
        // The listing named whole: no root (the data folder) differs from any root's text.
        std::string listing = (root ? "r" + *root : "-") + '\0' + path + '\0' + (recursive ? "1" : "0");
        auto page = PELMORA_TRY(stated(paths_ahead().page(listing, *paths_after,
                                                          [root, path, recursive](const std::string& after) {
                                                              return list_file_paths(root, path, recursive, after);
                                                          }),
                                       "Impossibile elencare " + in_quotes(path)));
        return Reply{JsonText{paths_page_json(page)}};
    }
    auto page = PELMORA_TRY(
        stated(list_files_page(root, path, recursive, after.value_or("")), "Impossibile elencare " + in_quotes(path)));
    Json list = Json::array();
    for (FileEntry& e : page.entries) {
        list.push_back(
            {{"name", std::move(e.name)}, {"path", std::move(e.path)}, {"isDir", e.is_dir}, {"size", e.size}});
    }
    if (!after) return Reply{std::move(list)};
    return Reply{Json{{"entries", std::move(list)}, {"complete", page.complete}}};
}

CommandResult fs_read_command(Services&, const Args& args) {
    auto root = PELMORA_TRY(args.text_or_null("root"));
    auto path = PELMORA_TRY(args.text("path"));
    auto text = PELMORA_TRY(stated(read_file(root, path), "Impossibile leggere " + in_quotes(path)));
    return Reply{text ? Json(std::move(*text)) : Json(nullptr)};
}

// A call that names `stampOf` gets the file_identity of that file, a line feed, then the
// bytes: a reader of a cache file learns in the same call whether the file it was cut from is
// still the one it names (`stampOf` equal to `path`: the identity of the file read).
// A call that names `offset` and `length` reads only that range, so that a large file reaches
// the page in replies of a bounded size: it gets the identity of the file read, a line feed,
// the file's size, a line feed, then the range's bytes (none past the end); a reader of all
// the ranges knows by the identity that they are of one file.
CommandResult fs_read_bytes_command(Services&, const Args& args) {
    auto root = PELMORA_TRY(args.text_or_null("root"));
    auto path = PELMORA_TRY(args.text("path"));
    auto stamp_of = PELMORA_TRY(args.text_or_null("stampOf"));
    auto offset = PELMORA_TRY(args.u64_or_null("offset"));
    auto length = PELMORA_TRY(args.u64_or_null("length"));
    const std::string failed = "Impossibile leggere " + in_quotes(path);
    std::string identity;
    if (offset || length) {
        if (!offset || !length || stamp_of) return make_error("Intervallo di lettura non valido");
        FileRange range = PELMORA_TRY(stated(read_file_range(root, path, *offset, *length, &identity), failed));
        return Reply{Bytes{identity + "\n" + std::to_string(range.size) + "\n" + range.bytes}};
    }
    bool own = stamp_of && *stamp_of == path;
    auto bytes = PELMORA_TRY(stated(read_file_bytes(root, path, own ? &identity : nullptr), failed));
    if (!stamp_of) return Reply{Bytes{std::move(bytes)}};
    if (!own)
        identity = PELMORA_TRY(stated(identity_of(root, *stamp_of), "Impossibile leggere " + in_quotes(*stamp_of)));
    return Reply{Bytes{identity + "\n" + bytes}};
}

// A call that names `path` searches below it only and answers {hits, complete}.
CommandResult fs_search_command(Services&, const Args& args) {
    auto root = PELMORA_TRY(args.text_or_null("root"));
    auto query = PELMORA_TRY(args.text("query"));
    auto limit = PELMORA_TRY(args.usize("limit"));
    auto path = PELMORA_TRY(args.text_or_null("path"));
    SearchResult found;
    if (path)
        found =
            PELMORA_TRY(stated(search_below(root, *path, query, limit), "Impossibile cercare in " + in_quotes(*path)));
    else found.hits = PELMORA_TRY(stated(search_files(root, query, limit), "Impossibile cercare nella cartella"));
    Json list = Json::array();
    for (SearchHit& h : found.hits) {
        list.push_back({{"path", std::move(h.path)}, {"line", h.line}, {"text", std::move(h.text)}});
    }
    if (!path) return Reply{std::move(list)};
    return Reply{Json{{"hits", std::move(list)}, {"complete", found.complete}}};
}

CommandResult fs_write_command(Services&, const Args& args) {
    auto root = PELMORA_TRY(args.text_or_null("root"));
    auto path = PELMORA_TRY(args.text("path"));
    auto content = PELMORA_TRY(args.text("content"));
    auto expected = PELMORA_TRY(args.text_or_null("expected"));
    bool written =
        PELMORA_TRY(stated(write_file(root, path, content, expected), "Impossibile scrivere " + in_quotes(path)));
    return expected ? Reply{Json(written)} : null_reply();
}

CommandResult fs_delete_command(Services&, const Args& args) {
    auto root = PELMORA_TRY(args.text_or_null("root"));
    auto path = PELMORA_TRY(args.text("path"));
    return done(stated(delete_path(root, path), "Impossibile eliminare " + in_quotes(path)));
}

// A body sent in pieces names its `transfer`, the `piece`'s index and, on the last, `last`
// "1" (see ByteTransfers); only the last piece answers as a write in one go does, the others null.
CommandResult data_write_bytes_command(Services& services, const Args& args) {
    const RawBody* body = PELMORA_TRY(args.raw_body("Contenuto del file non valido"));
    auto header = [&](const char* name) -> std::optional<std::string> {
        auto it = body->headers.find(name);
        if (it == body->headers.end()) return std::nullopt;
        return it->second;
    };
    std::optional<std::string> path = header("path");
    std::optional<std::string> expected = header("expected");
    auto piece = PELMORA_TRY(piece_of(header("transfer"), header("piece"), header("last")));
    // A plain write answers the identity of the file it put in place (see fs_read_bytes).
    std::string identity;
    // The header carries the path percent-encoded; a failure names it as the person knows it.
    std::string shown = path.value_or("");
    if (auto decoded = percent_decode_path(shown); decoded.ok()) shown = std::move(decoded.value());
    const std::string failed = "Impossibile scrivere " + in_quotes(shown);
    bool written = false;
    if (piece) {
        auto outcome =
            PELMORA_TRY(stated(services.transfers.put(*piece, path, expected, body->bytes, &identity), failed));
        if (!outcome) return null_reply();
        written = *outcome;
    } else {
        written = PELMORA_TRY(stated(write_data_bytes(path, body->bytes, expected, &identity), failed));
    }
    return expected ? Reply{Json(written)} : Reply{Json(identity)};
}

CommandResult data_dir_command(Services&, const Args&) {
    return Reply{Json(PELMORA_TRY(stated(data_dir_text(), "Impossibile aprire la cartella dei dati")))};
}

CommandResult memory_open_command(Services& services, const Args& args) {
    auto root = PELMORA_TRY(args.text_or_null("root"));
    auto reveal = PELMORA_TRY(args.boolean("reveal"));
    return done(stated(open_memory_file(services.desktop, root, reveal), "Impossibile aprire MEMORY.md"));
}

CommandResult open_config_command(Services& services, const Args&) {
    return done(stated(open_config_file(services.desktop), "Impossibile aprire config.json"));
}

CommandResult open_data_dir_command(Services& services, const Args& args) {
    auto path = PELMORA_TRY(args.text_or_null("path"));
    return done(stated(open_data_folder(services.desktop, path), "Impossibile aprire la cartella dei dati"));
}

CommandResult find_agents_md_command(Services&, const Args& args) {
    auto root = PELMORA_TRY(args.text("root"));
    auto files = PELMORA_TRY(stated(find_agents_files(root), "Impossibile leggere i file AGENTS.md"));
    Json list = Json::array();
    for (AgentsFile& f : files) list.push_back({{"path", std::move(f.path)}, {"content", std::move(f.content)}});
    return Reply{std::move(list)};
}

CommandResult skill_install_command(Services&, const Args& args) {
    auto src = PELMORA_TRY(args.text("src"));
    return Reply{Json(PELMORA_TRY(stated(skill_install(src), "Impossibile installare la skill")))};
}

}  // namespace pelmora
