// SPDX-License-Identifier: GPL-3.0-or-later
// The file types a save dialog offers: one per fixed rate and sample format,
// so that the type chosen is the saved file's format.
#pragma once

#include "format/pcm_format.h"

#include <QString>
#include <QStringList>

#include <optional>
#include <vector>

namespace zv::ui {

// Every fixed format, 44100 Hz 16-bit first: the save dialogs' file types
// and the Output menu's fixed choices.
std::vector<StreamFormat> fixedFormats();
// "Wave files, 48000 Hz 24-bit (*.wav)"
QString waveFileType(StreamFormat format);
// Every format's file type, in the order of fixedFormats.
QStringList waveFileTypes();
// The format a file type names, or nothing.
std::optional<StreamFormat> formatOfWaveFileType(const QString& type);

}  // namespace zv::ui
