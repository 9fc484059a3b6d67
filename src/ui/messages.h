// SPDX-License-Identifier: GPL-3.0-or-later
// The program's message boxes.
//
// Plain messages: captioned with the application title, one OK button, no
// icon. Warnings: the warning icon, one OK button. A carriage return in a
// text breaks the line. Tests may take the messages instead of showing them.
#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace zv::ui {

inline const QString kApplicationTitle = QStringLiteral("Zarvotone");

enum class MessageKind { Plain, Warning };

struct Message {
    MessageKind kind;
    QString caption;
    QString text;  // as given, carriage returns included
};

// Shows a plain message box, or hands it to the sink if one is set.
void showPlainMessage(QWidget* parent, const QString& text);
// A warning with its own caption ("Warning" when empty).
void showWarningMessage(QWidget* parent, const QString& text, const QString& caption = {});

// While set, messages go here instead of to the screen.
void setMessageSink(std::function<void(const Message&)> sink);

// Text as a message box shows it: "\r\n" and "\r" become line breaks.
QString displayText(const QString& text);

}  // namespace zv::ui
