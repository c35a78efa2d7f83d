// Runs one snapshot operation, as the commands do, for bench/snapshot.sh.
//   snapshot_driver create <root> <snapshot-folder>
//   snapshot_driver dry-run <root> <snapshot-folder>
//   snapshot_driver restore <root> <snapshot-folder>
#include <cstdio>
#include <string>

#include "snapshot/snapshot.h"

using namespace pelmora;

int main(int argc, char** argv) {
    if (argc != 4) return 2;
    std::string op = argv[1];
    if (op == "create") {
        auto s = create_snapshot(argv[2], argv[3], std::nullopt);
        if (!s.ok()) return std::fprintf(stderr, "%s\n", s.message().c_str()), 1;
        std::printf("complete=%d files=%llu bytes=%llu\n", s->complete, (unsigned long long)s->files,
                    (unsigned long long)s->bytes);
    } else {
        auto mode = op == "restore" ? RestoreMode::Apply : RestoreMode::DryRun;
        auto r = restore_snapshot(argv[2], argv[3], mode, std::nullopt);
        if (!r.ok()) return std::fprintf(stderr, "%s\n", r.message().c_str()), 1;
        std::printf("restored=%zu deleted=%zu\n", r->restored.size(), r->deleted.size());
    }
    return 0;
}
