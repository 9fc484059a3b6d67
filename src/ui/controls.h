// Small controls whose change notifications behave the way the window's
// handlers expect, which is not always Qt's way:
//
// - RadioGroup: Click runs when the selected item changes, by the user or
//   from code (SetItemIndex); selecting the item already selected runs
//   nothing.
// - TrackBar: Change runs only for a user's move (mouse, keys, wheel), never
//   for a position or range set from code. Vertical bars have their minimum
//   at the top, and Up / Page Up move toward it.
// - Label: a caption that may size the label to its text; a right-justified
//   label grows to the left. A carriage return in a caption breaks the line.
// - Timer: enabling a running timer does not restart its interval.
#pragma once

#include <QGroupBox>
#include <QLabel>
#include <QSlider>
#include <QStringList>
#include <QTimer>

#include <vector>

class QButtonGroup;
class QRadioButton;

namespace zv::ui {

class RadioGroup : public QGroupBox {
    Q_OBJECT
public:
    RadioGroup(const QString& title, const QStringList& items, QWidget* parent);

    int ItemIndex() const { return m_index; }
    // Selects item `index` (-1: none). Runs Click when the selection changes.
    void SetItemIndex(int index);
    QString ItemText(int index) const;
    // Adds an item at the end, unselected; the items share the height anew.
    // Returns its index. (The window's lists are fixed; tests add items.)
    int AddItem(const QString& text);
    int Count() const { return static_cast<int>(m_buttons.size()); }
    QRadioButton* Button(int index) const { return m_buttons.at(static_cast<size_t>(index)); }

signals:
    void Click();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void ArrangeButtons();
    void Check(int index);

    QButtonGroup* m_group;
    std::vector<QRadioButton*> m_buttons;
    int m_index = -1;
};

class TrackBar : public QSlider {
    Q_OBJECT
public:
    explicit TrackBar(QWidget* parent);

    int Position() const { return value(); }
    // Set from code: Change does not run. The position is kept in range.
    void SetPosition(int position);
    void SetMin(int minimum);
    void SetMax(int maximum);
    void SetLineSize(int size) { setSingleStep(size); }
    void SetPageSize(int size) { setPageStep(size); }
    int Min() const { return minimum(); }
    int Max() const { return maximum(); }

signals:
    void Change();

private:
    bool m_fromCode = false;
};

class Label : public QLabel {
    Q_OBJECT
public:
    Label(const QString& caption, QWidget* parent, bool autoSize = true,
          Qt::Alignment alignment = Qt::AlignLeft | Qt::AlignVCenter);

    QString Caption() const { return m_caption; }
    void SetCaption(const QString& caption);
    void SetAutoSize(bool autoSize) { m_autoSize = autoSize; }

private:
    QString m_caption;
    bool m_autoSize;
};

class Timer : public QTimer {
    Q_OBJECT
public:
    explicit Timer(QObject* parent, int intervalMs = 1000);

    bool Enabled() const { return isActive(); }
    // True while running keeps the interval already begun.
    void SetEnabled(bool enabled);
};

} // namespace zv::ui
