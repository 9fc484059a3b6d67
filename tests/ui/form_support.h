// A main window over the scripted device, with its messages recorded, for
// the window tests.
#pragma once

#include "main_form.h"
#include "messages.h"
#include "scripted_device.h"

#include <QAction>
#include <QApplication>
#include <QTest>
#include <QTimer>

#include <deque>
#include <functional>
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
    PlaybackController& playback() { return form->playback(); }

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
        dev->completeNext();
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

// Chooses the window's menu item captioned `caption` (its menus' items are
// the window's actions); false when there is none.
inline bool ChooseMenuItem(QWidget* window, const QString& caption)
{
    for (QAction* action : window->findChildren<QAction*>()) {
        if (action->text() == caption) {
            action->trigger();
            return true;
        }
    }
    return false;
}

// Save As Wave... from the File menu.
inline bool ChooseSaveAs(FormFixture& f) { return ChooseMenuItem(f.form.get(), QStringLiteral("Save &As Wave...")); }

// Toggles a check box with the space bar, as a user would.
inline void Toggle(QWidget* box)
{
    QTest::keyClick(box, Qt::Key_Space);
    QCoreApplication::processEvents();
}

// Answers the modal dialogs that appear, in order: each answer gets the
// active modal widget and says whether it dealt with it.
class DialogAnswers : public QObject {
public:
    using Answer = std::function<bool(QWidget*)>;

    explicit DialogAnswers(std::deque<Answer> answers) : m_answers(std::move(answers))
    {
        connect(&m_timer, &QTimer::timeout, this, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (modal && !m_answers.empty() && modal != m_last && m_answers.front()(modal)) {
                m_last = modal;
                m_answers.pop_front();
            }
            if (!modal)
                m_last = nullptr;
        });
        m_timer.start(5);
    }

    bool AllUsed() const { return m_answers.empty(); }

private:
    std::deque<Answer> m_answers;
    QTimer m_timer;
    QWidget* m_last = nullptr;
};

} // namespace zv::test
