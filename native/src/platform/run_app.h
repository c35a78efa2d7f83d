#pragma once

namespace pelmora {

// The whole start-up of the windowed program; returns the process's exit code.
int run_app(int argc, char** argv);

}  // namespace pelmora
