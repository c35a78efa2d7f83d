#include "proc/line_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace pelmora {
namespace {

std::vector<std::string> read_all(const std::string& input) {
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
    while (reader.next(line) == LineReader::Status::Line) lines.push_back(line);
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

}  // namespace
}  // namespace pelmora
