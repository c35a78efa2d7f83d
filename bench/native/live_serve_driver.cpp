// A Go Live server outside the windowed program, for bench/live_serve.sh: prints the port
// and serves the folder until its standard input closes.
#include <cstdio>
#include <iostream>
#include <string>

#include "live/live.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <folder>\n", argv[0]);
        return 2;
    }
    pelmora::LiveState state;
    auto port = pelmora::live_start(state, argv[1]);
    if (!port.ok()) {
        std::fprintf(stderr, "%s\n", port.message().c_str());
        return 1;
    }
    std::printf("%u\n", static_cast<unsigned>(*port));
    std::fflush(stdout);
    std::string line;
    while (std::getline(std::cin, line)) {}
    pelmora::stop_all_live(state);
    return 0;
}
