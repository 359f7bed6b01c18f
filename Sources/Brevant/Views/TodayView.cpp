/*
 * Builds the Today page once and then keeps it in step with the model. The constructor makes three
 * stacked pages (welcome, working and opening); after that sync() picks one and, for the working
 * page, hands model state to helpers that show, hide and fill existing widgets. Rows are made
 * under one budget shared by the lists, and a zero-delay timer carries on with those left over.
 * Clicks call the model or write a setting; folding is then read back from the settings, so the
 * stored value decides what is folded. The static functions near the end choose, order and word
 * what is shown, without touching a widget.
 */
#include "TodayView.h"

#include "CleanupReviewSheet.h"
#include "Components/Buttons.h"
#include "Components/DateFormats.h"
#include "Components/Fonts.h"
#include "Components/Markdown.h"
#include "Components/Palette.h"
#include "Components/SourceChips.h"
#include "Components/Surfaces.h"
#include "ContextRail.h"
#include "EnvelopeRocket.h"
#include "ItemRow.h"
#include "PastBriefingView.h"
#include "TodaySide.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QScrollArea>
#include <QSettings>
#include <QStackedLayout>
#include <QTimer>
#include <QVBoxLayout>
#include <QVariantAnimation>

#include <algorithm>

namespace brevant::views {

namespace {

// Side margin of the pages; the welcome and opening pages also add it to 30 for their top and
// bottom margins, which gives 68.
constexpr int kTodayViewSide = 38;
// Upper limit for the whole page, margins included: 1180 less 2 x 38 of margin, 25 of spacing and
// the 218 rail leaves 861 for the main column.
constexpr int kPageWidth = 1180;
constexpr int kRailWidth = 218;
constexpr std::size_t kEarlierLimit = 60;
// groups_ and the symbol table in buildBriefingCard are indexed by position in this array, so a
// change of order or length has to be made in all three.
constexpr BriefingItem::Kind kKinds[] = {BriefingItem::Kind::action, BriefingItem::Kind::deadline,
                                         BriefingItem::Kind::update};

QString todayViewQ(const std::string& text) {
    return QString::fromStdString(text);
}

// Writes only on a difference, so a sync that changes nothing causes no relayout or repaint. Text
// and accessible name are compared separately because one can match while the other is still
// unset.
void todayViewSetShown(QLabel* label, const QString& text) {
    if (label->text() != text) label->setText(text);
    if (label->accessibleName() != text) label->setAccessibleName(text);
}

// Gives the label its text as accessible name too. Labels made here with empty text get both
// later, through todayViewSetShown.
QLabel* label(const QString& text, const QFont& font, const QColor& colour, QWidget* parent) {
    QLabel* made = makeLabel(text, font, colour, parent);
    made->setAccessibleName(text);
    return made;
}

// A symbol and a small upper-case label in one colour.
QWidget* symbolLabel(Symbol symbol, const QString& text, const QFont& font, const QColor& colour,
                     QWidget* parent) {
    auto* holder = new QWidget(parent);
    auto* row = new QHBoxLayout(holder);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(5);
    // QFontInfo reports the size of the font really in use, so the symbol follows it: a 10 pixel
    // font gets an 11 pixel symbol.
    row->addWidget(new SymbolView(symbol, QFontInfo(font).pixelSize() * 1.1, colour, holder), 0,
                   Qt::AlignVCenter);
    row->addWidget(label(text, font, colour, holder), 0, Qt::AlignVCenter);
    holder->setAccessibleName(text);
    return holder;
}

// Wraps content in a frameless, see-through area that scrolls only vertically. The content is
// passed in without a parent and belongs to the scroll area from setWidget on.
QScrollArea* scrollArea(QWidget* content, const QString& name, QWidget* parent) {
    auto* scroll = new QScrollArea(parent);
    scroll->setObjectName(name);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    // The style sheet selects by object name, so transparency reaches this area and its direct
    // content but does not spread to the cards and buttons inside. For "welcome" the content is
    // matched as "welcomeContent".
    content->setObjectName(name + "Content");
    scroll->setStyleSheet(QString("QScrollArea#%1, QScrollArea#%1 > QWidget > QWidget#%1Content "
                                  "{ background: transparent; }")
                              .arg(name));
    scroll->setWidget(content);
    // These two calls must follow setWidget, which turns the content's background filling back on.
    scroll->viewport()->setAutoFillBackground(false);
    content->setAutoFillBackground(false);
    return scroll;
}

// Installs the layout on the holder, which therefore must not have one yet. Margins start at zero;
// callers that want some set them afterwards.
QVBoxLayout* column(QWidget* holder, int spacing) {
    auto* stack = new QVBoxLayout(holder);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(spacing);
    return stack;
}

} // namespace

// ---- Foldable header ----

// The header of a foldable list: one plain button whose whole row clicks.
// A group's reads SYMBOL TITLE count chevron; the pins' reads SYMBOL PINNED
// (count while folded), then the chevron at the far end.
class FoldHeader final : public QAbstractButton {
public:
    FoldHeader(Accordion::Look look, const QString& title, Symbol symbol, QWidget* parent)
        : QAbstractButton(parent) {
        setCursor(Qt::PointingHandCursor);
        // Tab can reach the header, but a mouse click does not move the focus to it.
        setFocusPolicy(Qt::TabFocus);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        bool group = look == Accordion::Look::group;
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(group ? 6 : 8);
        QColor tint = group ? Palette::muted() : Palette::accent();
        QWidget* caption =
            symbolLabel(symbol, title.toUpper(), Fonts::ui(group ? 9 : 10, QFont::DemiBold, 1.2), tint, this);
        // Child widgets would otherwise take the mouse press themselves. Letting it through here,
        // and for the count and chevron below, is what makes the whole row act as one button.
        caption->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(caption, 0, Qt::AlignVCenter);
        count_ = makeLabel({}, Fonts::mono(group ? 9 : 10, QFont::Medium), Palette::muted(), this);
        count_->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(count_, 0, Qt::AlignVCenter);
        chevron_ = new SymbolView(Symbol{"chevron.down"}, group ? 8 : 10, Palette::muted(), this);
        chevron_->setBox(group ? 10 : 12);
        chevron_->setAttribute(Qt::WA_TransparentForMouseEvents);
        if (group) {
            row->addWidget(chevron_, 0, Qt::AlignVCenter);
            row->addStretch(1);
        } else {
            row->addStretch(1);
            row->addWidget(chevron_, 0, Qt::AlignVCenter);
        }
        turn_.setDuration(150);
        turn_.setEasingCurve(QEasingCurve::InOutQuad);
        // Each animation step only sets the chevron's angle; the rest of the header stays still
        // during a turn.
        QObject::connect(&turn_, &QVariantAnimation::valueChanged, this,
                         [this](const QVariant& value) { chevron_->setRotation(value.toDouble()); });
    }
    // Both hints come from the row layout set in the constructor, so with the fixed vertical
    // policy the header is as tall as its caption, count and chevron need.
    QSize sizeHint() const override { return layout()->sizeHint(); }
    QSize minimumSizeHint() const override { return layout()->minimumSize(); }

    // Shows a count and fold state. The chevron turns smoothly only when asked to and when the
    // header is on screen; otherwise it takes its final angle at once.
    void display(const QString& count, bool countShown, bool folded, bool animated) {
        if (count_->text() != count) count_->setText(count);
        count_->setVisible(countShown);
        double target = folded ? -90 : 0;
        if (animated && isVisible()) {
            // The turn is already heading for this angle; restarting it would stretch it by
            // another 150 ms.
            if (turn_.endValue().toDouble() == target && turn_.state() == QAbstractAnimation::Running) return;
            turn_.stop();
            // Starting from the present angle lets a quick second click reverse the turn without a
            // jump: caught at -40 while folding, it runs from -40 back to 0.
            turn_.setStartValue(chevron_->rotation());
            turn_.setEndValue(target);
            turn_.start();
        } else if (turn_.state() != QAbstractAnimation::Running || turn_.endValue().toDouble() != target) {
            // Skipped when a running turn already ends at the target, so a plain sync arriving
            // just after a click does not cut the click's animation short.
            turn_.stop();
            chevron_->setRotation(target);
        }
    }
    // Asks whether the count would show if the header did, so the answer also holds while the page
    // or the group is hidden.
    QString count() const { return count_->isVisibleTo(this) ? count_->text() : QString(); }
    // While turning, this gives the angle the chevron will end at, so a caller sees the settled
    // state without waiting for the animation.
    double turn() const {
        return turn_.state() == QAbstractAnimation::Running ? turn_.endValue().toDouble()
                                                            : chevron_->rotation();
    }

protected:
    // The caption, count and chevron are child widgets that paint themselves; the button itself
    // adds only the focus ring.
    void paintEvent(QPaintEvent*) override {
        if (showsFocusRing(this)) {
            // Reached with Tab: the same ring as the plain buttons.
            QPainter painter(this);
            drawFocusRing(painter, rect());
        }
    }

private:
    QLabel* count_;
    SymbolView* chevron_;
    // As a member it is destroyed before the base class deletes the child widgets, so no step can
    // reach a chevron that is gone.
    QVariantAnimation turn_;
};

Accordion::Accordion(AppModel&, Look look, const QString& title, Symbol symbol, QWidget* parent)
    : QWidget(parent), look_(look), title_(title), header_(new FoldHeader(look, title, symbol, this)),
      rowsHolder_(new QWidget(this)), rows_(column(rowsHolder_, look == Look::group ? 8 : 12)) {
    // The header and the holder are stacked; hiding the holder is all it takes to fold the list,
    // and the rows inside it stay alive.
    QVBoxLayout* stack = column(this, look == Look::group ? 8 : 12);
    stack->addWidget(header_);
    stack->addWidget(rowsHolder_);
    // A click is only passed on. The owner stores the new state and then calls setFolded, so the
    // accordion never folds on its own.
    connect(header_, &QAbstractButton::clicked, this, &Accordion::clicked);
    syncHeader();
}

QAbstractButton* Accordion::header() const {
    return header_;
}

// The count is set by the owner and not taken from the rows, so it is already right while rows are
// still being made over several turns.
void Accordion::setCount(std::size_t count) {
    if (count == count_) return;
    count_ = count;
    syncHeader();
}

void Accordion::setFolded(bool folded, bool animated) {
    // Compared before folded_ is overwritten. The owner sets every accordion after any click, and
    // this makes only the one that changed turn its chevron.
    bool changed = folded != folded_;
    folded_ = folded;
    rowsHolder_->setVisible(!folded);
    syncHeader(animated && changed);
}

// Brings the header's count, chevron, accessible name and tooltip in line with count_ and folded_.
// A group shows its count in both states, the pinned list only while folded.
void Accordion::syncHeader(bool animated) {
    header_->display(QString::number(count_), look_ == Look::group || folded_, folded_, animated);
    QString name;
    QString tip;
    // Groups get no tooltip: tip stays empty in this branch.
    if (look_ == Look::group) {
        name = TodayView::headerName(title_, count_, folded_);
    } else {
        name =
            folded_ ? "Show " + QString::number(count_) + " pinned items" : QString("Collapse pinned items");
        tip = folded_ ? "Show pinned items" : "Collapse pinned items";
    }
    if (header_->accessibleName() != name) header_->setAccessibleName(name);
    if (header_->toolTip() != tip) header_->setToolTip(tip);
}

QString Accordion::shownCount() const {
    return header_->count();
}

double Accordion::chevronTurn() const {
    return header_->turn();
}

// ---- The page ----

TodayView::TodayView(AppModel& model, QWidget* parent) : Screen(model, parent) {
    setAccessibleName("Today");
    pages_ = new QStackedLayout(this);
    pages_->setContentsMargins(0, 0, 0, 0);
    // The build functions must come first, since they create the widgets added below. The welcome
    // page is added first, so it is the current one until the first sync().
    buildWelcome();
    buildWorking();
    buildOpening();
    pages_->addWidget(welcome_);
    pages_->addWidget(working_);
    pages_->addWidget(opening_);
}

TodayView::~TodayView() {
    if (sheet_) {
        // The sheet's finished handler writes to members of this page, so it is cut off before the
        // sheet is deleted during destruction.
        disconnect(sheet_, nullptr, this, nullptr);
        delete sheet_.data();
    }
    // Held by plain pointer and deleted by hand. This runs before the base class deletes the child
    // widgets, so the layout it was given still exists.
    delete findingRows_;
}

void TodayView::buildWelcome() {
    auto* content = new QWidget;
    auto* outer = column(content, 0);
    outer->setContentsMargins(kTodayViewSide, 30 + kTodayViewSide, kTodayViewSide, 30 + kTodayViewSide);
    auto* stack = new QVBoxLayout;
    stack->setSpacing(26);
    stack->setAlignment(Qt::AlignHCenter);
    outer->addLayout(stack);
    outer->addStretch(1);

    stack->addWidget(new EnvelopeRocket(260, true, content), 0, Qt::AlignHCenter);
    stack->addWidget(label("Connect your email", Fonts::ui(38, QFont::Medium, -1.4), Palette::ink(), content),
                     0, Qt::AlignHCenter);
    auto* buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    buttons->addStretch(1);
    auto* add = new PrimaryButton(Symbol{"plus"}, "Add account", content);
    add->setAccessibleName("Add account");
    // The page opens no settings window itself; it only raises a request on the model.
    connect(add, &QAbstractButton::clicked, this, [this] { model_.setSettingsRequested(true); });
    buttons->addWidget(add);
    auto* sample = new QuietButton("Try sample workspace", content);
    sample->setAccessibleName("Try sample workspace");
    connect(sample, &QAbstractButton::clicked, this, [this] { model_.load(true); });
    buttons->addWidget(sample);
    buttons->addStretch(1);
    stack->addLayout(buttons);
    QLabel* note = label(kWelcomeNote, Fonts::ui(11), Palette::muted(), content);
    note->setWordWrap(true);
    note->setAlignment(Qt::AlignHCenter);
    note->setFixedWidth(390);
    note->setContentsMargins(0, 8, 0, 0);
    // A wrapped label's height depends on its width, so the height needed at 390 is reserved
    // explicitly. The number must match the fixed width above, and the 8 pixel top margin has to
    // be set before this measurement.
    note->setMinimumHeight(note->heightForWidth(390));
    stack->addWidget(note, 0, Qt::AlignHCenter);

    welcome_ = scrollArea(content, "welcome", this);
}

void TodayView::buildOpening() {
    // What shows while the workspace opens and none of its mail is listed yet.
    opening_ = new QWidget(this);
    auto* stack = column(opening_, 18);
    stack->setContentsMargins(kTodayViewSide, 30 + kTodayViewSide, kTodayViewSide, 30 + kTodayViewSide);
    stack->setAlignment(Qt::AlignHCenter);
    auto* sentence = label(kOpeningMail, Fonts::ui(24, QFont::Medium, -0.8), Palette::ink(), opening_);
    sentence->setObjectName("openingMail");
    sentence->setAccessibleName(kOpeningMail);
    stack->addWidget(sentence, 0, Qt::AlignHCenter);
    stack->addStretch(1);
}

void TodayView::buildWorking() {
    working_ = new QWidget(this);
    auto* centre = new QHBoxLayout(working_);
    centre->setContentsMargins(0, 0, 0, 0);
    auto* page = new QWidget(working_);
    page->setMaximumWidth(kPageWidth);
    page->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);
    centre->addStretch(1);
    // With stretch 1000 against 1 and 1, the page takes almost all the width until it reaches its
    // maximum. Beyond that the two side stretches share the rest: a 1380 wide window leaves about
    // 100 on each side.
    centre->addWidget(page, 1000);
    centre->addStretch(1);
    auto* row = new QHBoxLayout(page);
    row->setContentsMargins(kTodayViewSide, 0, kTodayViewSide, 0);
    row->setSpacing(25);

    // The main column.
    auto* content = new QWidget;
    QVBoxLayout* stack = column(content, 22);
    stack->setContentsMargins(0, 38, 0, 38);
    date_ = label({}, Fonts::ui(30, QFont::Medium, -1), Palette::ink(), content);
    date_->setContentsMargins(0, 0, 0, 6);
    stack->addWidget(date_);

    pinned_ = new Accordion(model_, Accordion::Look::pinned, "Pinned", Symbol{"pin.fill"}, content);
    pinned_->setObjectName("pinned");
    connect(pinned_, &Accordion::clicked, this, [this] {
        QSettings& defaults = model_.userDefaults();
        // isFolded() still holds the state before the click, so its opposite is stored.
        // syncFolding then reads the setting back and folds the list.
        defaults.setValue(kPinnedCollapsed, !pinned_->isFolded());
        syncFolding(true);
    });
    stack->addWidget(pinned_);
    stack->addWidget(buildBriefingCard());

    // The holder starts hidden, and syncRows shows it once there are replies. The follow-ups below
    // work the same way, so an empty section takes no space in the column.
    replyHolder_ = new QWidget(content);
    replySlot_ = column(replyHolder_, 0);
    replyQueue_ = new ReplyQueue(model_, replyHolder_);
    replySlot_->addWidget(replyQueue_);
    replyHolder_->hide();
    stack->addWidget(replyHolder_);
    followUpHolder_ = new QWidget(content);
    followUpSlot_ = column(followUpHolder_, 0);
    followUps_ = new FollowUpsSection(model_, followUpHolder_);
    followUpSlot_->addWidget(followUps_);
    followUpHolder_->hide();
    stack->addWidget(followUpHolder_);

    done_ = new Accordion(model_, Accordion::Look::group, "Done today", Symbol{"checkmark.circle"}, content);
    done_->setObjectName("done");
    connect(done_, &Accordion::clicked, this, [this] {
        QSettings& defaults = model_.userDefaults();
        // Without a stored value the list counts as "done", so finished items start folded. The
        // same default is used for the group clicks and in syncFolding; if they differed, the
        // first click would work from another state than the one on screen.
        QString stored = defaults.value(kCollapsedGroups, "done").toString();
        defaults.setValue(kCollapsedGroups, toggled(stored, "done", done_->isFolded()));
        syncFolding(true);
    });
    stack->addWidget(done_);
    stack->addStretch(1);
    main_ = scrollArea(content, "todayMain", page);
    row->addWidget(main_, 1, Qt::AlignTop);
    main_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Expanding);

    // The rail: its own scroll area, 218 wide.
    auto* railContent = new QWidget;
    QVBoxLayout* railOuter = column(railContent, 0);
    railOuter->setContentsMargins(0, 82, 0, 38);
    contextRail_ = new QVBoxLayout;
    contextRail_->setContentsMargins(0, 6, 0, 0);
    contextRail_->setSpacing(24);
    railOuter->addLayout(contextRail_);
    rail_ = new ContextRail(model_, railContent);
    contextRail_->addWidget(rail_);
    railOuter->addStretch(1);
    railScroll_ = scrollArea(railContent, "todayRail", page);
    railScroll_->setFixedWidth(kRailWidth);
    row->addWidget(railScroll_, 0);
    // Clears the top alignment given when main_ was added. An aligned item is held to its size
    // hint, while this area has to fill the full height and scroll inside it.
    row->setAlignment(main_, Qt::Alignment());
}

// Makes the widgets of every form of the card in one column, in reading order. Nothing is created
// or removed later: syncBriefing switches form by visibility alone. The card gets its parent when
// the caller adds it to a layout.
QWidget* TodayView::buildBriefingCard() {
    card_ = new SurfaceCard;
    card_->setObjectName("briefing");
    QVBoxLayout* stack = card_->content();
    stack->setSpacing(21);

    auto* header = new QHBoxLayout;
    header->setContentsMargins(0, 0, 0, 0);
    header->addWidget(symbolLabel(Symbol{"sparkle"}, "BRIEFING", Fonts::ui(10, QFont::DemiBold, 1.2),
                                  Palette::accent(), card_));
    header->addStretch(1);
    updated_ = label({}, Fonts::ui(10), Palette::muted(), card_);
    header->addWidget(updated_);
    earlier_ = new PlainButton(Symbol{"clock.arrow.circlepath"}, {}, Fonts::ui(12), Palette::muted(), card_);
    earlier_->setSymbolPixels(12);
    earlier_->setToolTip("Earlier briefings");
    earlier_->setAccessibleName("Earlier briefings");
    earlierMenu_ = new QMenu(earlier_);
    earlierMenu_->setObjectName("earlierBriefings");
    // Opens the menu at the button's lower left corner. popup() returns at once, so the page goes
    // on running while the menu is open.
    connect(earlier_, &QAbstractButton::clicked, this,
            [this] { earlierMenu_->popup(earlier_->mapToGlobal(QPoint(0, earlier_->height()))); });
    header->addWidget(earlier_);
    update_ = new PlainButton(Symbol{"arrow.clockwise"}, {}, Fonts::ui(12), Palette::muted(), card_);
    update_->setSymbolPixels(12);
    update_->setToolTip("Add anything new to today’s briefing");
    update_->setAccessibleName("Update briefing");
    connect(update_, &QAbstractButton::clicked, this, [this] { model_.refreshBriefing(); });
    header->addWidget(update_);
    stack->addLayout(header);

    // Form A: the headline, the groups, (findings), the running count.
    headline_ = label({}, Fonts::ui(18, QFont::Medium), Palette::ink(), card_);
    headline_->setWordWrap(true);
    headline_->setTextFormat(Qt::PlainText);
    headline_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    stack->addWidget(headline_);
    for (std::size_t index = 0; index < std::size(kKinds); ++index) {
        BriefingItem::Kind kind = kKinds[index];
        static const Symbol symbols[] = {Symbol{"exclamationmark.bubble"}, Symbol{"calendar"},
                                         Symbol{"info.circle"}};
        auto* group = new Accordion(model_, Accordion::Look::group, groupTitle(kind), symbols[index], card_);
        group->setObjectName(groupKey(kind));
        // group and kind are captured by value because both are loop variables that are gone when
        // the click comes.
        connect(group, &Accordion::clicked, this, [this, group, kind] {
            QSettings& defaults = model_.userDefaults();
            QString stored = defaults.value(kCollapsedGroups, "done").toString();
            // The groups and the done list share one stored string, so a click changes its own key
            // and writes the others back unchanged.
            defaults.setValue(kCollapsedGroups, toggled(stored, groupKey(kind), group->isFolded()));
            syncFolding(true);
        });
        groups_[index] = group;
        stack->addWidget(group);
    }

    // Form B: the Markdown text, a rule, the sources.
    markdown_ = new MarkdownText(model_, {}, card_);
    stack->addWidget(markdown_);
    rule_ = new Divider(Qt::Horizontal, 1, card_);
    stack->addWidget(rule_);
    chips_ = new SourceChips(model_, card_);
    stack->addWidget(chips_);

    // Form C: no briefing yet.
    noBriefing_ = label("No briefing yet", Fonts::ui(22, QFont::Medium), Palette::ink(), card_);
    stack->addWidget(noBriefing_);
    generate_ = new PrimaryButton("Generate briefing", card_);
    generate_->setAccessibleName("Generate briefing");
    connect(generate_, &QAbstractButton::clicked, this, [this] { model_.refreshBriefing(); });
    stack->addWidget(generate_, 0, Qt::AlignLeft);

    // The topic findings, in every form.
    findings_ = new QWidget(card_);
    findings_->setObjectName("topicFindings");
    findingsStack_ = column(findings_, 8);
    findingsStack_->addWidget(symbolLabel(Symbol{"waveform.path"}, "FROM YOUR TOPICS",
                                          Fonts::ui(9, QFont::DemiBold, 1.2), Palette::muted(), findings_));
    findingRows_ = new KeyedRows<std::string, ItemRow>(findingsStack_, 1);
    stack->addWidget(findings_);

    count_ = label({}, Fonts::ui(10), Palette::muted(), card_);
    stack->addWidget(count_);
    return card_;
}

void TodayView::sync(Aspects aspects) {
    // While the workspace opens, its newest mail shows as soon as it is read,
    // and nothing offers to connect an account it may well have.
    bool opening = model_.isOpeningMail() && model_.messages().empty();
    // Welcome and opening both need an empty message list and differ only in whether mail is still
    // being opened. As soon as one message exists the working page shows, even if opening goes on.
    bool welcome = model_.messages().empty() && !model_.isOpeningMail();
    pages_->setCurrentWidget(opening ? opening_ : welcome ? welcome_ : working_);
    if (welcome || opening) {
        workingSynced_ = false;
        return;
    }
    // The working layout missed every publish while the welcome showed.
    if (!workingSynced_) aspects = kAllAspects;
    workingSynced_ = true;
    // The date is read from the clock whenever the page is brought up to date.
    todayViewSetShown(date_, TodayDates::withFields("EEEEMMMMd", model_.clock().now()));
    // The aspects that can change the card or its lists. syncRows repeats this set for its own
    // guards, so the two must stay equal.
    const Aspects shown = Aspect::briefing | Aspect::watches | Aspect::messages | Aspect::people |
                          Aspect::workspace | Aspect::accounts;
    if (aspects & shown) {
        syncBriefing();
        syncEarlierMenu();
    }
    // Gets the aspects unfiltered, because the reply and follow-up sections judge for themselves
    // what concerns them.
    syncRows(aspects);
    if (aspects & shown) syncFolding(false);
    // Runs after syncRows so that rows just made get their enabled state too. Operation and chat
    // are added here because they can affect what is enabled without changing a list.
    if (aspects & (shown | Aspect::operation | Aspect::chat)) syncEnabled();
    rail_->sync(aspects);
    // Rows made since: Tab still reads the page top to bottom, the rail last.
    if (aspects & shown) orderTabsAsRead(working_);
}

// Fills the lists from the top down until the row budget is used up, then queues another turn for
// the rest. Each turn starts with a fresh budget, and rowsLeft_ is set by any list that could not
// finish.
void TodayView::syncRows(Aspects aspects) {
    const Aspects shown = Aspect::briefing | Aspect::watches | Aspect::messages | Aspect::people |
                          Aspect::workspace | Aspect::accounts;
    rowBudget_ = kRowsPerTurn;
    rowsLeft_ = false;
    // In the order they show, so the top of the page is made first.
    if (aspects & shown) {
        syncPinned();
        syncGroups();
        syncFindings();
    }
    const auto& replies = model_.state().replies;
    // The reply list may be absent or present but empty; both hide the section.
    replyHolder_->setVisible(replies && !replies->empty());
    if (!replyQueue_->sync(aspects, &rowBudget_)) rowsLeft_ = true;
    followUpHolder_->setVisible(!model_.followUps().empty());
    if (!followUps_->sync(aspects, &rowBudget_)) rowsLeft_ = true;
    if (aspects & shown) syncDone();
    // moreQueued_ allows one pending turn at a time. A sync that comes in between does its own
    // share of rows but does not queue a second timer.
    if (!rowsLeft_ || moreQueued_) return;
    moreQueued_ = true;
    // A zero delay lets waiting events run first, so the page can paint and answer clicks between
    // turns. With this as context, the call is dropped if the page is destroyed.
    QTimer::singleShot(0, this, [this, shown] {
        moreQueued_ = false;
        // Passes the full set even if the first call had fewer aspects; otherwise the guarded
        // lists would be skipped and stay incomplete.
        syncRows(shown);
        // New rows need the same two finishing steps that sync() takes after syncRows. Folding is
        // not repeated, since it belongs to the accordions and not to their rows.
        syncEnabled();
        orderTabsAsRead(working_);
    });
}

// Shows exactly one of three forms: headline with running count, plain Markdown with sources, or
// the offer to generate a briefing.
void TodayView::syncBriefing() {
    const WorkspaceState& state = model_.state();
    const auto& briefing = state.briefing;
    // This tests whether the briefing has an item list, not whether the list holds anything: an
    // empty list still gives the itemized form.
    bool itemized = briefing && briefing->items;
    bool plain = briefing && !briefing->items;
    if (briefing) todayViewSetShown(updated_, updatedText(*briefing, model_.clock().now()));
    updated_->setVisible(briefing.has_value());
    earlier_->setVisible(state.pastBriefings && !state.pastBriefings->empty());

    headline_->setVisible(itemized);
    count_->setVisible(itemized);
    if (itemized) {
        todayViewSetShown(headline_, todayViewQ(briefing->text));
        todayViewSetShown(count_, runningCount(*briefing->items));
    }
    markdown_->setVisible(plain);
    rule_->setVisible(plain);
    chips_->setVisible(plain);
    if (plain) {
        markdown_->setText(todayViewQ(briefing->text));
        chips_->setSources(briefing->sources);
    }
    noBriefing_->setVisible(!briefing);
    generate_->setVisible(!briefing);
}

ItemRow* TodayView::makeRow() {
    return new ItemRow(model_);
}

void TodayView::fillBriefingRow(ItemRow* row, const BriefingItem& item) {
    ItemRow::Fields fields;
    fields.title = item.title;
    fields.detail = item.detail;
    fields.due = item.due;
    fields.dueDate = item.dueDate;
    fields.sources = item.sources;
    fields.done = item.done;
    // The callbacks outlive this call, while item belongs to a list local to the sync. They
    // therefore hold the model pointer and their own copies of the id or item.
    AppModel* model = &model_;
    UUID id = item.id;
    fields.toggle = [model, id] { model->toggleBriefingItem(id); };
    // Without a due date the calendar action is left unset.
    if (item.dueDate) fields.calendar = [model, item] { ItemRow::addToCalendar(*model, item); };
    fields.found = item.added;
    fields.pin = [model, item] { model->togglePin(item); };
    fields.trash = [model, item] { model->moveToTrash(item); };
    // Fixed to false because openItems and doneItems both leave out pinned items, so no row filled
    // here is a pinned one.
    fields.pinned = false;
    row->setFields(std::move(fields));
}

// Fills the three groups of open items. Without an itemized briefing each gets an empty list,
// which hides the group and leaves it no items.
void TodayView::syncGroups() {
    const WorkspaceState& state = model_.state();
    bool itemized = state.briefing && state.briefing->items;
    for (std::size_t index = 0; index < std::size(kKinds); ++index) {
        Accordion* group = groups_[index];
        std::vector<BriefingItem> items =
            itemized ? openItems(state, kKinds[index]) : std::vector<BriefingItem>{};
        group->setVisible(!items.empty());
        group->setCount(items.size());
        // Rows are matched to items by id, so an item keeps its row when its text or its place in
        // the list changes.
        if (!group->rows().sync(
                items, [](const BriefingItem& item) { return item.id.string(); },
                [this](const BriefingItem&) { return makeRow(); },
                [this](ItemRow* row, const BriefingItem& item) { fillBriefingRow(row, item); }, &rowBudget_))
            rowsLeft_ = true;
    }
}

// An item ticked off leaves its group and turns up here at the next sync, because openItems and
// doneItems split the same list on the done flag.
void TodayView::syncDone() {
    std::vector<BriefingItem> done = doneItems(model_.state());
    done_->setVisible(!done.empty());
    done_->setCount(done.size());
    if (!done_->rows().sync(
            done, [](const BriefingItem& item) { return item.id.string(); },
            [this](const BriefingItem&) { return makeRow(); },
            [this](ItemRow* row, const BriefingItem& item) { fillBriefingRow(row, item); }, &rowBudget_))
        rowsLeft_ = true;
}

// Pinned items come from their own list in the state, so they show even when there is no briefing,
// and stay in place when done.
void TodayView::syncPinned() {
    const auto& pinned = model_.state().pinned;
    bool shown = pinned && !pinned->empty();
    pinned_->setVisible(shown);
    std::vector<BriefingItem> items = shown ? *pinned : std::vector<BriefingItem>{};
    pinned_->setCount(items.size());
    AppModel* model = &model_;
    bool complete = pinned_->rows().sync(
        items, [](const BriefingItem& item) { return item.id.string(); },
        [this](const BriefingItem&) { return makeRow(); },
        [model](ItemRow* row, const BriefingItem& item) {
            ItemRow::Fields fields;
            fields.title = item.title;
            fields.detail = item.detail;
            fields.due = item.due;
            fields.dueDate = item.dueDate;
            fields.sources = item.sources;
            fields.done = item.done;
            UUID id = item.id;
            // Works on the pinned list, unlike the rows of the briefing, which call
            // toggleBriefingItem.
            fields.toggle = [model, id] { model->togglePinnedDone(id); };
            if (item.dueDate) fields.calendar = [model, item] { ItemRow::addToCalendar(*model, item); };
            fields.pin = [model, item] { model->togglePin(item); };
            fields.trash = [model, item] { model->moveToTrash(item); };
            fields.pinned = true;
            row->setFields(std::move(fields));
        },
        &rowBudget_);
    if (!complete) rowsLeft_ = true;
}

// Findings reuse the item row, but only with what applies to them: read stands for done, ticking
// marks the insight as seen, and no pin, trash or calendar action is set.
void TodayView::syncFindings() {
    std::vector<Insight> shown = model_.shownTopicFindings();
    findings_->setVisible(!shown.empty());
    AppModel* model = &model_;
    bool complete = findingRows_->sync(
        shown, [](const Insight& insight) { return insight.id.string(); },
        [this](const Insight&) { return makeRow(); },
        [model](ItemRow* row, const Insight& insight) {
            ItemRow::Fields fields;
            fields.title = insight.title;
            fields.detail = insight.detail;
            fields.sources = insight.sources;
            fields.done = insight.isRead;
            UUID id = insight.id;
            fields.toggle = [model, id] { model->markInsightSeen(id); };
            fields.found = insight.date;
            row->setFields(std::move(fields));
        },
        &rowBudget_);
    if (!complete) rowsLeft_ = true;
}

void TodayView::syncEarlierMenu() {
    const auto& past = model_.state().pastBriefings;
    std::size_t stored = past ? past->size() : 0;
    // The dates serve as a fingerprint of the menu: if they and the number of entries are
    // unchanged, the menu is left alone, so a sync does not clear it while it is open.
    std::vector<double> dates;
    for (std::size_t position : earlierBriefings(stored))
        dates.push_back((*past)[position].date.seconds);
    if (dates == menuDates_ && earlierMenu_->actions().size() == static_cast<int>(dates.size())) return;
    menuDates_ = dates;
    earlierMenu_->clear();
    for (std::size_t position : earlierBriefings(stored)) {
        const ProfileSummary& briefing = (*past)[position];
        QString title = TodayDates::withFields("EEEMMMd", briefing.date);
        QAction* entry = earlierMenu_->addAction(title);
        // The entry opens the briefing stored at its position when it was made.
        ProfileSummary chosen = briefing;
        // The entry carries its own copy, so it still opens the right briefing if the stored list
        // shifts before the next rebuild.
        connect(entry, &QAction::triggered, this, [this, chosen] { showPastBriefing(chosen); });
    }
}

// The two briefing buttons are off while the model is busy with anything. Each row works out its
// own state, so every list has to be walked, folded or hidden ones included.
void TodayView::syncEnabled() {
    bool busy = model_.busy().has_value();
    update_->setEnabled(!busy);
    generate_->setEnabled(!busy);
    for (Accordion* group : groups_)
        for (const std::string& key : group->rows().keys())
            group->rows().row(key)->syncEnabled();
    for (const std::string& key : done_->rows().keys())
        done_->rows().row(key)->syncEnabled();
    for (const std::string& key : pinned_->rows().keys())
        pinned_->rows().row(key)->syncEnabled();
    for (const std::string& key : findingRows_->keys())
        findingRows_->row(key)->syncEnabled();
}

// Applies the stored folding to all accordions. Called with true after a click and with false from
// sync(), where nothing should appear to move.
void TodayView::syncFolding(bool animated) {
    QSettings& defaults = model_.userDefaults();
    QString stored = defaults.value(kCollapsedGroups, "done").toString();
    for (std::size_t index = 0; index < std::size(kKinds); ++index)
        groups_[index]->setFolded(isFolded(stored, groupKey(kKinds[index])), animated);
    done_->setFolded(isFolded(stored, "done"), animated);
    pinned_->setFolded(defaults.value(kPinnedCollapsed, false).toBool(), animated);
}

void TodayView::showPastBriefing(const ProfileSummary& briefing) {
    // Only one sheet is open at a time. The old one is disconnected before it is closed, since its
    // finished handler would set sheet_ to null and the deleteLater call below would then have no
    // object.
    if (sheet_) {
        disconnect(sheet_, nullptr, this, nullptr);
        sheet_->close();
        sheet_->deleteLater();
    }
    pastBriefing_ = briefing;
    sheet_ = new PastBriefingView(model_, briefing, this);
    // The sheet deletes itself once closed; the finished handler drops the page's pointer and its
    // record of the open briefing.
    sheet_->setAttribute(Qt::WA_DeleteOnClose);
    sheet_->setWindowModality(Qt::WindowModal);
    connect(sheet_, &QDialog::finished, this, [this] {
        pastBriefing_.reset();
        sheet_ = nullptr;
    });
    // open() returns at once and blocks only this window, so syncs go on behind the sheet.
    sheet_->open();
}

// ---- Plain functions ----

QString TodayView::groupKey(BriefingItem::Kind kind) {
    // The key serves as object name and is also written to the settings, so changing a raw value
    // would lose the folding users have stored for that group.
    return todayViewQ(std::string(rawValue(kind)));
}

QString TodayView::groupTitle(BriefingItem::Kind kind) {
    switch (kind) {
    case BriefingItem::Kind::action:
        return "Needs you";
    case BriefingItem::Kind::deadline:
        return "Coming up";
    case BriefingItem::Kind::update:
        return "FYI";
    }
    // Reached only by a value outside the three kinds.
    return {};
}

namespace {

// Compares by id alone, so an item counts as pinned even if its pinned copy differs in text or
// done state.
bool isPinned(const WorkspaceState& state, const UUID& id) {
    if (!state.pinned) return false;
    return std::any_of(state.pinned->begin(), state.pinned->end(),
                       [&](const BriefingItem& pinned) { return pinned.id == id; });
}

} // namespace

std::vector<BriefingItem> TodayView::openItems(const WorkspaceState& state, BriefingItem::Kind kind) {
    std::vector<BriefingItem> open;
    if (!state.briefing || !state.briefing->items) return open;
    // Done items go to the done list and pinned ones to the pinned list, so an item is not shown
    // twice.
    for (const BriefingItem& item : *state.briefing->items)
        if (item.kind == kind && !item.done && !isPinned(state, item.id)) open.push_back(item);
    // Newest first, with undated items last. Testing a before b makes two undated items compare as
    // equal, and the stable sort keeps equals in briefing order: times 10, none, 30, none become
    // 30, 10, none, none.
    std::stable_sort(open.begin(), open.end(), [](const BriefingItem& a, const BriefingItem& b) {
        if (!a.added) return false;
        if (!b.added) return true;
        return a.added->seconds > b.added->seconds;
    });
    return open;
}

// Takes all kinds together and keeps the briefing's order, with no sorting by date.
std::vector<BriefingItem> TodayView::doneItems(const WorkspaceState& state) {
    std::vector<BriefingItem> done;
    if (!state.briefing || !state.briefing->items) return done;
    for (const BriefingItem& item : *state.briefing->items)
        if (item.done && !isPinned(state, item.id)) done.push_back(item);
    return done;
}

QString TodayView::runningCount(const std::vector<BriefingItem>& items) {
    QString caption = "Today’s running list";
    // Avoids a caption that says "0 of 0 done". With five items, two of them done, the text ends
    // in "2 of 5 done"; pinned items in the briefing are counted too.
    if (items.empty()) return caption;
    auto done = std::count_if(items.begin(), items.end(), [](const BriefingItem& item) { return item.done; });
    return caption + " · " + QString::number(done) + " of " + QString::number(items.size()) + " done";
}

// Counts back from the end of the stored list, at most 60 positions: 3 stored gives 2, 1, 0, and
// 100 stored gives 99 down to 40. As taken stays below stored, the unsigned subtraction cannot
// wrap.
std::vector<std::size_t> TodayView::earlierBriefings(std::size_t stored) {
    std::vector<std::size_t> positions;
    for (std::size_t taken = 0; taken < stored && taken < kEarlierLimit; ++taken)
        positions.push_back(stored - 1 - taken);
    return positions;
}

namespace {

QStringList pieces(const QString& stored) {
    // Skipping empty parts means that an empty setting yields no keys at all, and a doubled comma
    // adds none.
    return stored.split(',', Qt::SkipEmptyParts);
}

} // namespace

bool TodayView::isFolded(const QString& stored, const QString& key) {
    // Compares whole keys, so a key that is only part of another one does not match.
    return pieces(stored).contains(key);
}

// wasFolded is the state before the click: a folded key is removed, an open one added. The set
// drops duplicates and fixes the order, so "update,done" with "action" added becomes
// "action,done,update" whatever the order of clicks.
QString TodayView::toggled(const QString& stored, const QString& key, bool wasFolded) {
    QStringList list = pieces(stored);
    std::set<QString> keys(list.begin(), list.end());
    if (wasFolded)
        keys.erase(key);
    else
        keys.insert(key);
    // Plain string order (QString compares by UTF-16 code units).
    QStringList joined(keys.begin(), keys.end());
    return joined.join(',');
}

// Names what a click will do and not the present state: "FYI" with 3 items reads "Show 3 FYI
// items" while folded and "Collapse FYI" while open.
QString TodayView::headerName(const QString& title, std::size_t count, bool folded) {
    if (folded) return "Show " + QString::number(count) + " " + title + " items";
    return "Collapse " + title;
}

QString TodayView::updatedText(const ProfileSummary& briefing, Date now) {
    // A briefing that has no update time falls back to its own date.
    return "Updated " + DateFormats::shortStamp(briefing.updated.value_or(briefing.date), now);
}

// ---- For the tests ----

bool TodayView::showsWelcome() const {
    // Also false while the opening page shows, since that is a page of its own.
    return pages_->currentWidget() == welcome_;
}

QWidget* TodayView::briefingCard() const {
    return card_;
}

QAbstractButton* TodayView::updateButton() const {
    return update_;
}

QAbstractButton* TodayView::generateButton() const {
    return generate_;
}

QAbstractButton* TodayView::earlierButton() const {
    return earlier_;
}

Accordion* TodayView::group(BriefingItem::Kind kind) const {
    // Looks the kind up in kKinds instead of using its numeric value, so the order of the
    // enumerators does not matter here.
    for (std::size_t index = 0; index < std::size(kKinds); ++index)
        if (kKinds[index] == kind) return groups_[index];
    return nullptr;
}

ItemRow* TodayView::findingRow(const UUID& id) const {
    return findingRows_->row(id.string());
}

} // namespace brevant::views
