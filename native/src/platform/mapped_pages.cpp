#include "platform/mapped_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace pelmora {

void drop_mapped_file_pages(const void* data, std::size_t size) {
    static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    auto start = reinterpret_cast<std::uintptr_t>(data);
    std::uintptr_t first = (start + page - 1) / page * page;
    std::uintptr_t end = (start + size) / page * page;
    if (end <= first) return;
    // A failure only leaves the pages mapped.
    (void)madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
}

}  // namespace pelmora
