// `pelmora`: runs one task of the windowed program from a terminal.
#include <signal.h>

#include "launcher/launcher_run.h"

int main(int argc, char** argv) {
    signal(SIGPIPE, SIG_IGN);  // a reader that goes away is a failed write, not our death
    return pelmora::launcher_main(pelmora::collect_args(argc, argv));
}
