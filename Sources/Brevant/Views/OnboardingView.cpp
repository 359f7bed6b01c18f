/*
 * Leads a new user through three pages in one dialog: what the app offers, which AI tool to use
 * and how to bring in mail. setStep keeps the page, the step display and the footer buttons in
 * line with step_. The assistant page is redrawn by syncAssistant from the model's preferences
 * together with checking_ and status_, so a change to these has to be followed by that call. The
 * connection check runs as a task of the model and returns through checked() if the dialog still
 * exists. Skip, Later and the mail buttons leave through finish().
 */
#include "OnboardingView.h"

#include "Components/Buttons.h"
#include "Components/Fonts.h"
#include "Components/Palette.h"
#include "Components/Surfaces.h"
#include "EnvelopeRocket.h"
#include "Screens.h"
#include "SettingsControls.h"

#include "AIClient.h"
#include "ProcessRunner.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPointer>
#include <QSettings>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace brevant::views {

namespace {

// The check of the AI tool's sign-in: unmetered, on a worker thread, not tied
// to the sheet (a check still running when the sheet closes still sets the
// model's status line).
QCoro::Task<void> runCheck(AppModel* model, QPointer<OnboardingView> sheet, Preferences preferences,
                           TaskHandle task) {
    OnboardingView::Status status;
    try {
        auto ask = [preferences](std::stop_token stop) { return AIClient::status(preferences, stop); };
        // The executable runs on the worker and the coroutine is suspended meanwhile, so the sheet
        // may be destroyed before the next line. That is why it is held in a QPointer and tested
        // again below. ok is set only after the await has returned without throwing.
        status.text = co_await onWorker(task, ask);
        status.ok = true;
    } catch (const Cancelled&) {
        co_return;
    } catch (const std::exception& failure) {
        // A failure is an ordinary result here: its message becomes the status text and takes the
        // same way back to the sheet or the model as a success.
        status.text = failure.what();
    }
    if (sheet)
        sheet->checked(std::move(status));
    else
        model->setAIStatus(status.text);
}

// The three capsules under the steps; the current one is long.
class StepIndicator final : public QWidget {
public:
    explicit StepIndicator(QWidget* parent) : QWidget(parent) {
        // One long capsule, two short ones and two gaps: 18 + 6 + 6 + 6 + 6 = 42 pixels. The sum
        // is the same whichever capsule is the long one, so the width can stay fixed.
        setFixedSize(18 + 6 + 6 + 6 + 6, 6);
        setAccessibleName({});
    }
    void setStep(int step) {
        step_ = step;
        update();
    }
    int step() const { return step_; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        double x = 0;
        for (int index = 0; index < 3; ++index) {
            bool current = index == step_;
            double width = current ? 18 : 6;
            painter.setBrush(current ? Palette::accent() : Palette::line());
            painter.drawRoundedRect(QRectF(x, 0, width, 6), 3, 3);
            // The gap is added to the width just drawn, so later capsules shift with the current
            // one. At step 1 they cover 0 to 6, 12 to 30 and 36 to 42.
            x += width + 6;
        }
    }

private:
    int step_ = 0;
};

Symbol symbolOf(Destination destination) {
    switch (destination) {
    case Destination::today:
        return Symbol{"sun.max"};
    case Destination::ask:
        return Symbol{"sparkle"};
    case Destination::people:
        return Symbol{"person.2"};
    case Destination::watches:
        return Symbol{"waveform.path"};
    case Destination::scheduled:
        return Symbol{"clock"};
    }
    // Reached only by a value outside the enumeration. The switch has no default case, so a
    // compiler can warn when a new destination lacks a symbol.
    return Symbol{"sun.max"};
}

QLabel* stepTitle(const QString& text, QWidget* parent) {
    auto* title = makeLabel(text, Fonts::ui(28, QFont::Medium, -1), Palette::ink(), parent);
    title->setAccessibleName(text);
    return title;
}

QString providerName(AIProvider provider) {
    return QString::fromStdString(std::string(rawValue(provider)));
}

} // namespace

OnboardingView::OnboardingView(AppModel& model, QWidget* parent) : QDialog(parent), model_(model) {
    setObjectName("onboardingSheet");
    setWindowTitle("Welcome to Brevant");
    setAccessibleName("Welcome to Brevant");
    setFixedSize(640, 700);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(34, 34, 34, 34);
    column->setSpacing(0);

    auto* header = new QHBoxLayout();
    eyebrow_ = new Eyebrow("Welcome · 1 of 3", this);
    header->addWidget(eyebrow_);
    header->addStretch(1);
    auto* skip = new PlainButton(std::nullopt, "Skip", Fonts::ui(11), Palette::muted(), this);
    skip->setAccessibleName("Skip");
    header->addWidget(skip);
    column->addLayout(header);
    QObject::connect(skip, &QAbstractButton::clicked, this, [this] { finish(); });

    column->addSpacing(26);
    steps_ = new QStackedWidget(this);
    // The order of these calls fixes the step numbers: setStep uses step_ directly as the stack's
    // index, so 0 is the welcome page, 1 the assistant and 2 the mail page.
    steps_->addWidget(welcome());
    steps_->addWidget(assistant());
    steps_->addWidget(mail());
    column->addWidget(steps_, 1);

    auto* footer = new QHBoxLayout();
    footer->setSpacing(10);
    auto* indicator = new StepIndicator(this);
    indicator_ = indicator;
    footer->addWidget(indicator, 0, Qt::AlignVCenter);
    footer->addStretch(1);
    auto* back = new QuietButton("Back", this);
    back->setAccessibleName("Back");
    back_ = back;
    footer->addWidget(back);
    auto* next = new PrimaryButton("Continue", this);
    next->setAccessibleName("Continue");
    continue_ = next;
    footer->addWidget(next);
    column->addLayout(footer);
    QObject::connect(back, &QAbstractButton::clicked, this, [this] { setStep(step_ - 1); });
    QObject::connect(next, &QAbstractButton::clicked, this, [this] { setStep(step_ + 1); });

    noAutoDefault(this);
    // Return continues on the first two steps; the mail step has no default.
    next->setDefault(true);
    // Has to come after the pages, the indicator and both footer buttons exist, because setStep
    // touches all of them. It also hides Back for the first page.
    setStep(0);
    QObject::connect(&model_, &AppModel::changed, this, &OnboardingView::sync);
    // Fills the assistant page once by hand, since the signal connected above reports only later
    // changes.
    sync(kAllAspects);
}

void OnboardingView::setStep(int step) {
    // Keeps a step beyond either end on the last valid page: Back on page 0 asks for -1 and gets
    // 0, Continue on page 2 asks for 3 and gets 2. The display counts from one, so step 1 reads "2
    // of 3".
    step_ = std::clamp(step, 0, 2);
    eyebrow_->setEyebrowText("Welcome · " + QString::number(step_ + 1) + " of 3");
    eyebrow_->setAccessibleName(eyebrow_->text());
    steps_->setCurrentIndex(step_);
    // StepIndicator is local to this source file, so the member has a more general type. The cast
    // holds because the constructor stores nothing else in it.
    static_cast<StepIndicator*>(indicator_)->setStep(step_);
    back_->setVisible(step_ >= 1);
    continue_->setVisible(step_ <= 1);
    // Looks for the tool again on arrival: it may have been installed in the meantime, which
    // changes nothing in the model and so triggers no sync.
    if (step_ == 1) syncAssistant();
}

// ---- Welcome ----

QWidget* OnboardingView::feature(Destination destination, const QString& text, QWidget* parent) {
    auto* row = new QWidget(parent);
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(0, 0, 0, 0);
    line->setSpacing(14);
    auto* tile = new TintedBox(Palette::at(Palette::accent(), 0.08), 9, row);
    tile->setFixedSize(32, 32);
    auto* tileLayout = new QHBoxLayout(tile);
    tileLayout->setContentsMargins(0, 0, 0, 0);
    tileLayout->addWidget(new SymbolView(symbolOf(destination), 14, Palette::accent(), tile), 0,
                          Qt::AlignCenter);
    // Aligned to the top so the tile stays level with the title when the text beside it wraps to
    // several lines.
    line->addWidget(tile, 0, Qt::AlignTop);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(3);
    QString title = QString::fromStdString(std::string(rawValue(destination)));
    texts->addWidget(makeLabel(title, Fonts::ui(14, QFont::DemiBold), Palette::ink(), row));
    texts->addWidget(paragraph(text, Fonts::ui(13), Palette::muted(), 0, row));
    line->addLayout(texts, 1);
    row->setAccessibleName(title);
    return row;
}

QWidget* OnboardingView::welcome() {
    auto* page = new QWidget(this);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(22);
    column->setAlignment(Qt::AlignTop);

    auto* brand = new QHBoxLayout();
    brand->setSpacing(16);
    brand->addStretch(1);
    brand->addWidget(new RocketMark(56, page), 0, Qt::AlignVCenter);
    auto* names = new QVBoxLayout();
    names->setSpacing(6);
    names->addWidget(makeLabel("Brevant", Fonts::ui(30, QFont::Medium, -1.1), Palette::ink(), page));
    names->addWidget(
        makeLabel("Your email, with a little more perspective.", Fonts::ui(14), Palette::muted(), page));
    brand->addLayout(names);
    brand->addStretch(1);
    column->addLayout(brand);

    auto* features = new QVBoxLayout();
    features->setSpacing(16);
    features->addWidget(feature(Destination::today,
                                "A short briefing of what needs you, with every point linked to its email.",
                                page));
    features->addWidget(
        feature(Destination::ask,
                "Ask questions across your mail and get answers with sources, or a draft to review.", page));
    features->addWidget(
        feature(Destination::people, "See who your contacts are from your correspondence.", page));
    features->addWidget(
        feature(Destination::watches, "Tell Brevant what to look for as new mail arrives.", page));
    column->addLayout(features);
    return page;
}

// ---- Assistant ----

QWidget* OnboardingView::assistant() {
    // Builds the widgets only; the tool line, the hint and the status start empty and get their
    // texts from syncAssistant, which needs every member assigned here.
    auto* page = new QWidget(this);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(18);
    column->setAlignment(Qt::AlignTop);
    column->addWidget(stepTitle("Choose your AI", page));
    column->addWidget(
        paragraph("Brevant uses the Claude Code or Codex command-line tool you’re already signed into, "
                  "and your plan with that provider. Questions send relevant email excerpts to it.",
                  Fonts::ui(13), Palette::muted(), 4, page));

    QStringList providers;
    // Codex is segment 0 and Claude segment 1. The handler below and syncAssistant both rely on
    // this order, so the three have to change together.
    for (AIProvider provider : {AIProvider::codex, AIProvider::claude})
        providers << providerName(provider);
    provider_ = new SegmentedPicker("Assistant", providers, page);
    provider_->setFixedWidth(260);
    column->addWidget(provider_, 0, Qt::AlignLeft);
    QObject::connect(provider_, &SegmentedPicker::chosen, this, [this](int index) {
        AIProvider chosen = index == 1 ? AIProvider::claude : AIProvider::codex;
        model_.updateState(Aspect::preferences, [chosen](WorkspaceState& state) {
            state.preferences.provider = chosen;
            // toolFound() passes this path on with the command name. A path chosen for one tool
            // must not be used for the other, so it is dropped with the switch.
            state.preferences.executablePath.clear();
        });
        // The last result was about the tool used before. status_ is not part of the model's
        // state, so the explicit syncAssistant() below is needed to take its line off the page.
        status_.reset();
        model_.save();
        syncAssistant();
    });

    auto* card = new SurfaceCard(page);
    auto* inside = card->content();
    inside->setSpacing(12);
    toolLine_ = new IconLabel(Symbol{"exclamationmark.circle"}, {}, Fonts::ui(13, QFont::Medium),
                              Palette::muted(), card);
    inside->addWidget(toolLine_);
    auto* hint = new QHBoxLayout();
    hint->setSpacing(5);
    hintLead_ = makeLabel({}, Fonts::ui(12), Palette::muted(), card);
    hint->addWidget(hintLead_);
    hintCommand_ = makeLabel({}, Fonts::mono(12), Palette::muted(), card);
    // Lets the user select and copy the command instead of typing it in the terminal.
    hintCommand_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    hint->addWidget(hintCommand_);
    hint->addWidget(makeLabel("in a terminal.", Fonts::ui(12), Palette::muted(), card));
    hint->addStretch(1);
    inside->addLayout(hint);
    auto* checkRow = new QHBoxLayout();
    checkRow->setSpacing(12);
    auto* check = new QuietButton("Check connection", card);
    check_ = check;
    // As wide as its text, with or without a status beside it.
    checkRow->addWidget(check, 0, Qt::AlignLeft | Qt::AlignTop);
    statusLine_ = new IconLabel(Symbol{"checkmark.circle.fill"}, {}, Fonts::ui(11), Palette::signal(), card);
    statusLine_->setWraps(true);
    checkRow->addWidget(statusLine_, 1, Qt::AlignVCenter);
    inside->addLayout(checkRow);
    column->addWidget(card);
    // this-> is required: the plain name would mean the local button variable, not the method.
    QObject::connect(check, &QAbstractButton::clicked, this, [this] { this->check(); });

    column->addWidget(makeUsageMeter(model_, page));
    column->addWidget(
        makeLabel("You can change these later in Connections.", Fonts::ui(11), Palette::muted(), page));
    return page;
}

// Says only whether an executable can be located, not whether it is signed in; that takes check().
// Nothing is cached, so each call searches again.
bool OnboardingView::toolFound() const {
    const Preferences& preferences = model_.state().preferences;
    return ProcessRunner::executable(command(preferences.provider), preferences.executablePath).has_value();
}

// Can be called at any time after construction and as often as needed, since it derives every
// text, colour and enabled state from the current values and keeps none of its own.
void OnboardingView::syncAssistant() {
    const Preferences& preferences = model_.state().preferences;
    AIProvider provider = preferences.provider;
    provider_->setCurrent(provider == AIProvider::claude ? 1 : 0);
    QString name = providerName(provider);
    if (toolFound())
        toolLine_->set(Symbol{"checkmark.circle"}, name + " CLI found", Palette::signal());
    else
        toolLine_->set(Symbol{"exclamationmark.circle"}, name + " CLI not found", Palette::muted());
    // Three labels form one sentence: for Codex without a tool, "Install the Codex CLI, then run",
    // "codex login" and the fixed "in a terminal." They are separate so that only the command is
    // monospaced and selectable.
    hintLead_->setText(toolFound() ? "If you haven’t signed in, run"
                                   : "Install the " +
                                         QString(provider == AIProvider::claude ? "Claude Code" : "Codex") +
                                         " CLI, then run");
    hintCommand_->setText(provider == AIProvider::claude ? "claude auth login" : "codex login");
    QString checkText = checking_ ? "Checking…" : "Check connection";
    check_->setText(checkText);
    check_->setAccessibleName(checkText);
    check_->setEnabled(!checking_);
    // The two captions differ in length, so the layout is told to ask for the button's size again.
    check_->updateGeometry();
    // Hidden until a first result arrives. check() does not clear status_, so the previous result
    // stays in view while another check runs.
    statusLine_->setVisible(status_.has_value());
    if (status_) {
        statusLine_->set(status_->ok ? Symbol{"checkmark.circle.fill"} : Symbol{"xmark.circle"},
                         QString::fromStdString(status_->text),
                         status_->ok ? Palette::signal() : Palette::error());
    }
}

// ---- Mail ----

QWidget* OnboardingView::point(const QString& text, Symbol symbol, QWidget* parent) {
    auto* line = new IconLabel(symbol, text, Fonts::ui(12), Palette::muted(), parent);
    // The label is built with the muted colour; the icon alone is then set to the accent.
    line->icon()->setColor(Palette::accent());
    line->setWraps(true);
    return line;
}

QWidget* OnboardingView::mail() {
    auto* page = new QWidget(this);
    auto* column = new QVBoxLayout(page);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(18);
    column->setAlignment(Qt::AlignTop);
    column->addWidget(stepTitle("Bring in your mail", page));
    column->addWidget(
        paragraph("Sign in to your Veltro Inbox, or add a Gmail, iCloud, or IMAP account with an app "
                  "password. Brevant reads mail without changing it on the server and stores it on this "
                  "computer.",
                  Fonts::ui(13), Palette::muted(), 4, page));
    auto* points = new QVBoxLayout();
    points->setSpacing(10);
    points->addWidget(point("Passwords stay in your computer’s keyring.", Symbol{"key"}, page));
    points->addWidget(
        point("Nothing is sent unless you click Send on a draft you’ve read.", Symbol{"hand.raised"}, page));
    points->addWidget(point("Prefer to look around first? The sample workspace uses fictional mail.",
                            Symbol{"tray"}, page));
    column->addLayout(points);

    column->addSpacing(6);
    auto* buttons = new QHBoxLayout();
    buttons->setSpacing(12);
    buttons->addStretch(1);
    auto* veltro = new PrimaryButton(Symbol{"person.badge.key"}, "Connect Veltro", page);
    veltro->setAccessibleName("Connect Veltro");
    buttons->addWidget(veltro);
    auto* add = new QuietButton("Add account", page);
    add->setAccessibleName("Add account");
    buttons->addWidget(add);
    auto* sample = new QuietButton("Try sample workspace", page);
    sample->setAccessibleName("Try sample workspace");
    buttons->addWidget(sample);
    auto* later = new PlainButton(std::nullopt, "Later", Fonts::ui(12), Palette::muted(), page);
    later->setAccessibleName("Later");
    buttons->addWidget(later);
    buttons->addStretch(1);
    column->addLayout(buttons);

    // The sheet is already closing when what the button names starts.
    QObject::connect(veltro, &QAbstractButton::clicked, this, [this] {
        // The reference is taken before finish() closes the sheet and is bound to the model
        // itself, so the call after it no longer goes through the dialog's members. The two
        // handlers below do the same.
        AppModel& model = model_;
        finish();
        model.connectVeltro([] {});
    });
    QObject::connect(add, &QAbstractButton::clicked, this, [this] {
        AppModel& model = model_;
        finish();
        model.setSettingsRequested(true);
    });
    QObject::connect(sample, &QAbstractButton::clicked, this, [this] {
        AppModel& model = model_;
        finish();
        model.load(true);
    });
    QObject::connect(later, &QAbstractButton::clicked, this, [this] { finish(); });
    return page;
}

// ---- Actions ----

void OnboardingView::finish() {
    // Written and flushed before the dialog closes, so the mark is kept even if the app ends right
    // afterwards. Skip and Later also come through here and count as complete.
    model_.userDefaults().setValue(kCompleteKey, true);
    model_.userDefaults().sync();
    model_.setShowOnboarding(false);
    done(QDialog::Accepted);
}

void OnboardingView::check() {
    if (checking_) return;
    // Set before syncAssistant() so that the button is already disabled and reads "Checking…"
    // while the task starts. The guard above turns away a second check until checked() clears the
    // flag.
    checking_ = true;
    syncAssistant();
    AppModel* model = &model_;
    QPointer<OnboardingView> sheet(this);
    // A copy taken on this thread, so the worker reads no model state while the user may be
    // changing it.
    Preferences preferences = model_.state().preferences;
    // The lambda is not a coroutine itself. runCheck takes its arguments by value and keeps them
    // in its own frame, so nothing depends on this closure once it has returned.
    model_.spawn(ModelTask::make(), [model, sheet, preferences](TaskHandle task) {
        return runCheck(model, sheet, preferences, std::move(task));
    });
}

void OnboardingView::checked(Status status) {
    status_ = std::move(status);
    // If this call leads to a sync, the page is still drawn as checking. The syncAssistant() at
    // the end, after the flag is cleared, enables the button again.
    model_.setAIStatus(status_->text);
    checking_ = false;
    syncAssistant();
}

void OnboardingView::sync(Aspects aspects) {
    // Other changes, such as chat or topics, are ignored: they do not alter this page, and each
    // redraw searches for the executable.
    if (aspects & (Aspect::preferences | Aspect::workspace)) syncAssistant();
}

void OnboardingView::closeEvent(QCloseEvent* event) {
    // Spontaneous events come from the window system, for example the title bar's close button,
    // and are refused so that the user leaves through the sheet's own buttons. A close requested
    // by the program goes on to QWidget's handler, not QDialog's, which would reject the dialog.
    // It does not pass through finish(), so it leaves the completion mark unset.
    if (event->spontaneous()) {
        event->ignore();
        return;
    }
    // Quitting asks every window to close, and a sheet that refused would
    // keep the app running.
    QWidget::closeEvent(event);
}

void OnboardingView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintWorkspaceBackground(painter, rect());
}

} // namespace brevant::views
