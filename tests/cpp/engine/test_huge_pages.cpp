// Large buffers are offered 2 MiB pages on Linux, where the kernel gives them on advice only.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>

#include "huge_pages.h"

namespace {

// The kernel's setting for anonymous memory ("always", "madvise" or "never"), or "" without one.
std::string hugePageMode() {
    std::ifstream in("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string line;
    std::getline(in, line);
    const auto open = line.find('['), close = line.find(']');
    if (open == std::string::npos || close == std::string::npos || close < open) return "";
    return line.substr(open + 1, close - open - 1);
}

// Whether the mapping holding `address` may take huge pages, from /proc/self/smaps; -1 unknown.
int eligible(const void* address) {
    std::ifstream smaps("/proc/self/smaps");
    const auto at = static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(address));
    std::string line;
    bool inside = false;
    while (std::getline(smaps, line)) {
        unsigned long long low = 0, high = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx ", &low, &high) == 2) {
            inside = low <= at && at < high;
        } else if (inside && line.rfind("THPeligible:", 0) == 0) {
            return std::stoi(line.substr(12));
        }
    }
    return -1;
}

}  // namespace

// Fresh mappings, so that no earlier advice on recycled memory can stand in for this one; the data
// start 16 bytes in, past where an allocator keeps its header.
TEST(HugePages, AreAskedForTheWholeOfALargeBuffer) {
    if (hugePageMode() != "madvise") GTEST_SKIP() << "this kernel does not give huge pages on advice";
    for (const std::size_t mib : {6, 25}) {
        const std::size_t bytes = mib << 20;
        void* map = mmap(nullptr, bytes + 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        ASSERT_NE(map, MAP_FAILED);
        const char* data = static_cast<const char*>(map) + 16;
        const char* at[] = {data, data + bytes / 2, data + bytes - (std::size_t{5} << 19)};
        const int before = eligible(data);
        const bool advised = mervane::adviseHugePages(data, bytes);
        if (before == -1 || !advised) {
            munmap(map, bytes + 4096);
            GTEST_SKIP() << "this kernel does not say which memory may take huge pages, or refused";
        }
        EXPECT_EQ(before, 0) << mib << " MiB, before the advice";
        for (const char* p : at) EXPECT_EQ(eligible(p), 1) << mib << " MiB, " << (p - data);
        munmap(map, bytes + 4096);
    }
}
