// SPDX-License-Identifier: GPL-3.0-or-later
// The entry point of the output module: the sound server's device.
#include "audio/output_module.h"
#include "audio/pulse_device.h"

extern "C" __attribute__((visibility("default"))) zv::audio::OutputDevice*
zv_make_output_device(zv::audio::EventQueue* queue)
{
    return new zv::audio::PulseDevice(*queue);
}
