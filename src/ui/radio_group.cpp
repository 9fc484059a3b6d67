// SPDX-License-Identifier: GPL-3.0-or-later
#include "ui/radio_group.h"

#include <QButtonGroup>
#include <QRadioButton>

#include <algorithm>

namespace zv::ui {

// Keeps the buttons, their values and m_index in step: one index serves both vectors and is also
// the button's id in the group. A user's choice arrives through idToggled, a choice from code
// through setCurrentIndex, which checks the button with the group's signals blocked, so either way
// selectionChanged() goes out once. Items are only added at the end, which keeps earlier indexes
// valid.
RadioGroup::RadioGroup(const QString& title, QWidget* parent)
    : QGroupBox(title, parent), m_group(new QButtonGroup(this))
{
    // A user's choice: only a change of selection counts.
    connect(m_group, &QButtonGroup::idToggled, this, [this](int id, bool checked) {
        // Going from item 0 to item 2 toggles both buttons; the one going off is skipped and only
        // 2 is reported.
        if (checked && id != m_index) {
            m_index = id;
            placeTabStop();
            Q_EMIT selectionChanged();
        }
    });
}

QRadioButton* RadioGroup::addButton(const QString& text, int value)
{
    auto* radio = new QRadioButton(text, this);
    if (!m_buttons.empty())
        radio->setStyle(m_buttons.front()->style());  // the window's indicator style
    // count() is read before the button is stored, so the id equals the index it is about to get.
    m_group->addButton(radio, count());
    m_buttons.push_back(radio);
    m_values.push_back(value);
    return radio;
}

void RadioGroup::setItems(const std::vector<Item>& items)
{
    for (const Item& item : items)
        addButton(item.text, item.value);
    arrangeButtons();
    placeTabStop();
}

int RadioGroup::addItem(const QString& text, int value)
{
    QRadioButton* radio = addButton(text, value);
    arrangeButtons();
    placeTabStop();
    // A child made after its parent is on screen stays hidden until shown.
    radio->show();
    return count() - 1;
}

void RadioGroup::setCurrentIndex(int index)
{
    if (index < -1 || index >= count())
        index = -1;
    if (index == m_index)
        return;
    // Set first, so that placeTabStop and the signal's receivers see the new choice.
    m_index = index;
    checkSilently(index);
    Q_EMIT selectionChanged();
}

std::optional<int> RadioGroup::currentValue() const
{
    if (m_index < 0)
        return std::nullopt;
    return m_values[static_cast<size_t>(m_index)];
}

void RadioGroup::setCurrentValue(int value)
{
    const auto it = std::find(m_values.begin(), m_values.end(), value);
    setCurrentIndex(it == m_values.end() ? -1 : static_cast<int>(it - m_values.begin()));
}

QString RadioGroup::itemText(int index) const
{
    if (index < 0 || index >= count())
        return {};
    return m_buttons[static_cast<size_t>(index)]->text();
}

void RadioGroup::checkSilently(int index)
{
    const QSignalBlocker blocker(m_group);
    if (index < 0) {
        // An exclusive group cannot uncheck its last checked button.
        m_group->setExclusive(false);
        for (auto* b : m_buttons)
            b->setChecked(false);
        // Exclusive again, so that the next choice unchecks the one before.
        m_group->setExclusive(true);
    } else {
        m_buttons[static_cast<size_t>(index)]->setChecked(true);
    }
    placeTabStop();
}

void RadioGroup::placeTabStop()
{
    const size_t stop = m_index < 0 ? 0 : static_cast<size_t>(m_index);
    for (size_t i = 0; i < m_buttons.size(); ++i) {
        QRadioButton* b = m_buttons[i];
        // Changes the Tab bit alone; focus by mouse click stays as it was.
        const int policy = i == stop ? b->focusPolicy() | Qt::TabFocus : b->focusPolicy() & ~Qt::TabFocus;
        b->setFocusPolicy(static_cast<Qt::FocusPolicy>(policy));
    }
}

void RadioGroup::resizeEvent(QResizeEvent* event)
{
    QGroupBox::resizeEvent(event);
    arrangeButtons();
}

// The items share the height inside the frame evenly, one per row,
// indented 8 pixels, as wide as the group less 10.
void RadioGroup::arrangeButtons()
{
    if (m_buttons.empty())
        return;
    const QRect inside = contentsRect();
    const int n = count();
    // With 102 pixels inside and 3 items, each row gets 33 and the first starts 1 pixel down. The
    // lower bound of 1 covers a group that has no height yet.
    const int rowHeight = std::max(1, (inside.height() - 2) / n);
    const int top = inside.top() + (inside.height() - rowHeight * n) / 2;
    for (int i = 0; i < n; ++i)
        m_buttons[static_cast<size_t>(i)]->setGeometry(8, top + i * rowHeight, width() - 10, rowHeight);
}

}  // namespace zv::ui
