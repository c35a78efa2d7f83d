// The real launcher run against a stand-in `pelmora-gui` script placed beside a copy of it.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

using namespace std::string_literals;

#include "job/job.h"
#include "launcher/launcher_args.h"
#include "launcher/launcher_run.h"

namespace pelmora {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Records its arguments, folder, pid and task line, then acts as FAKE_MODE says.
constexpr const char* kFakeGui = R"(#!/bin/sh
printf '%s' "$*" > "$FAKE_DIR/args"
pwd > "$FAKE_DIR/cwd"
echo $$ > "$FAKE_DIR/pid"
case "$FAKE_MODE" in
  exit_now) exit 0 ;;
esac
head -n 1 > "$FAKE_DIR/line"
case "$FAKE_MODE" in
  echo) printf 'out:'; cat "$FAKE_DIR/line"; printf 'avviso\n' >&2; printf 'senza a capo'; exit "$FAKE_CODE" ;;
  watch_eof) printf 'pronto\n'; cat > /dev/null; printf 'pelmora: interrotto.\n' >&2; exit 130 ;;
  deaf) printf 'pronto\n'; exec sleep 30 ;;
  flood) yes riga | head -n 200000; exit 0 ;;
  hang) exec sleep 300 ;;
esac
)";

// Reads the whole file as raw bytes. A missing file gives an empty string, which `fake_pid` and
// `process_gone` rely on.
std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The temporary stream is closed at the end of the statement, so the bytes are on disk before the
// next step.
void write_file(const fs::path& path, std::string_view bytes) { std::ofstream(path, std::ios::binary) << bytes; }

bool process_gone(pid_t pid) {
    // Signal 0 only checks that the pid exists. A failure means the process is gone and reaped.
    if (kill(pid, 0) != 0) return true;
    // Reparented and not yet reaped counts as gone.
    std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may itself contain ')', so the last one is taken. The state
    // is the single character after ") ". An unreadable stat file also counts as gone.
    auto close = stat.rfind(')');
    return close == std::string::npos || stat.substr(close + 2, 1) == "Z";
}

// Polls every 20 ms until the limit, then checks once more so that a condition met right at the
// deadline still passes.
template <class F>
bool eventually(F condition, std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

struct Outcome {
    int code = -1;
    std::string out, err;
};

enum class Session { Same, New };

class LauncherProcess : public testing::Test {
protected:
    // `mkdtemp` fills in the X's of the pattern in place, so `pattern` then holds the real folder
    // name. The built launcher is copied next to the fake script because it looks for the window
    // program beside itself.
    void SetUp() override {
        char pattern[] = "/tmp/pelmora-launcher-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir_ = pattern;
        fs::copy_file(fs::path(PELMORA_BINARY_DIR) / "pelmora", dir_ / "pelmora");
        write_file(dir_ / "pelmora-gui", kFakeGui);
        // `owner_all` makes the script executable. `ReportsAChildThatCannotRun` clears that bit to
        // make the start fail.
        fs::permissions(dir_ / "pelmora-gui", fs::perms::owner_all);
        fs::create_directory(dir_ / "work");
        // These variables are inherited by the launcher and then by the fake script. Tests change
        // `FAKE_MODE` or `FAKE_CODE` before starting a run.
        setenv("FAKE_DIR", dir_.c_str(), 1);
        setenv("FAKE_MODE", "echo", 1);
        setenv("FAKE_CODE", "0", 1);
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Starts the launcher in `work` with `input` as its standard input and files as output.
    pid_t start(const std::vector<std::string>& args, std::string_view input = "", Session session = Session::Same,
                const std::string& work = "work") {
        // The input is written in full before the fork, so the launcher sees a complete file with
        // a real end.
        write_file(dir_ / "stdin", input);
        pid_t pid = fork();
        if (pid == 0) {
            // A new session detaches the launcher from the test's controlling terminal.
            if (session == Session::New) setsid();
            // Exit codes 120 and 121 are outside the launcher's own codes, so a broken setup shows
            // up as a distinct failure.
            if (chdir((dir_ / work).c_str()) != 0) _exit(120);
            dup2(open((dir_ / "stdin").c_str(), O_RDONLY), 0);
            // Output files are truncated on each start, so no output from a previous run is mixed
            // in.
            dup2(open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
            dup2(open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
            std::string program = (dir_ / "pelmora").string();
            std::vector<char*> argv{program.data()};
            for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            // `argv[0]` is the copied launcher's full path. `execv` returns only on failure.
            execv(argv[0], argv.data());
            _exit(121);
        }
        return pid;
    }

    Outcome finish(pid_t pid) {
        int status = 0;
        waitpid(pid, &status, 0);
        // A signal death is reported as 200 plus the signal number, for example 209 for SIGKILL,
        // so it can never equal an exit code the launcher chooses.
        return {WIFEXITED(status) ? WEXITSTATUS(status) : 200 + WTERMSIG(status), read_file(dir_ / "stdout"),
                read_file(dir_ / "stderr")};
    }

    Outcome run(const std::vector<std::string>& args, std::string_view input = "") {
        return finish(start(args, input));
    }

    // The fake script writes its pid only after its arguments and folder, so a non-empty pid file
    // means those are already recorded. `stol` stops at the trailing newline.
    pid_t fake_pid() {
        std::string text;
        EXPECT_TRUE(eventually([&] {
            text = read_file(dir_ / "pid");
            return !text.empty();
        }));
        return static_cast<pid_t>(std::stol(text));
    }

    std::string task_line() { return read_file(dir_ / "line"); }

    fs::path dir_;
};

std::string usage_error(const std::string& message) {
    // The expected stderr of a usage error: the message, a blank line, then the usage text with
    // the newline it lacks.
    return "pelmora: " + message + "\n\n" + std::string(USAGE_TEXT) + "\n";
}

// Help, version and usage errors: where they are written and their codes; the child never starts.
TEST_F(LauncherProcess, AnswersHelpVersionAndUsageErrors) {
    struct Case {
        std::vector<std::string> args;
        int code;
        std::string out, err;
    };
    const Case cases[] = {
        {{"--help"}, 0, std::string(USAGE_TEXT) + "\n", ""},
        {{"--version"}, 0, "pelmora 0.3.15\n", ""},
        {{}, 2, "", usage_error("manca il comando: usa «pelmora run» o «pelmora telegram».")},
        {{""}, 2, "", usage_error("comando sconosciuto «»: usa «pelmora run» o «pelmora telegram».")},
        {{"run", "x", "--bogus"}, 2, "", usage_error("opzione sconosciuta «--bogus».")},
        {{"run", "x", "--max-turns"}, 2, "", usage_error("--max-turns richiede un valore.")},
        {{"telegram", "x", "--ask", "--timeout", "99999"},
         2,
         "",
         usage_error("--timeout deve essere fra 1 e 86400 secondi.")},
    };
    for (const Case& c : cases) {
        Outcome o = run(c.args);
        EXPECT_EQ(o.code, c.code);
        EXPECT_EQ(o.out, c.out);
        EXPECT_EQ(o.err, c.err);
    }
    // No pid file means the fake window program never ran for any of these cases.
    EXPECT_FALSE(fs::exists(dir_ / "pid"));
}

// The task text from each source, and the texts that are refused before any child starts.
TEST_F(LauncherProcess, ReadsTheTextOrRefusesIt) {
    // The `s` suffix keeps the embedded NUL bytes that a plain literal would cut off.
    write_file(dir_ / "work" / "utf16.txt",
               "\xFF\xFE"
               "c\0i\0\xF2\0\n\0"s);
    write_file(dir_ / "work" / "bom8.txt", "\xEF\xBB\xBF  già\n");
    write_file(dir_ / "work" / "blank.txt", " \n\t\r\n");
    fs::create_directory(dir_ / "work" / "cartella");
    // Past the bound the text is refused at the door, whatever its source; at it, it goes.
    const std::string at_bound(kMaxPromptBytes, 'a');
    write_file(dir_ / "work" / "big.txt", at_bound + "a");
    struct Case {
        std::vector<std::string> args;
        std::string input;
        int code;
        std::string prompt_or_error;
    };
    const Case cases[] = {
        {{"run", "--prompt-file", "utf16.txt"}, "", 0, "ciò\n"},
        {{"run", "--prompt-file", (dir_ / "work" / "bom8.txt").string()}, "", 0, "  già\n"},
        {{"run", "--stdin"}, "caf\xE9\n", 0, "café\n"},
        {{"telegram", "--stdin"}, "\xFE\xFF\x00h\x00i"s, 0, "hi"},
        {{"run", "bad \xC3 arg"}, "", 0, "bad \uFFFD arg"},
        {{"run", "--prompt-file", "nope.txt"},
         "",
         2,
         "pelmora: impossibile leggere il file del prompt «nope.txt»: No such file or directory (os error 2)\n"},
        {{"run", "--prompt-file", "cartella"},
         "",
         2,
         "pelmora: impossibile leggere il file del prompt «cartella»: Is a directory (os error 21)\n"},
        {{"run", "--prompt-file", "blank.txt"}, "", 2, "pelmora: il testo è vuoto.\n"},
        {{"run", "--stdin"}, "", 2, "pelmora: il testo è vuoto.\n"},
        {{"run", "   "}, "", 2, "pelmora: il testo è vuoto.\n"},
        {{"telegram", "--stdin"}, "\xEF\xBB\xBF", 2, "pelmora: il testo è vuoto.\n"},
        {{"run", "--stdin"}, at_bound, 0, at_bound},
        {{"run", "--stdin"}, at_bound + "a", 2, "pelmora: il prompt da stdin supera il limite di 4 MiB.\n"},
        {{"run", "--prompt-file", "big.txt"},
         "",
         2,
         "pelmora: il file del prompt «big.txt» supera il limite di 4 MiB.\n"},
    };
    for (const Case& c : cases) {
        // Removing the recorded line lets a refused case prove that no child ever read a task.
        fs::remove(dir_ / "line");
        Outcome o = run(c.args, c.input);
        EXPECT_EQ(o.code, c.code) << o.err;
        if (c.code == 0) {
            std::string line = task_line();
            ASSERT_TRUE(line.ends_with("\n")) << line;
            auto job = deserialize_job(line);
            ASSERT_TRUE(job.ok()) << job.message();
            EXPECT_EQ(job->prompt, c.prompt_or_error);
        } else {
            // Only the start of stderr is compared.
            EXPECT_TRUE(o.err.starts_with(c.prompt_or_error)) << o.err;
            EXPECT_FALSE(fs::exists(dir_ / "line"));
        }
    }
}

// The child gets one argument, the launcher's folder, and exactly the writer's line; its
// output comes back byte for byte on the right stream and its code is the launcher's.
TEST_F(LauncherProcess, HandsOverTheTaskAndRelaysOutputAndCode) {
    // The codes run up to 255, the largest exit status, to check that the launcher returns the
    // child's code unchanged.
    for (int code : {0, 3, 6, 255}) {
        setenv("FAKE_CODE", std::to_string(code).c_str(), 1);
        Outcome o = run({"run", " passo uno\n\"due\" ", "-y", "--max-turns", "7"});
        // The expected folder is resolved with `canonical`, matching what both the task line and
        // the script's `pwd` record.
        std::string cwd = fs::canonical(dir_ / "work").string();
        std::string line =
            serialize_job(
                {.kind = JobKind::Run, .prompt = " passo uno\n\"due\" ", .cwd = cwd, .yes = true, .maxTurns = 7}) +
            "\n";
        EXPECT_EQ(o.code, code);
        EXPECT_EQ(task_line(), line);
        // The fake script ends with text that has no newline, so the relay must add nothing and
        // drop nothing at the end.
        EXPECT_EQ(o.out, "out:" + line + "senza a capo");
        EXPECT_EQ(o.err, "avviso\n");
        // The script joins its arguments with spaces, so this proves it got exactly one argument.
        EXPECT_EQ(read_file(dir_ / "args"), "--headless");
        EXPECT_EQ(read_file(dir_ / "cwd"), cwd + "\n");
    }
    Outcome o = run({"telegram", "ciao", "--ask", "--timeout", "30"});
    EXPECT_EQ(task_line(), serialize_job({.kind = JobKind::Telegram,
                                          .prompt = "ciao",
                                          .cwd = fs::canonical(dir_ / "work").string(),
                                          .ask = true,
                                          .timeout = 30}) +
                               "\n");
}

// A current folder whose name is not UTF-8 cannot be handed to the page as it is: the run
// refuses at once, naming the folder's bytes, and never starts the window program, so a
// look-alike sibling spelled with U+FFFD is never touched.
TEST_F(LauncherProcess, RefusesACurrentFolderThatIsNotUtf8) {
    // The first folder's name holds a byte that is not valid UTF-8. Its sibling has the U+FFFD
    // spelling that a lossy conversion would produce.
    fs::create_directory(dir_ / "proj\xFF");
    fs::create_directory(dir_ / "proj\xEF\xBF\xBD");
    for (const char* job : {"run", "telegram"}) {
        Outcome o = finish(start({job, "scrivi un file"}, "", Session::Same, "proj\xFF"));
        EXPECT_EQ(o.code, 1) << job;
        EXPECT_EQ(o.out, "") << job;
        EXPECT_EQ(o.err, "pelmora: la cartella corrente «" + fs::canonical(dir_).string() +
                             "/proj\\xFF» ha un nome che non è UTF-8 valido e Pelmora non può lavorarci; rinominala o "
                             "avvia il comando da un'altra cartella.\n")
            << job;
        EXPECT_FALSE(fs::exists(dir_ / "pid")) << job;
    }
    // The look-alike folder stays empty, so nothing was written into it by mistake.
    EXPECT_TRUE(fs::is_empty(dir_ / "proj\xEF\xBF\xBD"));
}

// The child's missing, unstartable or gone before reading its line: code 1 and the message.
TEST_F(LauncherProcess, ReportsAChildThatCannotRun) {
    // Without the execute bit, starting the script fails with EACCES.
    fs::permissions(dir_ / "pelmora-gui", fs::perms::owner_read | fs::perms::owner_write);
    Outcome o = run({"run", "x"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "pelmora: impossibile avviare Pelmora: Permission denied (os error 13)\n");

    fs::permissions(dir_ / "pelmora-gui", fs::perms::owner_all);
    setenv("FAKE_MODE", "exit_now", 1);
    // The 1 MiB prompt is far larger than a pipe's buffer. A child that exits without reading
    // makes the launcher's write fail with EPIPE. The test expects code 1 with that message, not a
    // death by signal.
    write_file(dir_ / "work" / "big.txt", std::string(1 << 20, 'x'));
    o = run({"run", "--prompt-file", "big.txt"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err, "pelmora: impossibile passare il compito a Pelmora: Broken pipe (os error 32)\n");

    // With the script gone, the launcher reports the full path it looked for.
    fs::remove(dir_ / "pelmora-gui");
    o = run({"run", "x"});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.err,
              "pelmora: non trovo " + (dir_ / "pelmora-gui").string() + " accanto a pelmora: reinstalla Pelmora.\n");
}

// Ctrl+C closes the child's input: a child that ends on that gets its message relayed; one
// that does not is ended after the grace period. Both give 130.
TEST_F(LauncherProcess, InterruptClosesTheInputThenEndsTheChild) {
    setenv("FAKE_MODE", "watch_eof", 1);
    pid_t launcher = start({"run", "x"});
    pid_t child = fake_pid();
    // Waiting for "pronto" makes sure the child is already reading its input when the signal
    // arrives.
    ASSERT_TRUE(eventually([&] { return read_file(dir_ / "stdout") == "pronto\n"; }));
    kill(launcher, SIGINT);
    Outcome o = finish(launcher);
    EXPECT_EQ(o.code, 130);
    EXPECT_EQ(o.err, "pelmora: interrotto.\n");
    EXPECT_TRUE(process_gone(child));

    setenv("FAKE_MODE", "deaf", 1);
    // The old pid file is removed so `fake_pid` waits for the new child, not the previous one.
    fs::remove(dir_ / "pid");
    launcher = start({"run", "x"});
    child = fake_pid();
    ASSERT_TRUE(eventually([&] { return read_file(dir_ / "stdout") == "pronto\n"; }));
    auto begin = std::chrono::steady_clock::now();
    // SIGTERM must end the run the same way as SIGINT, with code 130.
    kill(launcher, SIGTERM);
    o = finish(launcher);
    auto took = std::chrono::steady_clock::now() - begin;
    EXPECT_EQ(o.code, 130);
    // The lower bound is a little under the 5 s grace to allow for timer rounding.
    EXPECT_GE(took, 4900ms);
    EXPECT_LT(took, 15s);  // the 5 s grace, then the end, on any load
    EXPECT_TRUE(process_gone(child));
}

// Killed from outside, the launcher takes the child with it.
TEST_F(LauncherProcess, KilledLauncherLeavesNoChildBehind) {
    setenv("FAKE_MODE", "hang", 1);
    pid_t launcher = start({"run", "x"});
    pid_t child = fake_pid();
    // Waiting for the task line means the child is running and has already read its line before
    // the launcher is killed.
    ASSERT_TRUE(eventually([&] { return !task_line().empty(); }));
    kill(launcher, SIGKILL);
    finish(launcher);
    // The child ends after the launcher dies, not at the same moment, so its end is polled for.
    EXPECT_TRUE(eventually([&] { return process_gone(child); }, 5s));
}

// A reader that stops early (`| head -1`) neither hangs nor kills the launcher.
TEST_F(LauncherProcess, SurvivesAReaderThatGoesAway) {
    setenv("FAKE_MODE", "flood", 1);
    // `PIPESTATUS[0]` is the launcher's exit code, not that of `head`. `head` quits after one line
    // and closes the pipe, while the fake child still writes 200000 lines.
    std::string script = "'" + (dir_ / "pelmora").string() + "' run x | head -n 1; exit ${PIPESTATUS[0]}";
    pid_t pid = fork();
    if (pid == 0) {
        dup2(open((dir_ / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
        // Input comes from /dev/null, so the launcher's input is empty.
        dup2(open("/dev/null", O_RDONLY), 0);
        execl("/bin/bash", "bash", "-c", script.c_str(), nullptr);
        _exit(121);
    }
    Outcome o = finish(pid);
    EXPECT_EQ(o.code, 0);
    EXPECT_EQ(o.out, "riga\n");
}

// With no arguments outside any terminal, the windowed program starts on its own.
TEST_F(LauncherProcess, NoArgumentsOutsideATerminalStartsTheWindowedProgram) {
    setenv("FAKE_MODE", "exit_now", 1);
    write_file(dir_ / "stdin", "");
    pid_t pid = fork();
    if (pid == 0) {
        // A new session with every standard stream on /dev/null leaves no terminal anywhere, which
        // is the case that starts the window program.
        setsid();
        int null_fd = open("/dev/null", O_RDWR);
        dup2(null_fd, 0);
        dup2(null_fd, 1);
        dup2(null_fd, 2);
        std::string program = (dir_ / "pelmora").string();
        execl(program.c_str(), "pelmora", nullptr);
        _exit(121);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    // The launcher returns 0 right away, so the window program's traces are polled for afterwards.
    EXPECT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(eventually([&] { return fs::exists(dir_ / "pid"); }));
    EXPECT_TRUE(eventually([&] { return fs::exists(dir_ / "args"); }));
    // No arguments at all: the window program is started without `--headless`.
    EXPECT_EQ(read_file(dir_ / "args"), "");
}

}  // namespace
}  // namespace pelmora
