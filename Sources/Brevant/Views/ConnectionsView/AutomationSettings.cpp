/*
 * Builds one card of switches, an interval picker and a notifications button, and ties them to
 * fields of the workspace's preferences. The constructor makes the controls once and connects
 * them; a user action then changes the model's state through editPreferences. sync goes the other
 * way and sets the controls from the model's state, so this class keeps no preference values of
 * its own. Notifications differ: turning them off is such an edit, but turning them on is a
 * request to the model.
 */
#include "ConnectionsView/AutomationSettings.h"

#include "Components/Buttons.h"
#include "Components/Fonts.h"
#include "Components/Palette.h"
#include "Components/Surfaces.h"
#include "ConnectionsView/SettingsPage.h"
#include "SettingsControls.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

namespace brevant::views {

namespace {

QLabel* note(const QString& text, QWidget* parent) {
    return paragraph(text, Fonts::ui(11), Palette::muted(), 4, parent);
}

} // namespace

// The result ends the phrase "at most every ...", which is why 60 gives "hour" without a number.
// Below that the minutes are shown as they are (15 gives "15 minutes"); 120 gives 120 / 60, so "2
// hours".
QString AutomationSettings::intervalLabel(qint64 minutes) {
    if (minutes < 60) return QString::number(minutes) + " minutes";
    if (minutes == 60) return "hour";
    return QString::number(minutes / 60) + " hours";
}

AutomationSettings::AutomationSettings(AppModel& model, QWidget* parent) : Screen(model, parent) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    page_ = new SettingsPage(this);
    outer->addWidget(page_);
    // Made without a parent: page_->add at the end of the constructor puts the card in the page's
    // column, which then owns it.
    card_ = new SurfaceCard();
    auto* column = card_->content();
    column->setSpacing(19);

    // Appends a switch row to the card and returns its toggle, which sync needs later. The slot
    // holds its own copy of store, because the parameter is gone by the time the user flips the
    // switch. Rows appear in the order of the calls, so a note must be added right after the
    // switch it explains.
    auto addSwitch = [&](const QString& label, std::function<void(Preferences&, bool)> store) {
        auto* row = new SwitchRow(label, card_);
        column->addWidget(row);
        QObject::connect(row->toggle(), &ToggleSwitch::flipped, this, [this, store](bool on) {
            editPreferences(model_, [&](Preferences& preferences) { store(preferences, on); });
        });
        return row->toggle();
    };

    column->addWidget(sectionTitle(Symbol{"waveform.path"}, "Automatic checks", card_));
    monitoring_ = addSwitch("Get new mail as it arrives", [](Preferences& p, bool on) { p.monitoring = on; });
    column->addWidget(
        note("Brevant keeps one connection open to each account and syncs within seconds of new mail, "
             "so sign-in codes and reset links show up right away. IMAP accounts use IDLE; Veltro "
             "accounts get a push signal.",
             card_));

    // The number of a choice is what ends up in intervalMinutes; the label is only shown.
    std::vector<std::pair<qint64, QString>> choices;
    for (qint64 minutes : {5, 15, 30, 60, 120})
        choices.emplace_back(minutes, intervalLabel(minutes));
    auto* intervalRow = new QWidget(card_);
    intervalRow->setFixedWidth(420);
    auto* line = new QHBoxLayout(intervalRow);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(10);
    line->addWidget(makeLabel("Update the briefing and topics at most every", Fonts::ui(13), Palette::ink(),
                              intervalRow));
    interval_ = new PopupPicker("Update the briefing and topics at most every", choices, intervalRow);
    line->addWidget(interval_, 1);
    column->addWidget(intervalRow);
    QObject::connect(interval_, &PopupPicker::picked, this, [this](qint64 minutes) {
        editPreferences(model_,
                        [minutes](Preferences& preferences) { preferences.intervalMinutes = minutes; });
    });

    briefImportant_ = addSwitch("Update right away for mail from people I usually act on",
                                [](Preferences& p, bool on) { p.briefImportant = on; });
    autoWatches_ = addSwitch("When new mail arrives, check it against your watch topics",
                             [](Preferences& p, bool on) { p.autoWatches = on; });
    backgroundAI_ =
        addSwitch("When new mail arrives, also update the briefing, draft replies, and refresh top profiles",
                  [](Preferences& p, bool on) { p.backgroundAI = on; });
    markBriefedRead_ = addSwitch("Mark mail as read on the server after it goes into a briefing",
                                 [](Preferences& p, bool on) { p.markBriefedRead = on; });
    column->addWidget(
        note("Off by default, so Brevant never changes your mailbox. When on, it only sets the read flag "
             "on the recent inbox messages each briefing reads, including ones the briefing left out. It "
             "never moves, deletes, or sends.",
             card_));
    moveSpamToJunk_ = addSwitch("Move mail I mark as spam to the server’s Junk folder",
                                [](Preferences& p, bool on) { p.moveSpamToJunk = on; });
    column->addWidget(
        note("Off by default. Mark as spam always hides mail in Brevant; when this is on, it also moves "
             "the mail you received to Junk (Veltro: Spam), which teaches your provider’s filter. It only "
             "moves mail you mark, never deletes, and needs a server that supports moving.",
             card_));
    column->addWidget(
        note("A briefing you have generated starts fresh each morning and adds new mail through the day. "
             "Runs while Brevant is open and your computer is awake and online, including with the "
             "window closed. Quitting stops checks. AI checks use your provider’s plan. Disabled in "
             "sample mode.",
             card_));

    auto* notifications = new QHBoxLayout();
    notifications->addWidget(makeLabel("Desktop notifications", Fonts::ui(13), Palette::ink(), card_));
    notifications->addStretch(1);
    auto* button = new QuietButton("Enable notifications", card_);
    button->setAccessibleName("Enable notifications");
    notifications_ = button;
    notifications->addWidget(button);
    column->addLayout(notifications);
    // The preference as it is at the time of the click decides the direction. Turning on does not
    // set it here, so the label changes only when a sync finds notifications set in the state.
    QObject::connect(button, &QAbstractButton::clicked, this, [this] {
        if (model_.state().preferences.notifications)
            editPreferences(model_, [](Preferences& preferences) { preferences.notifications = false; });
        else
            model_.requestNotifications();
    });

    page_->add(card_);
}

// Defined here because the header only declares SurfaceCard, and the conversion to QWidget* needs
// the full class.
QWidget* AutomationSettings::card() const {
    return card_;
}

// Ignores the aspects and refreshes every control on each call. Disabling the card disables all
// controls in it, so the user cannot edit these preferences while the model is busy.
void AutomationSettings::sync(Aspects) {
    const Preferences& preferences = model_.state().preferences;
    card_->setEnabled(!model_.busy());
    monitoring_->setOn(preferences.monitoring);
    interval_->showValue(preferences.intervalMinutes);
    // An optional that was never stored shows a default without writing it: on for this switch and
    // the watch check, off for the two that change mail on the server. For example, an empty
    // briefImportant shows as on, and the first flip stores false.
    briefImportant_->setOn(preferences.briefImportant.value_or(true));
    autoWatches_->setOn(preferences.autoWatches.value_or(true));
    backgroundAI_->setOn(preferences.backgroundAI);
    markBriefedRead_->setOn(preferences.markBriefedRead.value_or(false));
    moveSpamToJunk_->setOn(preferences.moveSpamToJunk.value_or(false));
    QString label = preferences.notifications ? "Turn off" : "Enable notifications";
    notifications_->setText(label);
    notifications_->setAccessibleName(label);
    // The two labels differ in width, so the layout has to measure the button again.
    notifications_->updateGeometry();
}

} // namespace brevant::views
