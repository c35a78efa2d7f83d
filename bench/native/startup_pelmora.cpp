// pelmora-gui's own start-up, ended at the page's first command call: the time from process
// start to that call is the process's wall time, measured from outside by hyperfine.
#include <unistd.h>

#include "platform/run_app.h"

int main(int argc, char** argv) {
    pelmora::AppOptions options;
    options.on_command = [](std::string_view) { _exit(0); };
    return pelmora::run_app(argc, argv, options);
}
