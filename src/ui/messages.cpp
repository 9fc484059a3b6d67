#include "messages.h"

#include <QMessageBox>

namespace zv::ui {

namespace {

std::function<void(const Message&)>& Sink()
{
    static std::function<void(const Message&)> sink;
    return sink;
}

void Show(QWidget* parent, MessageKind kind, const QString& caption, const QString& text)
{
    if (Sink()) {
        Sink()(Message{kind, caption, text});
        return;
    }
    QMessageBox box(kind == MessageKind::Warning ? QMessageBox::Warning : QMessageBox::NoIcon, caption,
                    DisplayText(text), QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

} // namespace

QString DisplayText(const QString& text)
{
    QString shown = text;
    shown.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    shown.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return shown;
}

void ShowPlainMessage(QWidget* parent, const QString& text)
{
    Show(parent, MessageKind::Plain, kApplicationTitle, text);
}

void ShowWarningMessage(QWidget* parent, const QString& text, const QString& caption)
{
    Show(parent, MessageKind::Warning, caption.isEmpty() ? QStringLiteral("Warning") : caption, text);
}

void SetMessageSink(std::function<void(const Message&)> sink) { Sink() = std::move(sink); }

} // namespace zv::ui
