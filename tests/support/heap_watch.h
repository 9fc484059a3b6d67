// SPDX-License-Identifier: GPL-3.0-or-later
// Counting the heap requests of a piece of code. The program that links
// heap_watch.cpp replaces the global operator new and operator delete; they
// pass every request on to malloc and free, and count those of the thread
// that a HeapWatch watches.
#pragma once

#include <cstddef>

namespace zv::test {

struct HeapTaken {
    size_t bytes = 0;    // asked for in all
    size_t largest = 0;  // the largest block asked for
};

// Counts this thread's requests for the object's life. A request over
// kRefusedBytes is refused with std::bad_alloc meanwhile: a runaway
// allocation then fails the test instead of taking the machine's memory.
class HeapWatch {
public:
    static constexpr size_t kRefusedBytes = size_t{256} << 20;

    HeapWatch();
    ~HeapWatch();
    HeapWatch(const HeapWatch&) = delete;
    HeapWatch& operator=(const HeapWatch&) = delete;

    HeapTaken taken() const;
};

}  // namespace zv::test
