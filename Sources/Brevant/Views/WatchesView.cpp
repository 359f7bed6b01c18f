/*
 * Shows either the list of topic cards or the detail page of the selected topic, both in one
 * layout. `sync` first settles which of the two is visible, then refreshes the list's buttons and
 * cards, then the detail page if there is one. Cards and pages find their topic by id, and the
 * card's switch and bin write to the workspace state through `updateState` and then save. The
 * widgets hold no topic data that outranks the model: what they show is set again from it in
 * `present` and `sync`.
 */
#include "WatchesView.h"

#include "Components/Buttons.h"
#include "Components/DateFormats.h"
#include "Components/Fonts.h"
#include "Components/Markdown.h"
#include "Components/Palette.h"
#include "Components/SourceChips.h"
#include "Components/Surfaces.h"
#include "RuleEditor.h"
#include "SettingsControls.h"
#include "WatchDetailView.h"
#include "WatchPieces.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>

namespace brevant::views {

namespace {

const QString kCheckNow = "Check now";
const QString kDescribe = "Describe a topic";
// The product the New topic card's example names.
const QString kExampleProduct = "Aurora";

QString watchesViewQ(const std::string& text) {
    return QString::fromStdString(text);
}

void watchesViewSetLabel(QLabel* label, const QString& text) {
    if (label->text() == text) return;
    label->setText(text);
    label->setAccessibleName(text);
}

} // namespace

// Ends in a space so that the user can type the topic straight after it.
const std::string WatchesView::kDescribePrompt = "Start monitoring a topic for me: ";

// ---- A topic's card ----

WatchTopicCard::WatchTopicCard(AppModel& model, const Watch& watch, QWidget* parent)
    : QWidget(parent), model_(model), id_(watch.id) {
    setObjectName("watchTopicCard");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* card = new SurfaceCard(this);
    outer->addWidget(card);
    QVBoxLayout* stack = card->content();
    stack->setSpacing(15);

    auto* header = new QHBoxLayout();
    header->setSpacing(10);
    icon_ = new SymbolView(Symbol{"waveform.path"}, 18, Palette::accent(), card);
    header->addWidget(icon_, 0, Qt::AlignVCenter);
    title_ = new PlainButton(std::nullopt, {}, Fonts::ui(20, QFont::Medium), Palette::ink(), card);
    title_->setToolTip("Show this topic’s emails");
    header->addWidget(title_, 0, Qt::AlignVCenter);
    header->addStretch(1);
    switch_ = new ToggleSwitch({}, card);
    header->addWidget(switch_, 0, Qt::AlignVCenter);
    remove_ = new PlainButton(Symbol{"trash"}, {}, Fonts::ui(14), Palette::muted(), card);
    remove_->setToolTip("Remove watch topic");
    remove_->setAccessibleName("Remove watch topic");
    header->addWidget(remove_, 0, Qt::AlignVCenter);
    stack->addLayout(header);

    instruction_ = WatchPieces::paragraph(Fonts::ui(13), Palette::muted(), 5, card);
    instruction_->setObjectName("instruction");
    stack->addWidget(instruction_);
    rule_ = new RuleEditor(model_, watch, card);
    stack->addWidget(rule_);
    result_ = new MarkdownText(model_, {}, card);
    result_->setObjectName("lastResult");
    stack->addWidget(result_);
    chips_ = new SourceChips(model_, card);
    stack->addWidget(chips_);
    actions_ = WatchPieces::actionsLine(card);
    stack->addWidget(actions_);
    meta_ = makeLabel({}, Fonts::ui(10), Palette::muted(), card);
    meta_->setObjectName("meta");
    stack->addWidget(meta_);

    // Selecting the topic is what opens its detail page: `syncPage` builds it when it finds the
    // selection.
    QObject::connect(title_, &QAbstractButton::clicked, this, [this] { model_.selectWatch(id_); });
    // The topic may have gone since the card was last presented; then nothing is changed or saved.
    // Otherwise the new setting is written to the entry with this id, found again inside the
    // update because the state there is the one being changed.
    QObject::connect(switch_, &ToggleSwitch::flipped, this, [this](bool on) {
        if (!WatchPieces::topic(model_, id_)) return;
        UUID id = id_;
        model_.updateState(Aspect::watches, [&](WorkspaceState& state) {
            for (auto& watch : state.watches)
                if (watch.id == id) watch.enabled = on;
        });
        model_.save();
    });
    // Removal goes by id rather than by position, so it is unaffected by topics added or removed
    // before this one. The card itself is not touched here; it follows from the next sync of the
    // list.
    QObject::connect(remove_, &QAbstractButton::clicked, this, [this] {
        if (!WatchPieces::topic(model_, id_)) return;
        UUID id = id_;
        model_.updateState(Aspect::watches, [&](WorkspaceState& state) {
            std::erase_if(state.watches, [&](const Watch& watch) { return watch.id == id; });
        });
        model_.save();
    });
}

QAbstractButton* WatchTopicCard::enableSwitch() const {
    return switch_;
}

QAbstractButton* WatchTopicCard::removeButton() const {
    return remove_;
}

QAbstractButton* WatchTopicCard::titleButton() const {
    return title_;
}

// Fills the card from the topic and can be called any number of times; `syncList` uses it for each
// card. Parts without content are hidden or given an empty value, so nothing is left over from an
// earlier state.
void WatchTopicCard::present(const Watch& watch, Aspects aspects) {
    bool busy = model_.busy().has_value();
    icon_->setColor(watch.enabled ? Palette::accent() : Palette::muted());
    QString title = watchesViewQ(watch.title);
    // The title is a button, so it does not go through `watchesViewSetLabel`. Its width depends on
    // the text, hence the request for a new layout once the text has changed.
    if (title_->text() != title) {
        title_->setText(title);
        title_->setAccessibleName(title);
        title_->updateGeometry();
    }
    switch_->setAccessibleName("Enable " + title);
    switch_->setOn(watch.enabled);
    // Neither the switch nor the bin can be used while an operation is running, so the user cannot
    // change or remove the topic from this card in the middle of it.
    switch_->setEnabled(!busy);
    remove_->setEnabled(!busy);
    WatchPieces::setParagraph(instruction_, watchesViewQ(watch.instruction), 5);
    // The operation aspect is added whatever brought the sync about. A card just made by a sync
    // for the topics alone thus still passes it on to its rule editor.
    rule_->sync(aspects | Aspect::operation);
    result_->setVisible(watch.lastResult.has_value());
    if (watch.lastResult) result_->setText(watchesViewQ(*watch.lastResult));
    // A topic without last sources hands over an empty list, so chips of an earlier result are not
    // kept.
    chips_->setSources(watch.lastSources.value_or(std::vector<Source>{}));
    WatchPieces::showActions(actions_, watch);
    watchesViewSetLabel(meta_, WatchesView::metaLine(watch, model_.clock().now()));
}

// ---- The page ----

WatchesView::WatchesView(AppModel& model, QWidget* parent) : Screen(model, parent), cards_(nullptr) {
    setObjectName("watchesView");
    setAccessibleName("Watch topics");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    list_ = WatchPieces::page("watchList", 28, column_, this);
    outer->addWidget(list_);
    // The column sits inside the scroll area, so its own widget, not this view, is the parent for
    // the page's pieces.
    QWidget* columnWidget = column_->parentWidget();

    auto* header = new QHBoxLayout();
    header->addWidget(new PageTitle("Watch topics", std::nullopt, columnWidget), 0, Qt::AlignTop);
    header->addStretch(1);
    checkNow_ = new QuietButton(kCheckNow, columnWidget);
    checkNow_->setAccessibleName(kCheckNow);
    header->addWidget(checkNow_, 0, Qt::AlignTop);
    column_->addLayout(header);

    auto* newTopic = new SurfaceCard(columnWidget);
    newTopic->setObjectName("newTopic");
    auto* row = new QHBoxLayout();
    row->setSpacing(14);
    row->addWidget(new SymbolView(Symbol{"waveform.path"}, 20, Palette::accent(), newTopic), 0,
                   Qt::AlignVCenter);
    auto* words = new QVBoxLayout();
    words->setSpacing(5);
    words->addWidget(makeLabel("New topic", Fonts::ui(20, QFont::Medium), Palette::ink(), newTopic));
    QLabel* explanation = makeLabel(newTopicExplanation(), Fonts::ui(12), Palette::muted(), newTopic);
    explanation->setWordWrap(true);
    explanation->setAccessibleName(newTopicExplanation());
    words->addWidget(explanation);
    row->addLayout(words, 1);
    describe_ = new PrimaryButton(Symbol{"sparkle"}, kDescribe, newTopic);
    describe_->setAccessibleName(kDescribe);
    row->addWidget(describe_, 0, Qt::AlignVCenter);
    newTopic->content()->addLayout(row);
    column_->addWidget(newTopic);

    // The header and the New topic card are the two items already in the column. The settings link
    // and the stretch are added afterwards, so the cards belong between the New topic card and the
    // link.
    cards_ = KeyedRows<UUID, WatchTopicCard>(column_, 2);

    auto* settings = new PlainButton(Symbol{"slider.horizontal.3"}, "Configure automatic checks",
                                     Fonts::ui(11), Palette::accent(), columnWidget);
    settings->setAccessibleName("Configure automatic checks");
    column_->addWidget(settings, 0, Qt::AlignLeft);
    column_->addStretch(1);

    QObject::connect(checkNow_, &QAbstractButton::clicked, this, [this] { model_.runWatches(); });
    QObject::connect(describe_, &QAbstractButton::clicked, this, [this] {
        // The prompt is put in the composer before the destination changes, so it is already there
        // when the Ask screen is chosen.
        model_.setComposer(kDescribePrompt);
        model_.setDestination(Destination::ask);
    });
    QObject::connect(settings, &QAbstractButton::clicked, this,
                     [this] { model_.setSettingsRequested(true); });
}

QString WatchesView::newTopicExplanation() {
    return "Describe what to keep an eye on in your own words, like “anything about the " + kExampleProduct +
           " launch date.” The assistant turns it into a topic for you to confirm.";
}

// The checked part is present in both cases, so the line is never empty; the other two parts are
// left out when their dates are missing. A topic without `created`, not yet checked and without
// dated sources reads just "Not checked yet".
QString WatchesView::metaLine(const Watch& watch, Date now) {
    QStringList parts;
    if (watch.created) parts << "Added " + DateFormats::shortDay(*watch.created, now);
    parts << (watch.lastRun ? "Last checked " + DateFormats::shortStamp(*watch.lastRun, now)
                            : "Not checked yet");
    // Takes the newest date whatever the order of the sources: dates of the 3rd, none and the 5th
    // give the 5th. Undated sources are passed over.
    std::optional<Date> latest;
    for (const auto& source : watch.lastSources.value_or(std::vector<Source>{}))
        if (source.date && (!latest || *source.date > *latest)) latest = source.date;
    if (latest) parts << "Latest source " + DateFormats::shortDay(*latest, now);
    return parts.join(" · ");
}

// One enabled topic is enough. With no topics at all `any_of` is false, so the button stays off.
bool WatchesView::canCheck(const AppModel& model) {
    const auto& watches = model.state().watches;
    return !model.busy() && !model.messages().empty() &&
           std::any_of(watches.begin(), watches.end(), [](const Watch& watch) { return watch.enabled; });
}

QWidget* WatchesView::listPage() const {
    return list_;
}

WatchDetailView* WatchesView::detail() const {
    return detail_;
}

QAbstractButton* WatchesView::checkNow() const {
    return checkNow_;
}

QAbstractButton* WatchesView::describe() const {
    return describe_;
}

// The page comes first, since it may drop or create `detail_`; the last line then sees the page
// that is really there. A page just created has already had a full sync and gets this one as well.
void WatchesView::sync(Aspects aspects) {
    if (aspects & (Aspect::watches | Aspect::workspace)) syncPage();
    syncList(aspects);
    if (detail_) detail_->sync(aspects);
}

void WatchesView::syncPage() {
    // A selection whose topic no longer exists counts as none, so removing the open topic leads
    // back to the list.
    const Watch* selected =
        model_.selectedWatch() ? WatchPieces::topic(model_, *model_.selectedWatch()) : nullptr;
    // Also true when the selection moves from one topic to another: a page stays with the topic it
    // was built for, so the old one goes here and the next block builds its successor.
    if (detail_ && (!selected || detail_->watchID() != selected->id)) {
        WatchDetailView* leaving = detail_;
        // Cleared before hiding, because the save that hiding can bring about changes the model. A
        // sync set off by that no longer finds the leaving page here and cannot remove it twice.
        detail_ = nullptr;
        // Hidden first, so that a rule being typed there loses its focus (and is saved).
        leaving->hide();
        layout()->removeWidget(leaving);
        // Deletion waits for the event loop, as the page's own "All topics" button may be what led
        // here, and its click must finish before it is destroyed.
        leaving->deleteLater();
    }
    if (selected && !detail_) {
        list_->hide();
        detail_ = new WatchDetailView(model_, *selected, this);
        layout()->addWidget(detail_);
        // Filled completely before it is shown, since the constructor leaves the instruction,
        // emails and findings blank.
        detail_->sync(kAllAspects);
        detail_->show();
    }
    // Brings the list back when there is no detail page and keeps it hidden otherwise.
    list_->setVisible(!detail_);
}

// The list is kept up to date even while the detail page covers it, so it is current when the user
// goes back.
void WatchesView::syncList(Aspects aspects) {
    if (aspects & (Aspect::operation | Aspect::messages | Aspect::watches | Aspect::workspace))
        checkNow_->setEnabled(canCheck(model_));
    // The button is off while the assistant is answering, so the composer's text is not replaced
    // by the prompt during that time.
    if (aspects & Aspect::chat) describe_->setEnabled(!model_.asking());
    // A change of the chat alone concerns just the button above; the cards are left as they are.
    if (!(aspects & (Aspect::operation | Aspect::watches | Aspect::workspace | Aspect::messages))) return;
    QWidget* parent = column_->parentWidget();
    // Keyed by id, because a card takes its topic's id on construction and `present` does not
    // change it; matched by position, its buttons could act on another topic.
    cards_.sync(
        model_.state().watches, [](const Watch& watch) { return watch.id; },
        [&](const Watch& watch) { return new WatchTopicCard(model_, watch, parent); },
        [&](WatchTopicCard* card, const Watch& watch) { card->present(watch, aspects); });
}

} // namespace brevant::views
