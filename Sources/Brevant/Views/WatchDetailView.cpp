/*
 * Builds the page of one topic once and then brings it up to the model's state in `sync`. The page
 * keeps the topic's id and looks the topic up afresh each time, so it holds no pointer into the
 * model between calls. A sync takes the topic's findings, derives the matched emails from them and
 * from the topic's last sources, and hands both lists to keyed rows, which get one callback to
 * make a widget and another to fill it. Clicks go straight to the model: opening an email, going
 * back to the list or starting a check.
 */
#include "WatchDetailView.h"

#include "Components/Buttons.h"
#include "Components/DateFormats.h"
#include "Components/Fonts.h"
#include "Components/Markdown.h"
#include "Components/Palette.h"
#include "Components/SourceChips.h"
#include "Components/Surfaces.h"
#include "RuleEditor.h"
#include "SettingsControls.h"
#include "WatchPieces.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include <algorithm>
#include <set>

namespace brevant::views {

namespace {

QString watchDetailViewQ(const std::string& text) {
    return QString::fromStdString(text);
}

// Text and accessible name change together or not at all, so a screen reader is told the wording
// that is shown. Only the text is compared: a name changed elsewhere stays until the text changes.
void watchDetailViewSetLabel(QLabel* label, const QString& text) {
    if (label->text() == text) return;
    label->setText(text);
    label->setAccessibleName(text);
}

} // namespace

// One email that matched the topic: its subject over its sender, its day at
// the end; a click opens it.
class WatchEmailRow final : public QAbstractButton {
public:
    WatchEmailRow(AppModel& model, QWidget* parent) : QAbstractButton(parent), model_(model) {
        setCursor(Qt::PointingHandCursor);
        setToolTip("Open this email");
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 4, 0, 4);
        row->setSpacing(12);
        auto* column = new QVBoxLayout();
        column->setSpacing(3);
        title_ = makeLabel({}, Fonts::ui(13, QFont::Medium), Palette::ink(), this);
        title_->setWordWrap(true);
        title_->setAlignment(Qt::AlignLeft | Qt::AlignTop);
        // Caps the wrapped subject at the height of two lines; a longer one is cut off there
        // instead of stretching the row.
        title_->setMaximumHeight(2 * QFontMetrics(title_->font()).lineSpacing());
        column->addWidget(title_);
        sender_ = makeLabel({}, Fonts::ui(11), Palette::muted(), this);
        column->addWidget(sender_);
        row->addLayout(column, 1);
        date_ = makeLabel({}, Fonts::ui(11), Palette::muted(), this);
        row->addWidget(date_, 0, Qt::AlignTop);
        // Letting the mouse pass through the labels makes a press, release or hover over the text
        // reach the button itself rather than a label first.
        for (QLabel* label : {title_, sender_, date_})
            label->setAttribute(Qt::WA_TransparentForMouseEvents);
        hoverSurface(this, 8);
        // The click reads `source_` when it happens, so a row that `present` has given another
        // email opens the new one.
        QObject::connect(this, &QAbstractButton::clicked, this, [this] { model_.openSource(source_); });
    }

    void present(const Source& source) {
        source_ = source;
        watchDetailViewSetLabel(title_, watchDetailViewQ(source.title));
        watchDetailViewSetLabel(sender_, watchDetailViewQ(source.sender));
        // Visibility is set both ways, because a row can be presented again with or without a
        // date. A hidden label keeps its old text.
        date_->setVisible(source.date.has_value());
        if (source.date)
            watchDetailViewSetLabel(date_, DateFormats::shortDay(*source.date, model_.clock().now()));
        setAccessibleName(watchDetailViewQ(source.title));
        // The button's own text is never drawn, since `paintEvent` is empty; it carries the
        // subject for code that asks the button for its text.
        setText(watchDetailViewQ(source.title));
    }
    QSize sizeHint() const override { return layout()->sizeHint(); }
    bool hasHeightForWidth() const override { return true; }
    // The subject wraps, so the height depends on the width. Passing the question to the layout
    // lets a narrow row grow to a second subject line.
    int heightForWidth(int width) const override { return layout()->totalHeightForWidth(width); }

protected:
    // QAbstractButton leaves this function pure virtual, so an override is needed; the labels are
    // child widgets and paint themselves.
    void paintEvent(QPaintEvent*) override {}

private:
    AppModel& model_;
    Source source_;
    QLabel* title_;
    QLabel* sender_;
    QLabel* date_;
};

// One finding: when it was found, its text and its sources.
class WatchFindingBlock final : public QWidget {
public:
    WatchFindingBlock(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
        auto* column = new QVBoxLayout(this);
        column->setContentsMargins(0, 0, 0, 0);
        column->setSpacing(6);
        found_ = makeLabel({}, Fonts::ui(10), Palette::muted(), this);
        column->addWidget(found_);
        detail_ = new MarkdownText(model_, {}, this);
        column->addWidget(detail_);
        chips_ = new SourceChips(model_, this);
        column->addWidget(chips_);
    }

    // The stamp is worded against the model's clock at this moment, so it changes only when the
    // finding is presented again.
    void present(const Insight& insight) {
        watchDetailViewSetLabel(found_,
                                "Found " + DateFormats::shortStamp(insight.date, model_.clock().now()));
        detail_->setText(watchDetailViewQ(insight.detail));
        chips_->setSources(insight.sources);
    }

private:
    AppModel& model_;
    QLabel* found_;
    MarkdownText* detail_;
    SourceChips* chips_;
};

// Apart from the title and the rule editor, nothing here is given the topic's content until the
// first sync, which `WatchesView::syncPage` makes before showing the page. Both row keepers begin
// with a null column and get their real one further down.
WatchDetailView::WatchDetailView(AppModel& model, const Watch& watch, QWidget* parent)
    : QWidget(parent), model_(model), watchID_(watch.id), emailRows_(nullptr), findingBlocks_(nullptr) {
    setObjectName("watchDetail");
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    QVBoxLayout* column = nullptr;
    scroll_ = WatchPieces::page("watchDetailPage", 24, column, this);
    outer->addWidget(scroll_);
    // The layout's parent widget is the scrolled column itself; the page's pieces are made as its
    // children so that they scroll with it.
    QWidget* columnWidget = column->parentWidget();

    auto* back =
        new PlainButton(Symbol{"arrow.left"}, "All topics", Fonts::ui(12), Palette::accent(), columnWidget);
    back->setAccessibleName("All topics");
    column->addWidget(back, 0, Qt::AlignLeft);

    auto* header = new QHBoxLayout();
    title_ = new PageTitle(watchDetailViewQ(watch.title), std::nullopt, columnWidget);
    header->addWidget(title_, 0, Qt::AlignTop);
    header->addStretch(1);
    checkNow_ = new QuietButton("Check now", columnWidget);
    checkNow_->setAccessibleName("Check now");
    header->addWidget(checkNow_, 0, Qt::AlignTop);
    column->addLayout(header);

    // The topic: instruction, rule, last actions.
    auto* topicSection = new QVBoxLayout();
    topicSection->setSpacing(12);
    instruction_ = WatchPieces::paragraph(Fonts::ui(13), Palette::muted(), 5, columnWidget);
    instruction_->setObjectName("instruction");
    topicSection->addWidget(instruction_);
    rule_ = new RuleEditor(model_, watch, columnWidget);
    topicSection->addWidget(rule_);
    actions_ = WatchPieces::actionsLine(columnWidget);
    topicSection->addWidget(actions_);
    column->addLayout(topicSection);

    // The emails.
    auto* emails = new QWidget(columnWidget);
    emails->setObjectName("emails");
    auto* emailColumn = new QVBoxLayout(emails);
    emailColumn->setContentsMargins(0, 0, 0, 0);
    emailColumn->setSpacing(12);
    emailsEyebrow_ = new Eyebrow("Emails · 0", emails);
    emailColumn->addWidget(emailsEyebrow_);
    emptyLine_ = makeLabel({}, Fonts::ui(12), Palette::muted(), emails);
    emailColumn->addWidget(emptyLine_);
    // The eyebrow and the empty line are already in the column, two items, which matches the 2
    // given here; the findings column below holds just its eyebrow and gets 1.
    emailRows_ = KeyedRows<std::string, WatchEmailRow>(emailColumn, 2);
    column->addWidget(emails);

    // The findings.
    findings_ = new QWidget(columnWidget);
    findings_->setObjectName("findings");
    auto* findingColumn = new QVBoxLayout(findings_);
    findingColumn->setContentsMargins(0, 0, 0, 0);
    findingColumn->setSpacing(16);
    findingColumn->addWidget(new Eyebrow("Findings", findings_));
    findingBlocks_ = KeyedRows<UUID, WatchFindingBlock>(findingColumn, 1);
    column->addWidget(findings_);
    column->addStretch(1);

    // Clearing the selection is enough: `WatchesView::syncPage` then finds no selected topic,
    // removes this page and shows the list.
    QObject::connect(back, &QAbstractButton::clicked, this, [this] { model_.selectWatch(std::nullopt); });
    QObject::connect(checkNow_, &QAbstractButton::clicked, this, [this] { model_.runWatches(); });
}

// Defined here because the conversion to QAbstractButton needs the full QuietButton class, which
// the header only declares.
QAbstractButton* WatchDetailView::checkNow() const {
    return checkNow_;
}

// Gathering in citation order decides which copy of a repeated message is kept. For example,
// findings citing A (day 3) and B (undated), then last sources A and C (day 5), gather as A, B, A,
// C, shrink to A, B, C and sort to C, A, B.
std::vector<Source> WatchDetailView::emails(const std::vector<Insight>& findings, const Watch& watch) {
    std::vector<Source> all;
    for (const auto& finding : findings)
        all.insert(all.end(), finding.sources.begin(), finding.sources.end());
    if (watch.lastSources) all.insert(all.end(), watch.lastSources->begin(), watch.lastSources->end());
    std::vector<Source> once;
    std::set<std::string> seen;
    // The set copies the id before the source is moved out, and `all` is not read again
    // afterwards.
    for (auto& source : all)
        if (seen.insert(source.id).second) once.push_back(std::move(source));
    // Two undated sources, or two of the same date, come before each other in neither direction,
    // as a sort's comparison must have it; the stable sort then leaves them as gathered. An
    // undated source goes before nothing.
    std::stable_sort(once.begin(), once.end(), [](const Source& a, const Source& b) {
        if (!b.date) return a.date.has_value();
        return a.date && *a.date > *b.date;
    });
    return once;
}

// The list is empty both for a topic checked without a match and for one not checked yet;
// `lastRun` tells them apart.
QString WatchDetailView::emptyText(const Watch& watch) {
    return watch.lastRun ? "No emails have matched this topic yet." : "Not checked yet.";
}

void WatchDetailView::sync(Aspects aspects) {
    const Watch* watch = WatchPieces::topic(model_, watchID_);
    if (!watch) return;
    rule_->sync(aspects);
    // A check needs three things at once: no operation running, at least one message and this
    // topic enabled. Unlike in `WatchesView::canCheck`, another enabled topic does not help.
    if (aspects & (Aspect::operation | Aspect::messages | Aspect::watches))
        checkNow_->setEnabled(!model_.busy() && !model_.messages().empty() && watch->enabled);
    // A change of the operation or the messages alone ends here, so the emails and findings are
    // not gathered again for it.
    if (!(aspects & (Aspect::watches | Aspect::workspace))) return;

    watchDetailViewSetLabel(title_->titleLabel(), watchDetailViewQ(watch->title));
    WatchPieces::setParagraph(instruction_, watchDetailViewQ(watch->instruction), 5);
    WatchPieces::showActions(actions_, *watch);

    std::vector<Insight> found = model_.findings(*watch);
    std::vector<Source> matched = emails(found, *watch);
    // Counted after duplicates are dropped, so the figure agrees with the list handed to the rows.
    emailsEyebrow_->setEyebrowText("Emails · " + QString::number(matched.size()));
    emptyLine_->setVisible(matched.empty());
    if (matched.empty()) watchDetailViewSetLabel(emptyLine_, emptyText(*watch));
    // Rows are keyed by message id, which `emails` has made unique. The section's widget is not
    // kept as a member, so new rows reach it as the eyebrow's parent.
    emailRows_.sync(
        matched, [](const Source& source) { return source.id; },
        [this](const Source&) { return new WatchEmailRow(model_, emailsEyebrow_->parentWidget()); },
        [](WatchEmailRow* row, const Source& source) { row->present(source); });

    // Without findings the whole section goes, eyebrow included, whereas the emails section stays
    // and shows its empty line.
    findings_->setVisible(!found.empty());
    findingBlocks_.sync(
        found, [](const Insight& insight) { return insight.id; },
        [this](const Insight&) { return new WatchFindingBlock(model_, findings_); },
        [](WatchFindingBlock* block, const Insight& insight) { block->present(insight); });
}

} // namespace brevant::views
