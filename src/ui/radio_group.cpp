#include "radio_group.h"

#include <QButtonGroup>
#include <QRadioButton>

namespace zv::ui {

RadioGroup::RadioGroup(const QString& title, const QStringList& items, QWidget* parent)
    : QGroupBox(title, parent), m_group(new QButtonGroup(this))
{
    for (int i = 0; i < items.size(); ++i) {
        auto* radio = new QRadioButton(items[i], this);
        m_group->addButton(radio, i);
        m_buttons.push_back(radio);
    }
    // A user's choice: only a change of selection counts.
    connect(m_group, &QButtonGroup::idToggled, this, [this](int id, bool checked) {
        if (checked && id != m_index) {
            m_index = id;
            emit selectionChanged();
        }
    });
    arrangeButtons();
}

void RadioGroup::setCurrentIndex(int index)
{
    if (index < -1 || index >= count())
        index = -1;
    if (index == m_index)
        return;
    m_index = index;
    checkSilently(index);
    emit selectionChanged();
}

int RadioGroup::addItem(const QString& text)
{
    auto* radio = new QRadioButton(text, this);
    if (!m_buttons.empty())
        radio->setStyle(m_buttons.front()->style());  // the window's indicator style
    m_group->addButton(radio, count());
    m_buttons.push_back(radio);
    arrangeButtons();
    radio->show();
    return count() - 1;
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
        m_group->setExclusive(true);
    } else {
        m_buttons[static_cast<size_t>(index)]->setChecked(true);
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
    const int rowHeight = std::max(1, (inside.height() - 2) / n);
    const int top = inside.top() + (inside.height() - rowHeight * n) / 2;
    for (int i = 0; i < n; ++i)
        m_buttons[static_cast<size_t>(i)]->setGeometry(8, top + i * rowHeight, width() - 10, rowHeight);
}

} // namespace zv::ui
