// SPDX-License-Identifier: GPL-3.0-or-later
#include "heap_watch.h"

#include <algorithm>
#include <cstdlib>
#include <new>

namespace {

thread_local bool t_watched = false;
thread_local zv::test::HeapTaken t_taken;

}  // namespace

void* operator new(size_t size)
{
    // Counting comes before the size check, so a refused request still shows in bytes and largest.
    if (t_watched) {
        t_taken.bytes += size;
        t_taken.largest = std::max(t_taken.largest, size);
        if (size > zv::test::HeapWatch::kRefusedBytes)
            throw std::bad_alloc();
    }
    // malloc(0) may return null, which would look like exhausted memory, so an empty request takes
    // one byte.
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace zv::test {

HeapWatch::HeapWatch()
{
    // The counters belong to the thread, not the object, so starting a watch clears earlier
    // figures.
    t_taken = {};
    t_watched = true;
}

HeapWatch::~HeapWatch() { t_watched = false; }

HeapTaken HeapWatch::taken() const { return t_taken; }

}  // namespace zv::test
