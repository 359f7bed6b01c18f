#pragma once

// Hints to the kernel about memory that is about to be filled in bulk.
//
// Filling fresh memory costs one page fault per 4 KiB page, and on some
// machines (virtual machines above all) a fault costs several microseconds:
// more than decoding the bytes that go into the page. Backed by huge pages the
// same memory needs one fault per 2 MiB. Both functions only give advice: when
// the kernel has no huge pages to give, or does not take the advice, nothing
// changes but the speed.

#include <cstddef>

namespace brevant {

// Asks for huge pages for the whole 2 MiB pages inside [data, data + size).
void adviseHugePages(void* data, std::size_t size);

// Asks for huge pages for the heap that holds `allocated`, a block this thread
// got from malloc or operator new, when that looks like a heap the C library
// keeps for a thread (not the main heap): the whole 64 MiB aligned window
// around it, including the part reserved for the heap's growth.
// Remembers the last heap advised on this thread and does nothing while
// `allocated` lies in it.
void adviseHugePagesForHeapOf(const void* allocated);

// Gives the free memory of every heap of the C library back to the system
// (the free pages inside them; huge pages that are partly free are split),
// after bulk work freed much of it. Takes a while on large heaps: for worker
// threads. Calls made while one runs return at once.
void giveBackFreedMemory();

} // namespace brevant
