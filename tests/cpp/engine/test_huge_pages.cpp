// Large buffers are offered 2 MiB pages on Linux, where the kernel gives them on advice only.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "huge_pages.h"
#include "mervane/WeightedCoreset.h"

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

// The bytes of every mapping that may take huge pages, from /proc/self/smaps; -1 unknown.
long long eligibleBytes() {
    std::ifstream smaps("/proc/self/smaps");
    std::string line;
    long long total = -1, size = 0;
    while (std::getline(smaps, line)) {
        unsigned long long low = 0, high = 0;
        if (std::sscanf(line.c_str(), "%llx-%llx ", &low, &high) == 2) {
            size = static_cast<long long>(high - low);
        } else if (line.rfind("THPeligible:", 0) == 0) {
            total = std::max(total, 0LL) + (std::stoi(line.substr(12)) == 1 ? size : 0);
        }
    }
    return total;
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

// A coreset's first insert makes room for its buffer, here 5000 rows of 1000 doubles (40 MB, more
// than the allocator ever serves from memory it has had before, so a fresh mapping): all of it is
// then eligible, but for the pages at its two ends that it shares with other data.
TEST(HugePages, AreAskedForTheWholeOfTheEnginesBuffer) {
    if (hugePageMode() != "madvise") GTEST_SKIP() << "this kernel does not give huge pages on advice";
    const std::size_t capacity = 1000, factor = 5, d = 1000, bytes = capacity * factor * d * sizeof(double);
    const std::vector<double> rows(10 * d, 1.0);
    mervane::WeightedCoreset coreset(capacity, 4, factor, 1);
    const long long before = eligibleBytes();
    coreset.insert(rows.data(), 10, d);
    const long long after = eligibleBytes();
    if (before == -1) GTEST_SKIP() << "this kernel does not say which memory may take huge pages";
    EXPECT_GE(after - before, static_cast<long long>(bytes) - 2 * 4096);
}
