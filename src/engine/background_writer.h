// SPDX-License-Identifier: GPL-3.0-or-later
// Writing rendered blocks into a file on a thread of its own, so that a save
// renders its next block while the last one goes to the disk.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace zv {

namespace riff {
class File;
}

// One block at a time is in flight: write() waits for the block before it to
// be written, then hands its own to the thread and returns, so the caller may
// fill another buffer meanwhile, never the one just handed over. The blocks
// reach the file in the order given. Nothing else may use the file until
// finish() (or the destructor) has returned.
class BackgroundWriter {
public:
    explicit BackgroundWriter(riff::File* file);
    // Waits for the block in flight, then ends the thread.
    ~BackgroundWriter();
    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;

    // False, and nothing handed over, once an earlier block came short.
    bool write(const uint8_t* bytes, int32_t count);
    // Waits for the block in flight; false when any block came short.
    bool finish();

private:
    void run();
    // With the lock held: waits until no block is in flight.
    void waitIdle(std::unique_lock<std::mutex>& lock);

    riff::File* m_file;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    const uint8_t* m_bytes = nullptr;  // the block in flight, or null
    int32_t m_count = 0;
    bool m_failed = false;
    bool m_stopping = false;
    std::thread m_thread;  // last: started once everything above is
};

}  // namespace zv
