#pragma once

// The card of one actionable line on Today: a briefing item (in its group or
// in "Done today"), a pinned item, or a finding of a watched topic. A done
// box beside the title line (title, due label, pin and move-to-Trash
// buttons); while the line is open, the detail without its citation markers
// and an action line (the cited sources, "Found …", "Add to Calendar",
// "Watch topic", "Ask about this").
//
// The builder hands in the fields and the actions that change data; the row
// itself only opens sources, asks for a watch topic and fills the composer.
// `setFields` updates the row in place, so a row of a key that stays keeps
// its widget and its open confirmation.

#include "AppModel.h"

#include "Models/BriefingItem.h"

#include <QAbstractButton>
#include <QFrame>
#include <QMessageBox>
#include <QPointer>
#include <QString>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QGraphicsOpacityEffect;
class QHBoxLayout;
class QLabel;

namespace brevant::views {

class PlainButton;

// Dates of the Today page in the user's locale, calendar and time zone.
namespace TodayDates {
// The date written with the locale's pattern for a set of fields (an ICU
// skeleton such as "EEEEMMMMd").
QString withFields(const char* skeleton, Date date);
// The start of the day `date` falls on.
Date startOfDay(Date date);
} // namespace TodayDates

class ItemRow final : public QFrame {
    Q_OBJECT

public:
    struct Fields {
        std::string title;
        std::string detail;
        std::optional<std::string> due;
        std::optional<Date> dueDate;
        std::vector<Source> sources;
        bool done = false;
        std::function<void()> toggle;
        std::function<void()> calendar; // empty: no "Add to Calendar"
        std::optional<Date> found;      // present: "Found …" and no "Watch topic"
        std::function<void()> pin;      // empty: no pin button
        std::function<void()> trash;    // empty: no move-to-Trash button
        bool pinned = false;
    };

    // The due label's text, and whether it is overdue (drawn in the error colour).
    struct DueLabel {
        QString text;
        bool overdue = false;
        friend bool operator==(const DueLabel&, const DueLabel&) = default;
    };

    ItemRow(AppModel& model, QWidget* parent = nullptr);
    void setFields(Fields fields);
    // Brings the controls that follow the model's running work up to date.
    void syncEnabled();

    // ---- What the row shows, as plain functions ----

    // "Due …"/"Was due …" for the item's due text and date at `now`, or none.
    static std::optional<DueLabel> dueLabel(const std::optional<std::string>& due,
                                            const std::optional<Date>& dueDate, Date now);
    // A source chip's text: number · sender · short day (the day only when dated).
    static QString chipText(const Source& source, Date now);
    // The move-to-Trash confirmation's title for that many cited messages.
    static QString trashTitle(std::size_t sources);
    static const QString kTrashMessage;
    // What "Ask about this" puts into the composer.
    static std::string askText(const std::string& title);
    // The add-to-calendar action of briefing and pinned items: the item as a
    // calendar invitation opened by the model; nothing when its due text
    // does not read as a date.
    static void addToCalendar(AppModel& model, const BriefingItem& item);

    // ---- For the tests ----

    QWidget* titleButton() const;
    QLabel* dueBadge() const { return due_; }
    QLabel* detailLabel() const { return detail_; }
    std::optional<DueLabel> shownDue() const { return shownDue_; }
    QMessageBox* confirmation() const { return confirmation_; }
    const Fields& fields() const { return fields_; }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    void confirmTrash();

    AppModel& model_;
    Fields fields_;
    std::optional<DueLabel> shownDue_;
    PlainButton* doneBox_;
    QWidget* title_;
    QLabel* titleText_;
    QLabel* due_;
    PlainButton* pin_;
    PlainButton* trash_;
    QLabel* detail_;
    QWidget* actions_;
    QHBoxLayout* chipsRow_;
    std::vector<QAbstractButton*> chips_;
    QLabel* found_;
    PlainButton* calendar_;
    PlainButton* watch_;
    PlainButton* ask_;
    QGraphicsOpacityEffect* fade_;
    QPointer<QMessageBox> confirmation_;
};

} // namespace brevant::views
