// A group box of radio buttons, one chosen at a time.
//
// selectionChanged() is emitted when the chosen item changes, by the user or
// from code (setCurrentIndex); choosing the item already chosen emits
// nothing.
#pragma once

#include <QGroupBox>
#include <QRadioButton>
#include <QStringList>

#include <vector>

class QButtonGroup;

namespace zv::ui {

class RadioGroup : public QGroupBox {
    Q_OBJECT
public:
    RadioGroup(const QString& title, const QStringList& items, QWidget* parent);

    int currentIndex() const { return m_index; }
    // Chooses item `index` (-1: none). Emits selectionChanged() on a change.
    void setCurrentIndex(int index);
    QString itemText(int index) const;
    // Adds an item at the end, unchosen; the items share the height anew.
    // Returns its index. (The window's lists are fixed; tests add items.)
    int addItem(const QString& text);
    int count() const { return static_cast<int>(m_buttons.size()); }
    QRadioButton* button(int index) const { return m_buttons.at(static_cast<size_t>(index)); }

signals:
    void selectionChanged();

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void arrangeButtons();
    // Checks item `index` (-1: none) without telling anyone.
    void checkSilently(int index);

    QButtonGroup* m_group;
    std::vector<QRadioButton*> m_buttons;
    int m_index = -1;
};

} // namespace zv::ui
