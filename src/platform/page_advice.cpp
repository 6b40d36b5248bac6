#include "platform/page_advice.hpp"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace vrn {
namespace {

// 2^18 bytes are 64 pages of 4 KiB: fewer faults than that cost about as little as the advice's two calls.
constexpr std::size_t kSmallest = std::size_t{1} << 18;

#if defined(__linux__)
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
#endif

}  // namespace

void advise_fill(void* data, std::size_t bytes) {
#if defined(__linux__)
    if (data == nullptr || bytes < kSmallest) return;
    static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    // Whole pages only; a page shared with a neighbouring allocation is advised too, which
    // changes nothing of what it holds.
    const std::uintptr_t first = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes + page - 1) & ~(page - 1);
    void* start = reinterpret_cast<void*>(first);
    const std::size_t length = end - first;
    (void)madvise(start, length, MADV_HUGEPAGE);
    (void)madvise(start, length, MADV_POPULATE_WRITE);
#else
    (void)data;
    (void)bytes;
#endif
}

}  // namespace vrn
