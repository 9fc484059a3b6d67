/*
 * Adapts Qt's group box, slider, label and timer so that their signals tell a user's action from a
 * call in code. RadioGroup keeps the selection in its own index, which both the button group's
 * signal and SetItemIndex compare against before Click is emitted. TrackBar raises a flag around
 * changes made from code, and its value handler stays silent while the flag is up. Label resizes
 * itself on a new caption, and Timer starts only when idle.
 */
#include "controls.h"

#include "messages.h"

#include <QButtonGroup>
#include <QRadioButton>

namespace zv::ui {

RadioGroup::RadioGroup(const QString& title, const QStringList& items, QWidget* parent)
    : QGroupBox(title, parent), m_group(new QButtonGroup(this))
{
    for (int i = 0; i < items.size(); ++i) {
        auto* button = new QRadioButton(items[i], this);
        m_group->addButton(button, i);
        m_buttons.push_back(button);
    }
    // A user's choice: only a change of selection counts.
    connect(m_group, &QButtonGroup::idToggled, this, [this](int id, bool checked) {
        // Moving the selection toggles two buttons, one off and one on; ignoring the first gives
        // one Click. The index is stored before the signal so that handlers read the new one.
        if (checked && id != m_index) {
            m_index = id;
            emit Click();
        }
    });
    ArrangeButtons();
}

void RadioGroup::SetItemIndex(int index)
{
    // With three items, 3 or -2 becomes -1 and clears the selection; if nothing was selected, the
    // next test then returns without a Click.
    if (index < -1 || index >= Count())
        index = -1;
    if (index == m_index)
        return;
    m_index = index;
    Check(index);
    emit Click();
}

int RadioGroup::AddItem(const QString& text)
{
    auto* button = new QRadioButton(text, this);
    if (!m_buttons.empty())
        button->setStyle(m_buttons.front()->style());  // the window's classic spacing
    // Count() is read before the button joins m_buttons, so its id equals its position there. A
    // fourth button gets id 3, which is also returned.
    m_group->addButton(button, Count());
    m_buttons.push_back(button);
    ArrangeButtons();
    // A child created after its parent was shown stays hidden until it is shown itself.
    button->show();
    return Count() - 1;
}

QString RadioGroup::ItemText(int index) const
{
    if (index < 0 || index >= Count())
        return {};
    return m_buttons[static_cast<size_t>(index)]->text();
}

void RadioGroup::Check(int index)
{
    // Blocking the group keeps idToggled from arriving, so the caller decides alone whether Click
    // is emitted.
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
    ArrangeButtons();
}

// The items share the height inside the frame evenly, one per row,
// indented 8 pixels, as wide as the group less 10.
void RadioGroup::ArrangeButtons()
{
    if (m_buttons.empty())
        return;
    const QRect inside = contentsRect();
    const int n = Count();
    // With an inside height of 101 and 3 items, rows are (101 - 2) / 3 = 33 high, and the 2 pixels
    // left over put the first row 1 pixel down. The lower bound of 1 holds for a group too small
    // for its items.
    const int rowHeight = std::max(1, (inside.height() - 2) / n);
    const int top = inside.top() + (inside.height() - rowHeight * n) / 2;
    for (int i = 0; i < n; ++i)
        m_buttons[static_cast<size_t>(i)]->setGeometry(8, top + i * rowHeight, width() - 10, rowHeight);
}

TrackBar::TrackBar(QWidget* parent) : QSlider(Qt::Vertical, parent)
{
    // A vertical QSlider has its minimum at the bottom. The first call turns the picture over, the
    // second the keys and wheel to match.
    setInvertedAppearance(true);
    setInvertedControls(true);
    setRange(0, 10);
    setSingleStep(1);
    setPageStep(2);
    setValue(0);
    connect(this, &QSlider::valueChanged, this, [this] {
        if (!m_fromCode)
            emit Change();
    });
}

void TrackBar::SetPosition(int position)
{
    // setValue emits valueChanged before it returns, so the flag needs to stand just for the
    // length of the call.
    m_fromCode = true;
    setValue(position);
    m_fromCode = false;
}

void TrackBar::SetMin(int minimum)
{
    // Raising the minimum can move the position: from 3, a minimum of 5 takes it to 5 and emits
    // valueChanged, which must not count as a user's move.
    m_fromCode = true;
    setMinimum(minimum);
    m_fromCode = false;
}

void TrackBar::SetMax(int maximum)
{
    m_fromCode = true;
    setMaximum(maximum);
    m_fromCode = false;
}

Label::Label(const QString& caption, QWidget* parent, bool autoSize, Qt::Alignment alignment)
    : QLabel(parent), m_autoSize(autoSize)
{
    // The alignment has to be set before SetCaption, which reads it to choose the edge that stays
    // put.
    setAlignment(alignment);
    setTextFormat(Qt::PlainText);
    SetCaption(caption);
}

void Label::SetCaption(const QString& caption)
{
    m_caption = caption;
    setText(DisplayText(caption));
    if (!m_autoSize)
        return;
    const QSize size = sizeHint();
    // The right edge is taken before the size changes. A label at x 100, 50 wide, ends at 150; a
    // text 80 wide moves x to 70.
    const int right = x() + width();
    if (alignment() & Qt::AlignRight)
        setGeometry(right - size.width(), y(), size.width(), size.height());
    else
        resize(size);
}

Timer::Timer(QObject* parent, int intervalMs) : QTimer(parent) { setInterval(intervalMs); }

void Timer::SetEnabled(bool enabled)
{
    if (!enabled)
        stop();
    else if (!isActive())
        start();
}

} // namespace zv::ui
