// SPDX-License-Identifier: GPL-3.0-or-later
// Writing rendered batches into a file on a thread of its own, so that a
// save renders its next batch while the last ones go to the disk.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace zv {

namespace riff {
class File;
}

// A queue of batches for a thread that writes them into the file in the
// order given. write() hands a batch over and returns at once while fewer
// than `depth` are waiting; once `depth` are, it waits until no more than
// half of them are. So a caller that fills `depth` buffers in turn never
// touches one still being written, and the two threads wake each other
// seldom. Nothing else may use the file until finish() (or the destructor)
// has returned.
class BackgroundWriter {
public:
    BackgroundWriter(riff::File* file, size_t depth);
    // Waits for every batch handed over, then ends the thread.
    ~BackgroundWriter();
    BackgroundWriter(const BackgroundWriter&) = delete;
    BackgroundWriter& operator=(const BackgroundWriter&) = delete;

    // False, and nothing handed over, once an earlier batch came short.
    bool write(const uint8_t* bytes, int32_t count);
    // Waits for every batch handed over; false when any came short.
    bool finish();

private:
    struct Batch {
        const uint8_t* bytes;
        int32_t count;
    };
    void run();

    riff::File* m_file;
    const size_t m_depth;
    std::mutex m_mutex;
    std::condition_variable m_writerWakes;
    std::condition_variable m_callerWakes;
    std::deque<Batch> m_waiting;  // the front one is being written
    bool m_writerAsleep = false;
    bool m_callerAsleep = false;
    bool m_failed = false;
    bool m_stopping = false;
    std::thread m_thread;  // last: started once everything above is
};

}  // namespace zv
