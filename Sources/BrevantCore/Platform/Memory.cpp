#include "Platform/Memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace brevant {

namespace {

constexpr std::uintptr_t kHugePage = std::uintptr_t{2} << 20;

// The C library gives each thread a heap of its own of at most 64 MiB,
// aligned to its size, and adds another when one is full.
constexpr std::uintptr_t kThreadHeap = std::uintptr_t{64} << 20;

struct MemoryRange {
    std::uintptr_t begin = 0, end = 0;
    bool holds(std::uintptr_t address) const { return address >= begin && address < end; }
};

// The 64 MiB window holding `address` when the whole of it is mapped by
// anonymous private mappings (as a thread's heap and its reserve for growth
// are; neighbouring heaps may share a mapping); empty otherwise.
MemoryRange threadHeapAround(std::uintptr_t address) {
    MemoryRange window{address & ~(kThreadHeap - 1), (address & ~(kThreadHeap - 1)) + kThreadHeap};
    std::FILE* maps = std::fopen("/proc/self/maps", "re");
    if (!maps) return {};
    std::uintptr_t covered = 0;
    bool foreign = false;
    char line[512];
    while (!foreign && std::fgets(line, sizeof line, maps)) {
        unsigned long begin = 0, end = 0, offset = 0, inode = 0;
        char permissions[8] = {};
        char device[16] = {};
        int consumed = 0;
        if (std::sscanf(line, "%lx-%lx %7s %lx %15s %lu %n", &begin, &end, permissions, &offset, device,
                        &inode, &consumed) < 6)
            continue;
        if (end <= window.begin || begin >= window.end) continue;
        const char* name = line + consumed;
        bool anonymous = inode == 0 && permissions[3] == 'p' && (*name == '\n' || *name == '\0');
        if (!anonymous) foreign = true;
        covered += std::min<std::uintptr_t>(end, window.end) - std::max<std::uintptr_t>(begin, window.begin);
    }
    std::fclose(maps);
    if (foreign || covered != kThreadHeap) return {};
    return window;
}

} // namespace

void adviseHugePages(void* data, std::size_t size) {
    auto begin = (reinterpret_cast<std::uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
    auto end = (reinterpret_cast<std::uintptr_t>(data) + size) & ~(kHugePage - 1);
    if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void adviseHugePagesForHeapOf(const void* allocated) {
    thread_local MemoryRange advised;
    auto address = reinterpret_cast<std::uintptr_t>(allocated);
    if (advised.holds(address)) return;
    MemoryRange heap = threadHeapAround(address);
    if (heap.end == 0) return;
    advised = heap;
    if (::madvise(reinterpret_cast<void*>(heap.begin), heap.end - heap.begin, MADV_HUGEPAGE) != 0) return;
    // A thread's heap is made usable a few pages at a time as it grows, and a
    // huge page can only back a range that is usable as a whole. Blocks taken
    // up to the end of the heap and given back at once leave all of it
    // usable, with nothing touched but the blocks' headers.
    constexpr std::size_t kBlock = 96 * 1024;
    std::vector<void*> blocks;
    blocks.reserve(kThreadHeap / kBlock + 1);
    while (blocks.size() < blocks.capacity()) {
        // Stopping a little short of the end keeps the blocks from opening a
        // new heap, so given back they join the free top of this one.
        if (!blocks.empty() && reinterpret_cast<std::uintptr_t>(blocks.back()) + 3 * kBlock > heap.end) break;
        void* block = std::malloc(kBlock);
        if (!block) break;
        blocks.push_back(block);
        if (!heap.holds(reinterpret_cast<std::uintptr_t>(block))) break;
    }
    for (void* block : blocks)
        std::free(block);
}

void giveBackFreedMemory() {
    static std::atomic<bool> running{false};
    if (running.exchange(true)) return;
    ::malloc_trim(0);
    running.store(false);
}

} // namespace brevant
