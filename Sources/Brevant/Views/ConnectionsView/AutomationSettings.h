#pragma once

// The Automation tab: the switches of the work that runs without the user
// asking (live sync, how often automatic AI work may read new mail, which
// automatic steps run, read marks and Junk moves on the server, desktop
// notifications). It edits the preferences in place (the Settings window
// saves them); a switch over an optional preference shows its default while
// nothing is stored and always stores an explicit value when flipped.

#include "Screen.h"

class QAbstractButton;

namespace brevant::views {

class PopupPicker;
class SettingsPage;
class SurfaceCard;
class ToggleSwitch;

class AutomationSettings final : public Screen {
    Q_OBJECT

public:
    explicit AutomationSettings(AppModel& model, QWidget* parent = nullptr);
    void sync(Aspects aspects) override;

    // The label of an interval choice (minutes): "5 minutes", "hour", "2 hours".
    static QString intervalLabel(qint64 minutes);

    ToggleSwitch* monitoring() const { return monitoring_; }
    PopupPicker* interval() const { return interval_; }
    ToggleSwitch* briefImportant() const { return briefImportant_; }
    ToggleSwitch* autoWatches() const { return autoWatches_; }
    ToggleSwitch* backgroundAI() const { return backgroundAI_; }
    ToggleSwitch* markBriefedRead() const { return markBriefedRead_; }
    ToggleSwitch* moveSpamToJunk() const { return moveSpamToJunk_; }
    QAbstractButton* notificationsButton() const { return notifications_; }
    QWidget* card() const;

private:
    SettingsPage* page_;
    SurfaceCard* card_;
    ToggleSwitch* monitoring_;
    PopupPicker* interval_;
    ToggleSwitch* briefImportant_;
    ToggleSwitch* autoWatches_;
    ToggleSwitch* backgroundAI_;
    ToggleSwitch* markBriefedRead_;
    ToggleSwitch* moveSpamToJunk_;
    QAbstractButton* notifications_;
};

} // namespace brevant::views
