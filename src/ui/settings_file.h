// SPDX-License-Identifier: GPL-3.0-or-later
// The file where the window remembers the user's choices between runs:
// <config>/Zarvotone/Zarvotone.conf, <config> being $XDG_CONFIG_HOME or else
// ~/.config. Only that file is read (no system-wide fallbacks), and only
// when it is a regular file of a sensible size: a FIFO there would hold up
// the start for ever, a file of millions of keys would fill the memory.
#pragma once

#include <QSettings>
#include <QString>

#include <cstdint>
#include <memory>

namespace zv::ui {

inline const QString kOrganisationName = QStringLiteral("Zarvotone");

// Our own settings hold a few short keys; a file larger than this was not
// written by us.
constexpr int64_t kMaxSettingsBytes = 64 * 1024;

// Where the settings are kept.
QString settingsFilePath();

// Where versions that named no organisation kept them.
QString oldSettingsFilePath();

// The settings, or none when the file is there but is not a regular file of
// at most kMaxSettingsBytes (nor a link to one): the window then starts with
// its defaults and writes nothing there. A file an older version left at
// oldSettingsFilePath() is moved here first, once, when there is none yet.
std::unique_ptr<QSettings> openSettings();

}  // namespace zv::ui
