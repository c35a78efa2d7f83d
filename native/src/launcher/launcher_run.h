// The console launcher around its parser: help, version and usage errors, reading the task
// text, starting `pelmora-gui --headless` beside it with three pipes, writing the task line,
// relaying the output, Ctrl+C with a grace period, and the exit code.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/result.h"
#include "job/job.h"
#include "launcher/launcher_args.h"

namespace pelmora {

// The whole launcher; the result is the process's exit code.
int launcher_main(const std::vector<std::string>& args);

// The arguments after the program name, each made valid UTF-8 (ill-formed bytes replaced).
std::vector<std::string> collect_args(int argc, char** argv);

// `pelmora-gui` in the launcher's own folder, or the message to print.
Result<std::string> locate_gui_executable();

// The most a task text may hold as read, before decoding: 4 MiB, far beyond any prompt a
// person writes, and well inside what a chat record may hold.
inline constexpr std::size_t kMaxPromptBytes = 4 * 1024 * 1024;

// The task text from its source, decoded; the error is the message to print (code 2). A
// source longer than kMaxPromptBytes is refused after reading one byte past it.
Result<std::string> read_prompt_text(const PromptSource& source);

// The task record of a run or telegram command with its text and folder.
Job job_for_run(const LauncherRun& run, std::string prompt, std::string cwd);
Job job_for_telegram(const LauncherTelegram& telegram, std::string prompt, std::string cwd);

}  // namespace pelmora
