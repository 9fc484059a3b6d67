// SPDX-License-Identifier: GPL-3.0-or-later
// The real device's connection to the sound server: the client library's
// threaded main loop and its lock, the connection itself, the questions
// about the server's outputs, and whether the server has gone silent.
//
// Every call but the constructor and stop() is made with the loop lock held
// (a Lock); each wait releases it meanwhile, and none outlasts its limit.
#pragma once

#include "audio/output_device.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

struct pa_threaded_mainloop;
struct pa_context;
struct pa_time_event;
struct pa_mainloop_api;
struct timeval;

namespace zv::audio {

class PulseConnection {
public:
    static constexpr const char* kNoAnswer = "the sound server does not answer.";

    struct Limits {
        std::chrono::milliseconds answer;  // an answer to a question
        std::chrono::milliseconds silent;  // an answer from a server that fell silent
    };
    // What the connection tells its device, on the library's thread with
    // the lock held: the server went away (with the text to say), or
    // removed the output of this index.
    struct Listener {
        std::function<void(std::string)> serverGone;
        std::function<void(uint32_t)> outputRemoved;
    };

    // Starts the loop (named `zv-sound`); `server` empty: the library's
    // default.
    PulseConnection(std::string server, Limits limits, Listener listener);
    ~PulseConnection();
    PulseConnection(const PulseConnection&) = delete;
    PulseConnection& operator=(const PulseConnection&) = delete;

    // Whether the loop started; nothing else may be called when it did not.
    bool started() const { return m_loop != nullptr; }
    // Stops the loop: no callback runs after this.
    void stop();

    class Lock {
    public:
        explicit Lock(const PulseConnection& connection);
        ~Lock();
        Lock(const Lock&) = delete;
        Lock& operator=(const Lock&) = delete;

    private:
        pa_threaded_mainloop* m_loop;
    };

    pa_threaded_mainloop* loop() const { return m_loop; }
    pa_context* context() const { return m_context; }
    bool ready() const;
    // Whether the connection is still good (ready, or on its way).
    bool good() const;

    // Connects unless connected; false with `reason` set.
    bool connect(std::string& reason);
    void disconnect();
    // Waits (the lock released meanwhile) until `done` or `limit`; false
    // when the limit passed.
    bool wait(const std::function<bool()>& done, std::chrono::milliseconds limit);
    // Wakes whoever waits.
    void signal();

    // A timer on the library's thread, `delay` from now; and its end.
    pa_time_event* startTimer(std::chrono::microseconds delay,
                              void (*callback)(pa_mainloop_api*, pa_time_event*, const timeval*, void*), void* data);
    void restartTimer(pa_time_event* timer, std::chrono::microseconds delay);
    void freeTimer(pa_time_event*& timer);
    // Whether the caller runs on the library's thread.
    bool inLoopThread() const;

    // The server has stopped answering: opens fail at once until it answers
    // a question asked now.
    void markSilent();
    // Whether it may play: not silent, or it answers within the limit.
    bool answersAfterSilence();

    // The server's outputs, the default first; or the reason there are none.
    OutputList listOutputs();
    // The rate and sample format of the output of this name, or of the
    // default output when none is named or there is none of that name,
    // connecting first when need be; nothing when there is no output, the
    // server does not answer in time, or the output runs at a rate not among
    // kFrameRates.
    std::optional<StreamFormat> outputFormat(const std::string& name);
    // Whether the server has an output of this name; nothing when it does
    // not answer in time.
    std::optional<bool> hasOutput(const std::string& name);

    // What the library says went wrong, after `what`.
    std::string errorText(const char* what) const;

    // The library's callbacks; public for their C trampolines only.
    void contextStateChanged();
    void waitExpired();
    void serverAnswered() { m_serverSilent = false; }
    void sinkRemoved(uint32_t index);

private:
    // The sinks of that name (one, or none when there is no such sink) as
    // the server answers within the limit; nothing when it cannot be asked
    // or does not answer (then *unanswered, when given, is set).
    std::optional<std::vector<Output>> askForSink(const std::string& name, bool* unanswered);

    const std::string m_server;
    const Limits m_limits;
    const Listener m_listener;
    pa_threaded_mainloop* m_loop = nullptr;
    pa_context* m_context = nullptr;
    pa_time_event* m_waitTimer = nullptr;
    bool m_waitExpired = false;
    bool m_serverSilent = false;
    bool m_connectUnanswered = false;  // the last connection timed out
};

}  // namespace zv::audio
