// Large buffers on Linux asked to be backed by 2 MiB pages. A new coreset fills its buffers row
// by row; in 4 KiB pages each first touch is a fault, and with wide rows the faults take a
// noticeable share of a stream's time (docs/performance.md, "Choices in the code").
#pragma once

#include <cstddef>
#include <vector>

namespace mervane {

// Advice only: nothing changes where the kernel offers no such pages or the range is too small to
// hold one (under 4 MiB it is left alone, as NumPy does with its arrays). True when the kernel
// took the advice.
bool adviseHugePages(const void* data, std::size_t bytes);

// Room for n values in v, advised as a whole when it is a new block. Only then: callers reserve
// the room they already have before every batch, and one insert may be of a single row.
template <class T>
void reserveAdvised(std::vector<T>& v, std::size_t n) {
    if (n <= v.capacity()) return;
    v.reserve(n);
    adviseHugePages(v.data(), v.capacity() * sizeof(T));
}

}  // namespace mervane
