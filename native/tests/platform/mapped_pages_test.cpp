#include "platform/mapped_pages.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <glib.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <string>

#include "base/unique_fd.h"
#include "support/temp_tree.h"

namespace pelmora {
namespace {

// Whether the page holding `address` is mapped into this process now (the present bit of
// /proc/self/pagemap, readable without privileges).
bool page_present(const void* address) {
    UniqueFd map(::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC));
    std::uint64_t entry = 0;
    auto index = reinterpret_cast<std::uintptr_t>(address) / static_cast<std::uintptr_t>(getpagesize());
    EXPECT_EQ(::pread(map.get(), &entry, sizeof entry, static_cast<off_t>(index * sizeof entry)),
              static_cast<ssize_t>(sizeof entry));
    return (entry >> 63) != 0;
}

// A read-only file mapping read whole, then dropped over a range that starts and ends inside
// pages: its inner pages leave the process, the two pages it shares with data outside it
// stay, and every byte reads the same afterwards.
TEST(DropMappedFilePages, InnerPagesLeaveTheProcessAndReadTheSameAgain) {
    testing::TempTree tree;
    const std::size_t page = static_cast<std::size_t>(getpagesize());
    const std::size_t size = 16 * page;
    std::string content(size, '\0');
    for (std::size_t i = 0; i < size; ++i) content[i] = static_cast<char>(i * 7 + i / page);
    auto path = tree.write("blob.bin", content);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    ASSERT_NE(mapped, MAP_FAILED);
    const auto* bytes = static_cast<const unsigned char*>(mapped);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), size), content);
    for (std::size_t p = 0; p < 16; ++p) ASSERT_TRUE(page_present(bytes + p * page)) << p;

    drop_mapped_file_pages(bytes + 100, size - 200);

    EXPECT_TRUE(page_present(bytes));
    for (std::size_t p = 1; p < 15; ++p) EXPECT_FALSE(page_present(bytes + p * page)) << p;
    EXPECT_TRUE(page_present(bytes + 15 * page));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), size), content);
    ::munmap(mapped, size);
}

// Runs the default main context for about `ms`.
void run_main_context_for(unsigned ms) {
    gint64 end = g_get_monotonic_time() + static_cast<gint64>(ms) * 1000;
    while (g_get_monotonic_time() < end) {
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
}

// Runs the default main context until the page holding `address` leaves this process, for
// at most `ms` (on a busy machine the quiet time's ticks can come late); whether it left.
bool run_main_context_until_dropped(const void* address, unsigned ms) {
    gint64 end = g_get_monotonic_time() + static_cast<gint64>(ms) * 1000;
    while (page_present(address) && g_get_monotonic_time() < end) {
        g_main_context_iteration(nullptr, FALSE);
        g_usleep(1000);
    }
    return !page_present(address);
}

// Reads that keep coming keep the pages; once the reads stop for the quiet time they go,
// and a read after that maps them again until the next quiet time.
TEST(QuietPageDropper, DropsOnceTheReadsStop) {
    testing::TempTree tree;
    const std::size_t page = static_cast<std::size_t>(getpagesize());
    const std::size_t size = 8 * page;
    std::string content(size, 'x');
    auto path = tree.write("blob.bin", content);
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    ASSERT_NE(mapped, MAP_FAILED);
    const auto* bytes = static_cast<const unsigned char*>(mapped);
    auto read_all = [&] { return std::string(reinterpret_cast<const char*>(bytes), size) == content; };
    {
        QuietPageDropper dropper(bytes, size, 60);
        for (int i = 0; i < 6; ++i) {
            ASSERT_TRUE(read_all());
            dropper.read_done();
            run_main_context_for(30);
            EXPECT_TRUE(page_present(bytes + 3 * page)) << "read " << i;
        }
        EXPECT_TRUE(run_main_context_until_dropped(bytes + 3 * page, 10000));
        ASSERT_TRUE(read_all());
        dropper.read_done();
        EXPECT_TRUE(page_present(bytes + 3 * page));
        EXPECT_TRUE(run_main_context_until_dropped(bytes + 3 * page, 10000));
        // A dropper that goes with its timer pending leaves nothing behind to fire.
        dropper.read_done();
    }
    run_main_context_for(200);
    ::munmap(mapped, size);
}

}  // namespace
}  // namespace pelmora
