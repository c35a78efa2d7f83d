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

// Drops such a mapping's pages once it has gone unread for a while: the burst of reads at a
// window's start maps the data once and drops it once, instead of dropping the whole range
// after every read and mapping it again for the next (dropping takes the pages out of every
// thread's view, which costs more than the read itself). Main thread only (its timer runs on
// the default main context).
class QuietPageDropper {
public:
    QuietPageDropper(const void* data, std::size_t size, unsigned quiet_ms);
    ~QuietPageDropper();
    QuietPageDropper(const QuietPageDropper&) = delete;
    QuietPageDropper& operator=(const QuietPageDropper&) = delete;

    // After each read: the drop happens once nothing was read for `quiet_ms` (within twice that).
    void read_done();

private:
    static int on_timer(void* self);

    const void* data_;
    std::size_t size_;
    unsigned quiet_ms_;
    bool read_since_tick_ = false;
    unsigned timer_ = 0;
};

}  // namespace pelmora
