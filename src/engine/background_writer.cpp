// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/background_writer.h"

#include "riff/riff.h"

namespace zv {

// Passes a caller's batches to one writer thread through a queue under a mutex: write() appends at
// the back, and run() writes the front one with the lock released. Each side sets a flag before it
// sleeps, so the other notifies only when someone waits. Only the pointer is queued, so the bytes
// must stay unchanged until their batch has left the queue.
BackgroundWriter::BackgroundWriter(riff::File* file, size_t depth)
    : m_file(file), m_depth(depth < 2 ? 2 : depth), m_thread([this] { run(); })
{
}

BackgroundWriter::~BackgroundWriter()
{
    finish();
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
    }
    m_writerWakes.notify_one();
    m_thread.join();
}

bool BackgroundWriter::write(const uint8_t* bytes, int32_t count)
{
    std::unique_lock lock(m_mutex);
    if (m_failed)
        return false;
    m_waiting.push_back({bytes, count});
    if (m_writerAsleep)
        m_writerWakes.notify_one();
    if (m_waiting.size() >= m_depth) {
        m_callerAsleep = true;
        // With a depth of 8 the caller sleeps at 8 waiting batches and goes on at 4.
        m_callerWakes.wait(lock, [this] { return m_waiting.size() <= m_depth / 2; });
        m_callerAsleep = false;
    }
    return !m_failed;
}

bool BackgroundWriter::finish()
{
    std::unique_lock lock(m_mutex);
    m_callerAsleep = true;
    m_callerWakes.wait(lock, [this] { return m_waiting.empty(); });
    m_callerAsleep = false;
    return !m_failed;
}

void BackgroundWriter::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_waiting.empty()) {
            if (m_stopping)
                return;
            m_writerAsleep = true;
            m_writerWakes.wait(lock, [this] { return !m_waiting.empty() || m_stopping; });
            m_writerAsleep = false;
            continue;
        }
        const Batch batch = m_waiting.front();
        lock.unlock();
        // After a batch came short the rest are dropped unwritten.
        const bool whole = m_failed || riff::write(m_file, batch.bytes, batch.count) == batch.count;
        lock.lock();
        m_failed = m_failed || !whole;
        // Popped only after the write, so an empty queue means no batch is still in progress,
        // which finish() relies on.
        m_waiting.pop_front();
        if (m_callerAsleep && m_waiting.size() <= m_depth / 2)
            m_callerWakes.notify_one();
    }
}

}  // namespace zv
