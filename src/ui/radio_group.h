// SPDX-License-Identifier: GPL-3.0-or-later
// A group box of radio buttons, one chosen at a time. Each item carries a
// value (the window's choices are enum class values), so the chosen item is
// read without looking at its caption.
//
// selectionChanged() is emitted when the chosen item changes, by the user or
// from code (setCurrentIndex, setCurrentValue); choosing the item already
// chosen emits nothing.
#pragma once

#include <QGroupBox>
#include <QRadioButton>
#include <QString>

#include <optional>
#include <vector>

class QButtonGroup;

namespace zv::ui {

class RadioGroup : public QGroupBox {
    Q_OBJECT
public:
    struct Item {
        QString text;
        int value;
    };

    RadioGroup(const QString& title, QWidget* parent);

    // Adds the items at the end, in order, none of them chosen.
    void setItems(const std::vector<Item>& items);
    // Adds an item at the end, unchosen; the items share the height anew.
    // Returns its index. (The window's lists are fixed; tests add items.)
    int addItem(const QString& text, int value);

    int currentIndex() const { return m_index; }
    // Chooses item `index` (-1: none). Emits selectionChanged() on a change.
    void setCurrentIndex(int index);
    // The chosen item's value; none when no item is chosen.
    std::optional<int> currentValue() const;
    // Chooses the first item with `value` (none when no item has it).
    void setCurrentValue(int value);
    QString itemText(int index) const;
    int itemValue(int index) const { return m_values.at(static_cast<size_t>(index)); }
    int count() const { return static_cast<int>(m_buttons.size()); }
    QRadioButton* button(int index) const { return m_buttons.at(static_cast<size_t>(index)); }

Q_SIGNALS:
    void selectionChanged();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QRadioButton* addButton(const QString& text, int value);
    void arrangeButtons();
    // Checks item `index` (-1: none) without telling anyone.
    void checkSilently(int index);
    // Tab reaches the group at its chosen item (at its first when none is),
    // the arrow keys moving within it, as a desktop's radio groups do.
    void placeTabStop();

    QButtonGroup* m_group;
    std::vector<QRadioButton*> m_buttons;
    std::vector<int> m_values;  // one per button
    int m_index = -1;
};

}  // namespace zv::ui
