#include "headless/stdin_job.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>

#include "headless_test_support.h"

namespace pelmora {
namespace {

using namespace std::string_literals;

// A reader over a pipe that already holds `input` and is closed behind it.
struct PipeInput {
    explicit PipeInput(std::string input) {
        int fds[2];
        EXPECT_EQ(pipe2(fds, O_CLOEXEC), 0);
        read_fd = fds[0];
        writer = std::thread([fd = fds[1], input = std::move(input)] {
            std::string_view rest = input;
            while (!rest.empty()) {
                ssize_t n = write(fd, rest.data(), rest.size());
                if (n <= 0) break;
                rest.remove_prefix(static_cast<std::size_t>(n));
            }
            close(fd);
        });
    }
    ~PipeInput() {
        writer.join();
        close(read_fd);
    }
    int read_fd;
    std::thread writer;
};

TEST(StdinJob, HeadlessOnlyWithTheExactFlagAfterTheProgramName) {
    struct Case {
        std::vector<const char*> argv;
        bool headless;
    };
    const Case cases[] = {
        {{"pelmora-gui", "--headless"}, true},
        {{"pelmora-gui", "x", "--headless", "--headless"}, true},
        {{"pelmora-gui", "--Headless"}, false},
        {{"pelmora-gui", "--headless=1"}, false},
        {{"--headless"}, false},
        {{"pelmora-gui"}, false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(has_headless_flag(static_cast<int>(c.argv.size()), const_cast<char* const*>(c.argv.data())),
                  c.headless)
            << c.argv.back();
    }
}

TEST(StdinJob, ReadsOneLineAsTheTaskOrNamesWhatWentWrong) {
    const std::string good = R"({"prompt":"p","cwd":"/w"})";
    struct Case {
        std::string input;
        std::string error;  // empty: the task {prompt p, cwd /w}
    };
    const Case cases[] = {
        {good + "\n", ""},
        {good, ""},
        {"  " + good + " \r\n", ""},
        {"", "nessun compito ricevuto su stdin."},
        {"\n", "compito non valido: EOF while parsing a value at line 2 column 0"},
        {"{\"prompt\":\"\xC3\",\"cwd\":\"/w\"}\n",
         "impossibile leggere il compito: stream did not contain valid UTF-8"},
        {"{\"prompt\":\"p\"}\n", "compito non valido: missing field `cwd` at line 1 column 14"},
        {"{\"prompt\":\"p\",\n\"cwd\":\"/w\"}\n", "compito non valido: EOF while parsing an object at line 2 column 0"},
    };
    for (const Case& c : cases) {
        PipeInput input(c.input);
        StdinReader reader(input.read_fd);
        auto job = read_job_line(reader);
        if (c.error.empty()) {
            ASSERT_TRUE(job.ok()) << job.message();
            EXPECT_EQ(*job, (Job{.prompt = "p", .cwd = "/w"}));
        } else {
            ASSERT_FALSE(job.ok()) << c.input;
            EXPECT_EQ(job.message(), c.error);
        }
    }

    int dir = open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    StdinReader unreadable(dir);
    auto job = read_job_line(unreadable);
    close(dir);
    ASSERT_FALSE(job.ok());
    EXPECT_EQ(job.message(), "impossibile leggere il compito: Is a directory (os error 21)");
}

// The line may be far longer than the buffer, and what follows it stays with the reader.
TEST(StdinJob, LongLineIsReadWholeAndTheRestStaysBuffered) {
    Job task{.prompt = std::string(100000, 'x'), .cwd = "/w"};
    PipeInput input(serialize_job(task) + "\nresto\nancora");
    StdinReader reader(input.read_fd);
    auto job = read_job_line(reader);
    ASSERT_TRUE(job.ok()) << job.message();
    EXPECT_EQ(*job, task);
    auto rest = reader.read_line();
    ASSERT_TRUE(rest.ok());
    EXPECT_EQ(**rest, "resto\n");
    rest = reader.read_line();
    EXPECT_EQ(**rest, "ancora");
    rest = reader.read_line();
    EXPECT_FALSE(*rest);
}

// The real entry: standard input of a child, the reader kept once for the watcher.
TEST(StdinJob, ReadStdinJobKeepsTheReaderForTheWatcher) {
    auto outcome = testing_support::run_in_child([] {
        int fds[2];
        if (pipe(fds) != 0) _exit(10);
        std::string input = R"({"prompt":"p","cwd":"/w"})"
                            "\ncoda\n";
        if (write(fds[1], input.data(), input.size()) != static_cast<ssize_t>(input.size())) _exit(11);
        close(fds[1]);
        dup2(fds[0], 0);
        const char* windowed[] = {"pelmora-gui"};
        auto none = read_stdin_job(1, const_cast<char* const*>(windowed));
        if (!none.ok() || *none || take_headless_stdin()) _exit(12);  // stdin untouched, nothing kept
        const char* headless[] = {"pelmora-gui", "--headless"};
        auto job = read_stdin_job(2, const_cast<char* const*>(headless));
        if (!job.ok() || !*job || (*job)->prompt != "p") _exit(13);
        auto reader = take_headless_stdin();
        if (!reader || take_headless_stdin()) _exit(14);
        auto rest = reader->read_line();
        if (!rest.ok() || !*rest || **rest != "coda\n") _exit(15);
    });
    EXPECT_EQ(outcome.code, 0);
}

}  // namespace
}  // namespace pelmora
