// SPDX-License-Identifier: GPL-3.0-or-later
#include "engine/background_writer.h"

#include "riff/riff.h"

namespace zv {

BackgroundWriter::BackgroundWriter(riff::File* file) : m_file(file), m_thread([this] { run(); }) {}

BackgroundWriter::~BackgroundWriter()
{
    {
        std::unique_lock lock(m_mutex);
        waitIdle(lock);
        m_stopping = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

bool BackgroundWriter::write(const uint8_t* bytes, int32_t count)
{
    {
        std::unique_lock lock(m_mutex);
        waitIdle(lock);
        if (m_failed)
            return false;
        m_bytes = bytes;
        m_count = count;
    }
    m_changed.notify_all();
    return true;
}

bool BackgroundWriter::finish()
{
    std::unique_lock lock(m_mutex);
    waitIdle(lock);
    return !m_failed;
}

void BackgroundWriter::waitIdle(std::unique_lock<std::mutex>& lock)
{
    m_changed.wait(lock, [this] { return m_bytes == nullptr; });
}

void BackgroundWriter::run()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        m_changed.wait(lock, [this] { return m_bytes != nullptr || m_stopping; });
        if (m_bytes == nullptr)
            return;
        const uint8_t* bytes = m_bytes;
        const int32_t count = m_count;
        lock.unlock();
        const bool whole = riff::write(m_file, bytes, count) == count;
        lock.lock();
        m_failed = m_failed || !whole;
        m_bytes = nullptr;
        m_changed.notify_all();
    }
}

}  // namespace zv
