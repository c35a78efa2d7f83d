// Read-only data mapped from the program's own file (the embedded page) occupies the
// process's memory only while it is mapped in: the kernel maps whole runs of the file on one
// read. Dropping those pages once read keeps them in the page cache, shared and reclaimable,
// and the next read maps them again with the same bytes.
#pragma once

#include <cstddef>

namespace pelmora {

// Unmaps the whole pages of [data, data + size) from this process; the pages at either end
// that the range shares with other data stay. Only for read-only data backed by a file:
// memory that was ever written would lose its contents.
void drop_mapped_file_pages(const void* data, std::size_t size);

}  // namespace pelmora
