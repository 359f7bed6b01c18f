#pragma once

// The Settings window ("Connections" to the user): the model's error or
// notice as a banner, and five tabs (Accounts, AI, Integrations, Prompts,
// Automation). The chosen tab is remembered in the user default
// "settingsTab". The window writes the workspace (through the model's
// ordered writer) after every change of the preferences, which the tabs edit
// in place: no tab has a Save button. Closing the window loses nothing; what
// it started goes on. Ctrl+W and Escape close it.

#include "Screen.h"

#include <QWidget>

#include <map>
#include <vector>

class QAbstractButton;
class QStackedWidget;

namespace brevant::views {

class IconLabel;

class SettingsView final : public QWidget {
    Q_OBJECT

public:
    explicit SettingsView(AppModel& model, QWidget* parent = nullptr);

    void sync(Aspects aspects);

    // The tags of the tabs, in order.
    static const std::vector<QString>& tags();
    // The selected tab's tag.
    const QString& tab() const { return tab_; }
    // Selects a tab as clicking it does (and remembers it).
    void selectTab(const QString& tag);
    // The tab's page once it has been shown, else null.
    Screen* page(const QString& tag) const;
    // The tab strip's button of a tab.
    QAbstractButton* tabButton(const QString& tag) const;
    QWidget* banner() const { return banner_; }
    IconLabel* bannerText() const { return bannerText_; }

    static inline const char* kTabKey = "settingsTab";

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    Screen* makePage(const QString& tag);
    void showTab();
    void syncBanner();
    void savePreferences();

    AppModel& model_;
    QString tab_;
    QWidget* banner_;
    IconLabel* bannerText_;
    QStackedWidget* pages_;
    std::map<QString, QAbstractButton*> buttons_;
    std::map<QString, Screen*> made_;
    // What was last saved (or seen first) of the open workspace.
    Preferences seen_;
    UUID seenGeneration_;
};

} // namespace brevant::views
