#include "Platform/Memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace brevant {

namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

struct Range {
    std::uintptr_t begin = 0, end = 0;
    // The process's main heap (grown with brk) rather than a mapping of its own.
    bool mainHeap = false;
    bool holds(std::uintptr_t address) const { return address >= begin && address < end; }
};

// The anonymous private mapping holding `address`, extended over the mapping
// that directly follows it when that is anonymous, private and without access
// (a heap's reserve for growth). Empty when `address` is in no such mapping.
Range heapAround(std::uintptr_t address) {
    Range found;
    std::FILE* maps = std::fopen("/proc/self/maps", "re");
    if (!maps) return found;
    char line[512];
    while (std::fgets(line, sizeof line, maps)) {
        unsigned long begin = 0, end = 0, offset = 0, inode = 0;
        char permissions[8] = {};
        char device[16] = {};
        int consumed = 0;
        if (std::sscanf(line, "%lx-%lx %7s %lx %15s %lu %n", &begin, &end, permissions, &offset, device, &inode,
                        &consumed) < 6)
            continue;
        const char* name = line + consumed;
        bool anonymous = inode == 0 && permissions[3] == 'p' && (*name == '\n' || *name == '\0' ||
                                                                  std::strncmp(name, "[heap]", 6) == 0);
        if (found.end != 0) {
            if (anonymous && begin == found.end && std::strncmp(permissions, "---p", 4) == 0) found.end = end;
            break;
        }
        if (anonymous && address >= begin && address < end)
            found = {begin, end, std::strncmp(name, "[heap]", 6) == 0};
    }
    std::fclose(maps);
    return found;
}

} // namespace

void adviseHugePages(void* data, std::size_t size) {
    auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
    auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHugePage - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void adviseHugePagesForHeapOf(const void* allocated) {
    thread_local Range advised;
    auto address = reinterpret_cast<std::uintptr_t>(allocated);
    if (advised.holds(address)) return;
    Range heap = heapAround(address);
    if (heap.end == 0) return;
    advised = heap;
    // Advice for a range holding mappings of other kinds fails as a whole, so
    // it is given for the heap only.
    if (::madvise(reinterpret_cast<void*>(heap.begin), heap.end - heap.begin, MADV_HUGEPAGE) != 0) return;
    if (heap.mainHeap) return;
    // A thread's heap is made usable a few pages at a time as it grows, and a
    // huge page can only back a range that is usable as a whole. Blocks taken
    // up to the end of the heap and given back at once leave all of it
    // usable, with nothing touched but the blocks' headers.
    constexpr std::size_t kBlock = 96 * 1024;
    std::vector<void*> blocks;
    blocks.reserve((heap.end - heap.begin) / kBlock + 1);
    while (blocks.size() < blocks.capacity()) {
        void* block = std::malloc(kBlock);
        if (!block) break;
        blocks.push_back(block);
        if (!heap.holds(reinterpret_cast<std::uintptr_t>(block))) break;
    }
    for (void* block : blocks)
        std::free(block);
}

} // namespace brevant
