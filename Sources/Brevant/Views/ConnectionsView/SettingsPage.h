#pragma once

// The scrolling page of the Accounts, AI, Prompts and Automation tabs: their
// sections (cards) one under the other, 26 apart, in a column padded by 32
// and at most 1000 wide, centred. Private to the Settings window's tabs.

#include "AppModel.h"

#include <QScrollArea>

#include <functional>

class QVBoxLayout;

namespace brevant::views {

class SettingsPage final : public QScrollArea {
    Q_OBJECT

public:
    explicit SettingsPage(QWidget* parent = nullptr);
    // Appends a section.
    void add(QWidget* section);
    // The column the sections are in.
    QWidget* column() const { return column_; }

private:
    QWidget* column_;
    QVBoxLayout* sections_;
};

// Edits the workspace's preferences in place (the Settings window saves them).
void editPreferences(AppModel& model, const std::function<void(Preferences&)>& change);

} // namespace brevant::views
