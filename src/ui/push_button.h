// SPDX-License-Identifier: GPL-3.0-or-later
// The Start and Exit buttons: a focused button takes Enter itself, and Page
// Up and Page Down on it ask for a manual step.
#pragma once

#include "engine/signal_choices.h"

#include <QPushButton>

namespace zv::ui {

class PushButton : public QPushButton {
    Q_OBJECT
public:
    PushButton(const QString& caption, QWidget* parent);

Q_SIGNALS:
    // Page Up or Page Down pressed on the button.
    void manualStepRequested(ManualStep step);

protected:
    void keyPressEvent(QKeyEvent* event) override;
};

}  // namespace zv::ui
