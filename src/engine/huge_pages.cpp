#include "huge_pages.h"

#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace mervane {

bool adviseHugePages(const void* data, std::size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::size_t kAtLeast = std::size_t{4} << 20;
    if (data == nullptr || bytes < kAtLeast) return false;
    static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    // madvise takes whole pages. The first page is taken whole, with the allocator's header before
    // the data: advice on the memory beside a block changes only where huge pages may go, and
    // where a block is mapped from a 2 MiB boundary its first 2 MiB then take one too.
    const std::uintptr_t begin = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
    const std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(data) + bytes) & ~(page - 1);
    // Refused where the kernel has no such pages; the buffer then stays as it is.
    return end > begin && madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE) == 0;
#else
    (void)data;
    (void)bytes;
    return false;
#endif
}

}  // namespace mervane
