#pragma once

// The main window's fixed left column: the app's mark and name, one row per
// destination with its badge, the update notice, the feedback button and the
// card about the local mail store.

#include "Components/Buttons.h"
#include "Components/Surfaces.h"
#include "Screen.h"
#include "UpdateNotice.h"

#include <QAbstractButton>
#include <QLabel>

#include <map>

namespace brevant::views {

// The support address the feedback tooltip names (a build setting).
QString supportAddress();

// One destination's row: icon, title, badge; selected while it is shown.
class NavigationItem final : public QAbstractButton {
    Q_OBJECT

public:
    NavigationItem(Destination destination, QWidget* parent = nullptr);
    void setSelected(bool selected);
    // The badge's count; none or 0 hides it.
    void setBadge(int count);
    bool isSelected() const { return isChecked(); }
    QString badgeText() const;
    QSize sizeHint() const override { return {196, 44}; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    SymbolView* icon_;
    QLabel* title_;
    QLabel* badge_;
};

class Sidebar final : public QWidget {
    Q_OBJECT

public:
    Sidebar(AppModel& model, UpdateNotice& notice, QWidget* parent = nullptr);
    void sync(Aspects aspects);
    void syncUpdate();
    NavigationItem* item(Destination destination) const { return items_.at(destination); }
    QLabel* storeCount() const { return count_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    AppModel& model_;
    UpdateNotice& notice_;
    std::map<Destination, NavigationItem*> items_;
    PlainButton* update_;
    QLabel* count_;
};

} // namespace brevant::views
