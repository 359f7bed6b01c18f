/*
 * Lays out the window's content and keeps it in step with the model. Each `changed` signal runs
 * `sync`, which updates the fixed parts, replaces or updates the screen, opens or closes sheets,
 * answers a request for Settings and finally places the overlays. User actions go the other way:
 * the bubble, the shortcut and closing sheets write to the model, and its next publish brings the
 * result back through `sync`. Sheets are held by guarded pointers, since they can be deleted on
 * their own.
 */
#include "RootView.h"

#include "CodeToast.h"
#include "Screens.h"
#include "Sidebar.h"
#include "SourceView.h"
#include "TopBar.h"
#include "Components/Fonts.h"
#include "Components/Palette.h"
#include "Components/Surfaces.h"

#include <QAbstractButton>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QShortcut>
#include <QVBoxLayout>

namespace brevant::views {

namespace {

// The floating "Ask anything…" bubble.
class AskBubble final : public QAbstractButton {
public:
    explicit AskBubble(QWidget* parent) : QAbstractButton(parent) {
        setCursor(Qt::PointingHandCursor);
        setToolTip("Ask anything (Ctrl+K)");
        setAccessibleName("Ask anything");
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(22, 14, 22, 14);
        row->setSpacing(10);
        row->addWidget(new SymbolView(Symbol{"sparkle"}, 14, Palette::accent(), this));
        auto* text = makeLabel("Ask anything…", Fonts::ui(13), Palette::muted(), this);
        // Clicks on the words go to the button beneath instead of stopping at the label.
        text->setAttribute(Qt::WA_TransparentForMouseEvents);
        row->addWidget(text);
        row->addWidget(new SymbolView(Symbol{"arrow.up.right"}, 11, Palette::accent(), this));
        hoverSurface(this, 24);
    }
    // The bubble is in no layout of its parent, so `placeOverlays` takes its size from here.
    QSize sizeHint() const override { return layout()->sizeHint() + QSize(0, 0); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // The last pixel row stays free; half the remaining height as radius gives fully round
        // ends.
        QRectF box = QRectF(rect()).adjusted(0, 0, 0, -1);
        double radius = box.height() / 2;
        QPainterPath shape;
        shape.addRoundedRect(box, radius, radius);
        painter.fillPath(shape, Palette::surface());
        QPainterPath border;
        // A 1-pixel line is centred on its path, so moving the path in by half a pixel keeps the
        // whole line inside the fill. The radius shrinks by the same half to stay parallel.
        border.addRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), radius - 0.5, radius - 0.5);
        painter.setPen(QPen(Palette::line(), 1));
        painter.drawPath(border);
    }
};

} // namespace

RootView::RootView(AppModel& model, UpdateNotice& notice, std::function<void()> openSettings, QWidget* parent)
    : QWidget(parent), model_(model), notice_(notice), openSettings_(std::move(openSettings)),
      settingsRequested_(model.settingsRequested()) {
    setObjectName("rootView");
    // It paints the backdrop over all of itself: the window need not clear
    // what lies beneath first.
    setAttribute(Qt::WA_OpaquePaintEvent);
    // Child widgets that set no colours of their own inherit these.
    QPalette colours = palette();
    colours.setColor(QPalette::WindowText, Palette::ink());
    colours.setColor(QPalette::Text, Palette::ink());
    colours.setColor(QPalette::ButtonText, Palette::ink());
    colours.setColor(QPalette::Highlight, Palette::at(Palette::accent(), 0.35));
    colours.setColor(QPalette::Link, Palette::accent());
    setPalette(colours);

    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    sidebar_ = new Sidebar(model_, notice_, this);
    row->addWidget(sidebar_);
    row->addWidget(new Divider(Qt::Vertical, 0.6, this));
    auto* pane = new QVBoxLayout();
    pane->setSpacing(0);
    topBar_ = new TopBar(model_, openSettings_, this);
    pane->addWidget(topBar_);
    banner_ = new Banner(model_, this);
    pane->addWidget(banner_);
    host_ = new QWidget(this);
    host_->setObjectName("screenHost");
    hostLayout_ = new QVBoxLayout(host_);
    hostLayout_->setContentsMargins(0, 0, 0, 0);
    pane->addWidget(host_, 1);
    row->addLayout(pane, 1);

    askBubble_ = new AskBubble(this);
    new Halo(askBubble_, QColor::fromRgbF(0, 0, 0, 0.18f), 14, QPointF(0, 6), -1);
    QObject::connect(askBubble_, &QAbstractButton::clicked, this, [this] { model_.setDestination(Destination::ask); });
    askShortcut_ = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_K), this);
    askShortcut_->setContext(Qt::WindowShortcut);
    QObject::connect(askShortcut_, &QShortcut::activated, this, [this] {
        if (model_.destination() != Destination::ask) model_.setDestination(Destination::ask);
    });
    toast_ = new CodeToast(model_, this);

    QObject::connect(&model_, &AppModel::changed, this, &RootView::sync);
    // `sync` uses the bars, the bubble, the shortcut and the toast without null checks, so this
    // first call must come after all of them are made. It also makes the first screen, as `shown_`
    // is still empty.
    sync(kAllAspects);
}

// The sheets are children of this widget and are destroyed after this body has run, so their
// `finished` handlers are cut off here. A sheet that is already gone reads as null and is skipped.
RootView::~RootView() {
    // Sheets closing with the window must not write back into the model.
    for (QDialog* sheet : {static_cast<QDialog*>(sourceSheet_.data()), composeSheet_.data(), onboardingSheet_.data()})
        if (sheet) QObject::disconnect(sheet, nullptr, this, nullptr);
}

SourceView* RootView::sourceSheet() const {
    return sourceSheet_.data();
}

void RootView::sync(Aspects aspects) {
    sidebar_->sync(aspects);
    topBar_->sync(aspects);
    banner_->sync(aspects);
    // A screen just made was brought up to date with every aspect.
    if (!shown_ || *shown_ != model_.destination())
        showScreen();
    else if (screen_)
        screen_->sync(aspects);
    askBubble_->setVisible(model_.destination() != Destination::ask);
    askShortcut_->setEnabled(model_.destination() != Destination::ask);
    toast_->sync(aspects);
    syncSheets();
    if (model_.settingsRequested() != settingsRequested_) {
        // Stored before the callback runs, so a `sync` that happens while Settings is opening sees
        // no change and doesn't open it twice.
        settingsRequested_ = model_.settingsRequested();
        if (settingsRequested_) {
            if (openSettings_) openSettings_();
            model_.setSettingsRequested(false);
            // Reset here, not when the reset is published: a new request
            // that comes before then is a change the next sync must see.
            settingsRequested_ = false;
        }
    }
    placeOverlays();
}

void RootView::showScreen() {
    shown_ = model_.destination();
    if (screen_) {
        hostLayout_->removeWidget(screen_);
        screen_->hide();
        // The switch may have started in a handler of the old screen itself, so it is deleted only
        // once control is back in the event loop. Until then it is hidden and out of the layout.
        screen_->deleteLater();
    }
    screen_ = makeScreen(model_, *shown_, host_);
    screen_->setObjectName("screen");
    hostLayout_->addWidget(screen_);
    // The bubble floats over a band at the bottom of every screen but the chat.
    hostLayout_->setContentsMargins(0, 0, 0, *shown_ == Destination::ask ? 0 : 72);
    screen_->sync(kAllAspects);
    screen_->show();
}

// Each sheet is compared with its flag in the model, so repeated calls with nothing changed
// neither open a second sheet nor close the current one.
void RootView::syncSheets() {
    // The source sheet follows `source`: another message replaces the sheet.
    const auto& source = model_.source();
    if (sourceSheet_ && (!source || source->id != sourceSheet_->message().id)) {
        SourceView* closing = sourceSheet_;
        // The pointer is cleared and the handler cut before closing, so the old sheet can't write
        // to the model and the next block is free to open one for the new message.
        sourceSheet_ = nullptr;
        QObject::disconnect(closing, nullptr, this, nullptr);
        closing->close();
    }
    if (source && !sourceSheet_) {
        sourceSheet_ = new SourceView(model_, *source, this);
        QObject::connect(sourceSheet_, &QDialog::finished, this, [this, id = source->id] {
            // Clears the source only if it is still this sheet's message: if A's sheet finishes
            // when the model already holds B, B stays.
            if (model_.source() && model_.source()->id == id) model_.setSource(std::nullopt);
        });
        sourceSheet_->open();
    }
    if (sourceSheet_) sourceSheet_->sync(kAllAspects);

    if (model_.showCompose() && !composeSheet_) {
        composeSheet_ = makeComposeSheet(model_, this);
        composeSheet_->setAttribute(Qt::WA_DeleteOnClose);
        composeSheet_->setWindowModality(Qt::WindowModal);
        QObject::connect(composeSheet_, &QDialog::finished, this, [this] { model_.composeClosed(); });
        composeSheet_->open();
    } else if (!model_.showCompose() && composeSheet_) {
        // Unlike the other two sheets, this one keeps its `finished` handler, so `composeClosed`
        // also runs when the model itself ends composing.
        QDialog* closing = composeSheet_;
        composeSheet_ = nullptr;
        closing->close();
    }

    if (model_.showOnboarding() && !onboardingSheet_) {
        onboardingSheet_ = makeOnboardingSheet(model_, this);
        onboardingSheet_->setAttribute(Qt::WA_DeleteOnClose);
        onboardingSheet_->setWindowModality(Qt::WindowModal);
        QObject::connect(onboardingSheet_, &QDialog::finished, this, [this] { model_.setShowOnboarding(false); });
        onboardingSheet_->open();
    } else if (!model_.showOnboarding() && onboardingSheet_) {
        QDialog* closing = onboardingSheet_;
        onboardingSheet_ = nullptr;
        // The flag is already false here, so the handler that would clear it is removed first.
        // `done` then also deletes the sheet, because of its delete-on-close attribute.
        QObject::disconnect(closing, nullptr, this, nullptr);
        closing->done(QDialog::Accepted);
    }
}

void RootView::placeOverlays() {
    QSize bubble = askBubble_->sizeHint();
    // Centred, with its lower edge 20 pixels above the window's: at height 700 a bubble 50 high
    // starts at 630 and ends at 680.
    askBubble_->setGeometry((width() - bubble.width()) / 2, height() - 20 - bubble.height(), bubble.width(),
                            bubble.height());
    askBubble_->raise();
    toast_->place(QRect(0, 0, width(), height()));
}

void RootView::resizeEvent(QResizeEvent* event) {
    QWidget::resizeEvent(event);
    placeOverlays();
}

// Must cover the whole rectangle, since the opaque-paint attribute set in the constructor means Qt
// clears nothing beforehand.
void RootView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    paintWorkspaceBackground(painter, rect());
}

} // namespace brevant::views
