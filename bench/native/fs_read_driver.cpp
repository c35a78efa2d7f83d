// Reads files one fs_read each, as the command does, for bench/fs_read.sh.
//   fs_read_driver <root> <list>   reads every path of <list> (one a line) below <root>
//                                  and prints the number of bytes read
#include <cstdio>
#include <fstream>
#include <string>

#include "files/files.h"

using namespace pelmora;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <root> <list>\n", argv[0]);
        return 2;
    }
    std::string root = argv[1];
    std::ifstream list(argv[2]);
    std::size_t bytes = 0;
    for (std::string path; std::getline(list, path);) {
        auto text = read_file(root, path);
        if (!text.ok() || !text->has_value()) {
            std::fprintf(stderr, "%s: %s\n", path.c_str(), text.ok() ? "missing" : text.message().c_str());
            return 1;
        }
        bytes += (*text)->size();
    }
    std::printf("%zu\n", bytes);
    return 0;
}
