// Standard output and error of a headless run. Right after the task is read they move to
// private close-on-exec descriptors and the null device takes fds 1 and 2, so the helper
// processes of the web engine never hold the launcher's pipes; everything the run writes
// goes through here.
#pragma once

#include <string_view>

#include "base/result.h"

namespace pelmora {

enum class StdStream { Out, Err };

// Moves fds 1 and 2 to private descriptors and puts the null device in their place.
Result<void> move_std_streams_private();

// Writes all of `bytes` to the stream (the private one once moved) under that stream's
// lock, so one text is never interleaved with another; failures are ignored.
void headless_write(StdStream stream, std::string_view bytes);

// "pelmora: " + message + "\n" on standard error.
void headless_message(std::string_view message);

// Closes standard output, then standard error; later writes go nowhere.
void close_std_handles();

}  // namespace pelmora
