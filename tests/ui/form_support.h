// A main window over the scripted device, with its messages recorded, for
// the window tests.
#pragma once

#include "main_form.h"
#include "messages.h"
#include "scripted_device.h"

#include <QApplication>
#include <QTest>

#include <memory>
#include <vector>

namespace zv::test {

class FormFixture {
public:
    FormFixture()
    {
        ui::SetMessageSink([this](const ui::Message& m) { messages.push_back(m); });
        form = std::make_unique<ui::TForm1>([this](audio::EventQueue& queue) {
            auto device = std::make_unique<audio::ScriptedDevice>(queue);
            dev = device.get();
            return device;
        });
    }
    ~FormFixture()
    {
        form.reset();
        ui::SetMessageSink({});
    }
    FormFixture(const FormFixture&) = delete;
    FormFixture& operator=(const FormFixture&) = delete;

    Generator& gen() { return form->generator(); }

    // Shows the window and waits until it has the focus.
    bool Show()
    {
        form->show();
        form->activateWindow();
        return QTest::qWaitForWindowActive(form.get());
    }

    // Hands the device's pending events to the window.
    static void Pump() { QCoreApplication::processEvents(); }

    void Start()
    {
        QTest::mouseClick(form->btnStart, Qt::LeftButton);
        Pump();
    }

    // The oldest queued block comes back.
    void Complete()
    {
        dev->CompleteNext();
        Pump();
    }

    std::unique_ptr<ui::TForm1> form;
    audio::ScriptedDevice* dev = nullptr;
    std::vector<ui::Message> messages;
};

// Clicks item `index` of a radio group as a user would, on its round box.
inline void Choose(ui::RadioGroup* group, int index)
{
    QAbstractButton* b = group->Button(index);
    QTest::mouseClick(b, Qt::LeftButton, {}, QPoint(7, b->height() / 2));
    QCoreApplication::processEvents();
}

// Toggles a check box with the space bar, as a user would.
inline void Toggle(QWidget* box)
{
    QTest::keyClick(box, Qt::Key_Space);
    QCoreApplication::processEvents();
}

} // namespace zv::test
