#include "proc/line_reader.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace pelmora {
namespace {

// What `next` (or, with `blocks`, `next_lines`) hands over for `input` written to a pipe.
std::vector<std::string> read_all(const std::string& input, bool blocks = false) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    std::thread writer([fd = fds[1], &input] {
        std::size_t done = 0;
        while (done < input.size()) done += ::write(fd, input.data() + done, input.size() - done);
        ::close(fd);
    });
    LineReader reader{UniqueFd(fds[0])};
    std::vector<std::string> lines;
    std::string line;
    while ((blocks ? reader.next_lines(line) : reader.next(line)) == LineReader::Status::Line) lines.push_back(line);
    writer.join();
    return lines;
}

// Lines keep their line feed; empty lines count; the last unterminated line is delivered; a
// line longer than the input buffer comes whole.
TEST(LineReader, SplitsOnLineFeedsWithoutLengthLimit) {
    std::string long_line(3 * LineReader::kBufferSize + 17, 'x');
    EXPECT_EQ(read_all("a\n\nb\r\n" + long_line + "\nlast"),
              (std::vector<std::string>{"a\n", "\n", "b\r\n", long_line + "\n", "last"}));
    EXPECT_TRUE(read_all("").empty());
}

// A line of exactly `max_line` bytes (its line feed not counted) comes whole; one byte more,
// ended or not and however the reads cut it, closes the stream as TooLong.
TEST(LineReader, RefusesALineOverItsLimit) {
    const std::size_t max = LineReader::kBufferSize + 5;
    struct Case {
        std::string input;
        std::vector<std::string> lines;
        LineReader::Status last;
    } cases[] = {
        {"a\n" + std::string(max, 'x') + "\nb", {"a\n", std::string(max, 'x') + "\n", "b"}, LineReader::Status::End},
        {"a\n" + std::string(max + 1, 'x') + "\nb", {"a\n"}, LineReader::Status::TooLong},
        {std::string(3 * max, 'x'), {}, LineReader::Status::TooLong},
    };
    ::signal(SIGPIPE, SIG_IGN);  // the writer finds the reader gone once a line is refused
    for (const auto& c : cases) {
        int fds[2];
        ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        std::thread writer([fd = fds[1], &c] {
            std::size_t done = 0;
            while (done < c.input.size()) {
                ssize_t n = ::write(fd, c.input.data() + done, c.input.size() - done);
                if (n <= 0) break;  // the reader closed its end
                done += static_cast<std::size_t>(n);
            }
            ::close(fd);
        });
        LineReader reader{UniqueFd(fds[0]), -1, max};
        std::vector<std::string> lines;
        std::string line;
        LineReader::Status status;
        while ((status = reader.next(line)) == LineReader::Status::Line) lines.push_back(line);
        writer.join();
        EXPECT_EQ(lines, c.lines);
        EXPECT_EQ(status, c.last);
    }
}

// Blocks of whole lines: together they are the input unchanged, each ends with a line feed
// but the stream's unterminated last line, a line longer than the buffer is never cut, and a
// block holds at most what two reads bring.
TEST(LineReader, HandsOverBlocksOfWholeLines) {
    std::string long_line(3 * LineReader::kBufferSize + 17, 'x');
    std::string input = "a\n\nb\r\n" + long_line + "\n";
    for (int i = 0; i < 20000; ++i) input += std::to_string(i) + "\n";
    input += "last";
    std::vector<std::string> blocks = read_all(input, true);
    std::string joined;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        ASSERT_FALSE(blocks[i].empty());
        if (i + 1 < blocks.size()) {
            EXPECT_EQ(blocks[i].back(), '\n');
        }
        if (blocks[i].find(long_line) == std::string::npos) {
            EXPECT_LE(blocks[i].size(), 2 * LineReader::kBufferSize);
        }
        joined += blocks[i];
    }
    EXPECT_EQ(joined, input);
    EXPECT_TRUE(read_all("", true).empty());
}

}  // namespace
}  // namespace pelmora
