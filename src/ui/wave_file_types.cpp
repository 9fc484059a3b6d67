// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/wave_file_types.h"

#include "playback/playback_controller.h"

namespace zv::ui {

// Lists the formats, rate by rate with every sample format under each, and turns them into file
// type texts and back; the text is built only in waveFileType, so both directions agree.
std::vector<StreamFormat> fixedFormats()
{
    std::vector<StreamFormat> formats;
    for (const int32_t rate : kFrameRates)
        for (const SampleFormat sample : kSampleFormats)
            formats.push_back({rate, sample});
    return formats;
}

QString waveFileType(StreamFormat format)
{
    return QStringLiteral("Wave files, %1 (*.wav)").arg(QString::fromStdString(streamFormatText(format)));
}

QStringList waveFileTypes()
{
    QStringList types;
    for (const StreamFormat format : fixedFormats())
        types << waveFileType(format);
    return types;
}

std::optional<StreamFormat> formatOfWaveFileType(const QString& type)
{
    // Compares whole texts, so a type worded in any other way gives nothing.
    for (const StreamFormat format : fixedFormats())
        if (waveFileType(format) == type)
            return format;
    return std::nullopt;
}

}  // namespace zv::ui
