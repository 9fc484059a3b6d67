// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/messages.h"

#include "base/line_breaks.h"

#include <QMessageBox>

namespace zv::ui {

namespace {

// Shows plain messages and warnings through one modal box, or hands them to a sink while one is
// set. Both public functions go through showMessageBox, which looks at messageSink() first;
// setMessageSink assigns through the same reference. The sink gets the text as given, and only the
// box's text has its line breaks converted.
std::function<void(const Message&)>& messageSink()
{
    static std::function<void(const Message&)> sink;
    return sink;
}

void showMessageBox(QWidget* parent, MessageKind kind, const QString& caption, const QString& text)
{
    if (messageSink()) {
        messageSink()(Message{kind, caption, text});
        return;
    }
    QMessageBox box(kind == MessageKind::Warning ? QMessageBox::Warning : QMessageBox::NoIcon, caption,
                    displayText(text), QMessageBox::Ok, parent);
    // Keeps markup characters in a message from being read as rich text.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

}  // namespace

QString displayText(const QString& text) { return QString::fromStdString(withLineBreaks(text.toStdString())); }

void showPlainMessage(QWidget* parent, const QString& text)
{
    showMessageBox(parent, MessageKind::Plain, kApplicationTitle, text);
}

void showWarningMessage(QWidget* parent, const QString& text, const QString& caption)
{
    showMessageBox(parent, MessageKind::Warning, caption.isEmpty() ? QStringLiteral("Warning") : caption, text);
}

void setMessageSink(std::function<void(const Message&)> sink) { messageSink() = std::move(sink); }

}  // namespace zv::ui
