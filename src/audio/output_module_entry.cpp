// SPDX-License-Identifier: GPL-3.0-or-later
// The entry points of the output module: the sound server's output and
// input devices.
#include "audio/output_module.h"
#include "audio/pulse_device.h"
#include "audio/pulse_input.h"

extern "C" __attribute__((visibility("default"))) zv::audio::OutputDevice*
zv_make_output_device(zv::audio::EventQueue* queue)
{
    return new zv::audio::PulseDevice(*queue);
}

extern "C" __attribute__((visibility("default"))) zv::audio::InputDevice*
zv_make_input_device(zv::audio::InputQueue* queue)
{
    return new zv::audio::PulseInput(*queue);
}
