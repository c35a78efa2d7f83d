/*
 * Releases this process's mapping of the whole pages inside a file-backed read-only range, either
 * at once or, through QuietPageDropper, after reads stop. read_done marks a read and starts one
 * low-priority timer if none runs. A tick that finds a read since the last one clears the mark and
 * keeps the timer; the first quiet tick drops the pages and clears timer_.
 */
#include "platform/mapped_pages.h"

#include <glib.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace pelmora {

void drop_mapped_file_pages(const void* data, std::size_t size) {
    static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    auto start = reinterpret_cast<std::uintptr_t>(data);
    // Rounds inward: with 4096-byte pages, start 5000 and size 10000 give first 8192 and end
    // 12288, so exactly one page is dropped.
    std::uintptr_t first = (start + page - 1) / page * page;
    std::uintptr_t end = (start + size) / page * page;
    if (end <= first) return;
    // A failure only leaves the pages mapped.
    (void)madvise(reinterpret_cast<void*>(first), end - first, MADV_DONTNEED);
}

QuietPageDropper::QuietPageDropper(const void* data, std::size_t size, unsigned quiet_ms)
    : data_(data), size_(size), quiet_ms_(quiet_ms) {}

QuietPageDropper::~QuietPageDropper() {
    // Removing the pending timer keeps on_timer from running with a destroyed object.
    if (timer_ != 0) g_source_remove(timer_);
}

void QuietPageDropper::read_done() {
    read_since_tick_ = true;
    if (timer_ == 0) timer_ = g_timeout_add_full(G_PRIORITY_LOW, quiet_ms_, on_timer, this, nullptr);
}

int QuietPageDropper::on_timer(void* data) {
    auto* self = static_cast<QuietPageDropper*>(data);
    if (self->read_since_tick_) {
        self->read_since_tick_ = false;
        return G_SOURCE_CONTINUE;
    }
    drop_mapped_file_pages(self->data_, self->size_);
    self->timer_ = 0;
    return G_SOURCE_REMOVE;
}

}  // namespace pelmora
