// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/push_button.h"

#include <QKeyEvent>

namespace zv::ui {

PushButton::PushButton(const QString& caption, QWidget* parent) : QPushButton(caption, parent)
{
    // A focused button takes Enter itself, as push buttons do on a desktop.
    setAutoDefault(true);
}

void PushButton::keyPressEvent(QKeyEvent* event)
{
    switch (event->key()) {
    case Qt::Key_PageUp: Q_EMIT manualStepRequested(ManualStep::Up); return;
    case Qt::Key_PageDown: Q_EMIT manualStepRequested(ManualStep::Down); return;
    default: QPushButton::keyPressEvent(event);
    }
}

}  // namespace zv::ui
