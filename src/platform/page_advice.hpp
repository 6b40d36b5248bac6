#pragma once
// Large lists that are about to be written whole: their pages are asked for in one call, on huge
// pages where the kernel has them, instead of one fault per 4 KiB page on first touch (each
// fault is costly, and more so under a hypervisor). Only advice: contents never change.
#include <cstddef>
#include <vector>

namespace vrn {

// Advises [data, data + bytes): huge pages where whole ones fit, and every page faulted in now.
// A kernel without either request ignores it.
void advise_fill(void* data, std::size_t bytes);

// Room for n elements in v. With less capacity, v is emptied and given fresh storage for n,
// advised as above; otherwise v is left as it is. The caller then writes all n.
template <class T>
void make_room(std::vector<T>& v, std::size_t n) {
    if (v.capacity() >= n) return;
    std::vector<T> fresh;
    fresh.reserve(n);
    advise_fill(fresh.data(), n * sizeof(T));
    v.swap(fresh);
}

}  // namespace vrn
