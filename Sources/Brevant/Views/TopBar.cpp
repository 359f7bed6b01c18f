/*
 * Shows what the workspace is doing in a strip 62 pixels high, and the current error or notice in
 * a banner. Both widgets build their children once in the constructor and end with a full sync;
 * later syncs only show, hide and refill those children from the AppModel. Clicks go to the model,
 * and the widgets show the result at the next sync(). A one-shot timer refreshes the status text
 * in between, because the time since the last sync grows without any change in the model.
 */
#include "TopBar.h"

#include "Components/DateFormats.h"
#include "Components/Fonts.h"
#include "Components/Palette.h"

#include <QHBoxLayout>
#include <QPainter>

#include <algorithm>
#include <cmath>

namespace brevant::views {

// The first match wins, so the order of the tests is the priority. Opening mail is tested before
// the accounts, so an account list that is still empty at that moment does not read as "No
// accounts connected". With monitoring on and a last sync known, the result is "Live sync on ·
// synced " and the relative phrase.
QString statusLine(const AppModel& model, Date now) {
    if (model.busy()) return QString::fromStdString(*model.busy());
    if (model.backgroundStatus()) return QString::fromStdString(*model.backgroundStatus());
    if (model.isOpeningMail()) return "Opening your mail…";
    if (model.state().accounts.empty()) return "No accounts connected";
    QString mode = model.state().preferences.monitoring ? "Live sync on" : "Manual sync";
    if (auto last = model.lastSync()) return mode + " · synced " + DateFormats::relativePhrase(*last, now);
    return mode;
}

namespace {

class Dot final : public QWidget {
public:
    explicit Dot(QWidget* parent) : QWidget(parent) { setFixedSize(5, 5); }
    void setColour(QColor colour) {
        colour_ = std::move(colour);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(colour_);
        painter.drawEllipse(QRectF(rect()));
    }

private:
    QColor colour_;
};

class Separator final : public QWidget {
public:
    explicit Separator(QWidget* parent) : QWidget(parent) { setFixedSize(9, 13); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.fillRect(QRect(4, 0, 1, 13), Palette::line());
    }
};

// Takes the items over: each is reparented to the new holder, so labels made without a parent get
// their owner here, and hiding the holder hides the whole group.
QWidget* row(QWidget* parent, int spacing, std::initializer_list<QWidget*> items) {
    auto* group = new QWidget(parent);
    auto* layout = new QHBoxLayout(group);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(spacing);
    for (QWidget* item : items) {
        item->setParent(group);
        layout->addWidget(item, 0, Qt::AlignVCenter);
    }
    return group;
}

} // namespace

TopBar::TopBar(AppModel& model, std::function<void()> openSettings, QWidget* parent)
    : QWidget(parent), model_(model), openSettings_(std::move(openSettings)) {
    setFixedHeight(62);
    auto* bar = new QHBoxLayout(this);
    // The bottom margin of 1 keeps the children clear of the line that paintEvent draws on the
    // last pixel row.
    bar->setContentsMargins(38, 0, 38, 1);
    bar->setSpacing(12);

    QFont small = Fonts::ui(11);
    auto* sampleIcon = new SymbolView(Symbol{"square.stack.3d.up"}, 12, Palette::accent());
    sample_ = row(this, 8,
                  {sampleIcon, makeLabel("Sample workspace", small, Palette::accent()),
                   makeLabel("· Fictional mail", small, Palette::muted())});
    progress_ = new QProgressBar();
    progress_->setFixedSize(200, 6);
    progress_->setTextVisible(false);
    progress_->setAccessibleName("Mail progress");
    // HexArgb keeps the alpha of 0.8 in the groove's colour, which plain name() would drop. The
    // radius of 3 is half the bar's height, so the ends are round.
    progress_->setStyleSheet(
        QString("QProgressBar { background: %1; border: none; border-radius: 3px; }"
                "QProgressBar::chunk { background: %2; border-radius: 3px; }")
            .arg(Palette::at(Palette::line(), 0.8).name(QColor::HexArgb), Palette::accent().name()));
    syncing_ = row(this, 8, {makeLabel("Syncing mail", small, Palette::muted()), progress_});
    dot_ = new Dot(this);
    status_ = makeLabel({}, small, Palette::muted());
    status_->setAccessibleName("Status");
    fictional_ = makeLabel("· Fictional mail", small, Palette::accent());
    // sync() reaches this holder through dot_->parentWidget(), so the dot must stay its direct
    // child.
    auto* line = row(this, 8, {dot_, status_, fictional_});
    line->setObjectName("statusGroup");
    bar->addWidget(sample_);
    bar->addWidget(syncing_);
    bar->addWidget(line);
    bar->addStretch(1);

    spinner_ = new Spinner(16, this);
    stop_ = new QuietButton("Stop", this);
    stop_->setAccessibleName("Stop");
    backgroundSpinner_ = new Spinner(12, this);
    stopBackground_ = new QuietButton("Stop", this);
    stopBackground_->setAccessibleName("Stop background check");
    stopBackground_->setToolTip("Stop this background check");
    connect_ = new PlainButton(std::nullopt, "Connect email", Fonts::ui(11, QFont::Medium), Palette::accent(), this);
    connect_->setAccessibleName("Connect email");
    newMessage_ = new PlainButton(Symbol{"square.and.pencil"}, {}, small, Palette::ink(), this);
    newMessage_->setSymbolPixels(15);
    newMessage_->setToolTip("New message");
    newMessage_->setAccessibleName("New message");
    separator_ = new Separator(this);
    sync_ = new PlainButton(Symbol{"arrow.triangle.2.circlepath"}, "Sync", small, Palette::ink(), this);
    sync_->setAccessibleName("Sync");
    for (QWidget* control : std::initializer_list<QWidget*>{spinner_, stop_, backgroundSpinner_, stopBackground_,
                                                            connect_, newMessage_, separator_, sync_})
        bar->addWidget(control, 0, Qt::AlignVCenter);

    QObject::connect(stop_, &QPushButton::clicked, this, [this] { model_.cancel(); });
    QObject::connect(stopBackground_, &QPushButton::clicked, this, [this] { model_.cancelBackground(); });
    QObject::connect(connect_, &QAbstractButton::clicked, this, [this] {
        model_.load(false);
        if (openSettings_) openSettings_();
    });
    QObject::connect(newMessage_, &QAbstractButton::clicked, this, [this] { model_.presentCompose(std::nullopt); });
    QObject::connect(sync_, &QAbstractButton::clicked, this, [this] { model_.sync(); });

    minute_.setSingleShot(true);
    QObject::connect(&minute_, &QTimer::timeout, this, [this] {
        minutePassed();
        scheduleMinute();
    });
    scheduleMinute();
    // Has to come last: it uses the child widgets, whose pointers hold no value until the lines
    // above set them.
    sync(kAllAspects);
}

void TopBar::scheduleMinute() {
    // The status line is redrawn at the start of every minute of the clock.
    double seconds = model_.clock().now().unix();
    // The wait is worked out from the model's clock each time, so delays do not add up. At 125.0
    // seconds the clock is 5 seconds into a minute: 55,000 ms remain, and 5 more put the target
    // just past the boundary.
    double intoMinute = std::fmod(seconds, 60.0);
    minute_.start(static_cast<int>(std::ceil((60.0 - intoMinute) * 1000.0)) + 5);
}

void TopBar::minutePassed() {
    status_->setText(statusLine(model_, model_.clock().now()));
}

void TopBar::sync(Aspects) {
    // Everything here is cheap to compare, so every publish brings it all up to date.
    bool busy = model_.busy().has_value();
    bool demo = model_.isDemo();
    bool hasAccounts = !model_.state().accounts.empty();
    const auto& progress = model_.mailProgress() ? model_.mailProgress() : model_.backgroundProgress();

    // Exactly one of the three left groups shows. The sample marker needs a demo with no running
    // operation; otherwise progress takes the place of the dot and status line. A busy demo
    // therefore shows its operation as a real workspace does.
    sample_->setVisible(demo && !busy);
    syncing_->setVisible(!(demo && !busy) && progress.has_value());
    dot_->parentWidget()->setVisible(!(demo && !busy) && !progress.has_value());
    if (progress) {
        // Only an import with a known total gets a measured bar: 30 of 120 is 0.25, so 250 of
        // 1000. The clamp holds the bar at full if the completed count passes the total, and the
        // test of the total prevents a division by zero.
        if (progress->step == MailProgress::Step::importing && progress->total > 0) {
            double fraction =
                std::clamp(static_cast<double>(progress->completed) / static_cast<double>(progress->total), 0.0, 1.0);
            progress_->setRange(0, 1000);
            progress_->setValue(static_cast<int>(std::lround(fraction * 1000)));
        } else {
            // A range of 0 to 0 puts QProgressBar into its busy state, which claims no measured
            // share.
            progress_->setRange(0, 0);
        }
        QString title = QString::fromStdString(progress->title());
        progress_->setToolTip(title);
        progress_->setAccessibleDescription(title);
    }
    dotColour_ = !demo && hasAccounts && model_.state().preferences.monitoring ? Palette::signal()
                                                                                : Palette::at(Palette::muted(), 0.5);
    // dot_ is declared as a plain QWidget because Dot is local to this source file; the cast is
    // right as long as the constructor stores a Dot there.
    static_cast<Dot*>(dot_)->setColour(dotColour_);
    status_->setText(statusLine(model_, model_.clock().now()));
    fictional_->setVisible(demo);

    // One set of controls shows at a time, in this priority: running operation, background work,
    // sample, normal. In the normal case without accounts, Sync stays visible but disabled, while
    // New message and the separator are hidden.
    bool background = !busy && model_.backgroundStatus().has_value();
    bool sample = !busy && !background && demo;
    bool normal = !busy && !background && !demo;
    spinner_->setVisible(busy);
    stop_->setVisible(busy);
    // During a cancel the button is disabled as well as renamed, so a second click cannot call
    // cancel() again.
    stop_->setText(model_.isCancelling() ? "Stopping…" : "Stop");
    stop_->setEnabled(!model_.isCancelling());
    backgroundSpinner_->setVisible(background);
    stopBackground_->setVisible(background);
    connect_->setVisible(sample);
    newMessage_->setVisible(normal && hasAccounts);
    separator_->setVisible(normal && hasAccounts);
    sync_->setVisible(normal);
    sync_->setEnabled(!demo && hasAccounts);
}

void TopBar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(QRect(0, height() - 1, width(), 1), Palette::at(Palette::line(), 0.45));
}

// ---- Banner ----

Banner::Banner(AppModel& model, QWidget* parent) : QWidget(parent), model_(model) {
    setObjectName("banner");
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 14, 14, 14);
    row->setSpacing(10);
    icon_ = new SymbolView(Symbol{"exclamationmark.circle"}, 14, Palette::error(), this);
    row->addWidget(icon_, 0, Qt::AlignTop);
    text_ = makeLabel({}, Fonts::ui(12), Palette::ink(), this);
    text_->setWordWrap(true);
    text_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    row->addWidget(text_, 1, Qt::AlignTop);
    dismiss_ = new PlainButton(Symbol{"xmark"}, {}, Fonts::ui(12), Palette::ink(), this);
    dismiss_->setSymbolPixels(13);
    dismiss_->setAccessibleName("Dismiss notification");
    row->addWidget(dismiss_, 0, Qt::AlignTop);
    QObject::connect(dismiss_, &QAbstractButton::clicked, this, [this] { model_.dismissBanner(); });
    sync(kAllAspects);
}

// An error hides a notice that is present at the same time. With neither, the method returns
// before it reads a text, because dereferencing an empty optional is undefined; isError_ then
// keeps its last value while the banner is hidden.
void Banner::sync(Aspects) {
    const auto& error = model_.error();
    const auto& notice = model_.notice();
    setVisible(error || notice);
    if (!error && !notice) return;
    isError_ = error.has_value();
    QColor foreground = isError_ ? Palette::error() : Palette::ink();
    icon_->setSymbol(isError_ ? Symbol{"exclamationmark.circle"} : Symbol{"checkmark.circle"});
    icon_->setColor(foreground);
    setTextColor(text_, foreground);
    // A screen reader hears the sentence itself.
    QString text = QString::fromStdString(isError_ ? *error : *notice);
    text_->setText(text);
    text_->setAccessibleName(text);
    dismiss_->setColor(foreground);
    // paintEvent picks the background from isError_, so a change between error and notice needs a
    // repaint.
    update();
}

void Banner::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), isError_ ? Palette::at(Palette::error(), 0.08) : Palette::at(Palette::signal(), 0.07));
}

} // namespace brevant::views
