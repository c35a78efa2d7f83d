// Runs fs_search once over a folder, as the command does, for bench/fs_search.sh.
//   fs_search_driver <root> <query> <limit>          prints the number of hits
//   fs_search_driver --entries <root>                prints the files the search reads
#include <cstdio>
#include <cstdlib>
#include <string>

#include "files/file_ops.h"
#include "files/search.h"

using namespace pelmora;

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--entries") {
        fs::path root = fs::canonical(argv[2]);
        std::vector<FileEntry> entries;
        if (!list_dir_recursive(root, root, true, entries).ok()) return 1;
        for (const auto& e : entries) {
            if (!e.is_dir && e.size <= kSearchFileCap) std::printf("%s\n", e.path.c_str());
        }
        return 0;
    }
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s <root> <query> <limit> | --entries <root>\n", argv[0]);
        return 2;
    }
    auto hits = search_files(std::string(argv[1]), argv[2], std::strtoull(argv[3], nullptr, 10));
    if (!hits.ok()) {
        std::fprintf(stderr, "%s\n", hits.message().c_str());
        return 1;
    }
    std::printf("%zu\n", hits->size());
    return 0;
}
