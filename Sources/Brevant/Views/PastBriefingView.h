#pragma once

// The sheet of one earlier daily briefing, read-only: its day, its headline
// and every item it held with whether it was done (or, for a briefing
// written as plain text, that text as Markdown). "Done" (the default button,
// so Return closes it) is its only control. It shows the briefing it was
// made with and follows no later change.

#include "AppModel.h"

#include <QDialog>
#include <QString>

namespace brevant::views {

class PastBriefingView final : public QDialog {
    Q_OBJECT

public:
    PastBriefingView(AppModel& model, ProfileSummary briefing, QWidget* parent = nullptr);
    const ProfileSummary& briefing() const { return briefing_; }

    // The senders of an item's sources: each distinct one once, in plain
    // text order, joined with ", ".
    static QString sendersLine(const BriefingItem& item);

private:
    ProfileSummary briefing_;
};

} // namespace brevant::views
