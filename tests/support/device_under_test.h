// SPDX-License-Identifier: GPL-3.0-or-later
// A device under test of known response on the private PipeWire the test
// runs against (the one PULSE_SERVER names, started by
// scripts/pipewire-server.sh): added by the script's `dut` when made and
// removed by its `undut` when destroyed. What is played to sink() passes the
// chain and is recorded at monitor(); biquad_model.h gives its response.
#pragma once

#include "biquad_model.h"

#include <cstdlib>
#include <string>
#include <utility>

namespace zv::test {

// The folder of the server PULSE_SERVER names (unix:DIR/native), or "".
inline std::string pipeWireServerDir()
{
    const char* server = std::getenv("PULSE_SERVER");
    const std::string address = server != nullptr ? server : "";
    if (address.starts_with("unix:") && address.ends_with("/native"))
        return address.substr(5, address.size() - 5 - 7);
    return "";
}

class DeviceUnderTest {
public:
    // `script`: the path of pipewire-server.sh; `name`: letters, digits and
    // underscores, starting with a letter, and no sink the server has yet.
    DeviceUnderTest(std::string script, std::string name, const DeviceChain& chain)
        : m_script(std::move(script)), m_name(std::move(name))
    {
        m_started = run("dut '" + pipeWireServerDir() + "' " + m_name + " '" + chain.text() + "'");
    }
    ~DeviceUnderTest()
    {
        if (m_started)
            run("undut '" + pipeWireServerDir() + "' " + m_name);
    }
    DeviceUnderTest(const DeviceUnderTest&) = delete;
    DeviceUnderTest& operator=(const DeviceUnderTest&) = delete;

    // Whether the device is there (the script says why not on standard
    // error).
    bool started() const { return m_started; }
    // The output to play to, and the input that records what the chain made
    // of it.
    const std::string& sink() const { return m_name; }
    std::string monitor() const { return m_name + "_out.monitor"; }

private:
    bool run(const std::string& arguments) const
    {
        return std::system(("bash '" + m_script + "' " + arguments).c_str()) == 0;
    }

    std::string m_script;
    std::string m_name;
    bool m_started = false;
};

}  // namespace zv::test
