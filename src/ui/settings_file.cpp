// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/settings_file.h"

#include "ui/messages.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <sys/stat.h>

namespace zv::ui {

namespace {

// Finds the settings file, judges it by its metadata alone and opens it as an INI file.
// openSettings() asks fileState() first: an unusable file yields a warning and no settings, while
// a missing one first lets a usable file at the old place be moved in. A file still missing after
// that is no failure, as QSettings starts empty and creates it when it writes.
enum class FileState { Missing, Usable, Unusable };

// Looked at without opening it: opening a FIFO waits for a writer.
FileState fileState(const QString& path, QString& why)
{
    struct stat st {};
    // stat() follows links, so a link to a regular file counts as that file.
    if (::stat(QFile::encodeName(path).constData(), &st) != 0) {
        if (errno == ENOENT)
            return FileState::Missing;
        why = QString::fromLocal8Bit(std::strerror(errno));
        return FileState::Unusable;
    }
    if (!S_ISREG(st.st_mode)) {
        why = QStringLiteral("not a regular file");
        return FileState::Unusable;
    }
    if (st.st_size > kMaxSettingsBytes) {
        why = QStringLiteral("larger than %1 bytes").arg(kMaxSettingsBytes);
        return FileState::Unusable;
    }
    return FileState::Usable;
}

QString configFolder() { return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation); }

}  // namespace

QString settingsFilePath()
{
    return configFolder() + QLatin1Char('/') + kOrganisationName + QLatin1Char('/') + kApplicationTitle +
           QStringLiteral(".conf");
}

QString oldSettingsFilePath()
{
    return configFolder() + QStringLiteral("/Unknown Organization/") + kApplicationTitle + QStringLiteral(".conf");
}

std::unique_ptr<QSettings> openSettings()
{
    const QString path = settingsFilePath();
    QString why;
    FileState state = fileState(path, why);
    if (state == FileState::Missing) {
        // An old file that is unusable or cannot be moved stays where it is, and the state remains
        // Missing. The new folder is made first, as a rename does not create it.
        const QString old = oldSettingsFilePath();
        QString oldWhy;
        if (fileState(old, oldWhy) == FileState::Usable && QDir().mkpath(QFileInfo(path).absolutePath()) &&
            QFile::rename(old, path)) {
            // The old folder goes too, when nothing else was kept there.
            QDir().rmdir(QFileInfo(old).absolutePath());
            // Judged again at its new place, so that the state describes the file about to be
            // opened.
            state = fileState(path, why);
        }
    }
    if (state == FileState::Unusable) {
        qWarning("zarvotone: not reading nor writing the settings file %s: %s", qPrintable(path), qPrintable(why));
        return nullptr;
    }
    return std::make_unique<QSettings>(path, QSettings::IniFormat);
}

}  // namespace zv::ui
