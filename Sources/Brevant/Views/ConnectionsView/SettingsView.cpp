/*
 * Shows the settings tabs in a window of fixed size and saves the preferences they edit. A click
 * on a tab goes through selectTab, which stores the choice, to showTab, which makes the page on
 * first use and brings it to the front. Each change the model reports arrives in sync, which first
 * saves changed preferences, then refreshes the banner if needed and passes the aspects to every
 * page made so far. The tag of a tab is the key that joins the strip, the page maps and the stored
 * choice.
 */
#include "ConnectionsView/SettingsView.h"

#include "Components/Focus.h"
#include "Components/Fonts.h"
#include "Components/Palette.h"
#include "Components/Surfaces.h"
#include "ConnectionsView/AISettings.h"
#include "ConnectionsView/AccountsSettings.h"
#include "ConnectionsView/AutomationSettings.h"
#include "IntegrationsSettings.h"
#include "SettingsControls.h"

#include <QAction>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QSettings>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace brevant::views {

namespace {

// The tag is stored in the user defaults and compared in makePage, so changing one loses a
// remembered choice; the label is only shown.
struct TabItem {
    QString tag;
    QString label;
    Symbol symbol;
};

// The order here is the order of the strip and of tags(). A new entry also needs a branch in
// makePage.
const std::vector<TabItem>& tabItems() {
    static const std::vector<TabItem> items = {
        {"accounts", "Accounts", Symbol{"envelope"}},
        {"ai", "AI", Symbol{"sparkle"}},
        {"integrations", "Integrations", Symbol{"point.3.connected.trianglepath.dotted"}},
        {"prompts", "Prompts", Symbol{"text.quote"}},
        {"automation", "Automation", Symbol{"waveform.path"}},
    };
    return items;
}

// One tab of the strip: its symbol over its label, raised while chosen.
class TabButton final : public QAbstractButton {
public:
    // Being checkable, the button switches its own state on a click, so a click on the chosen tab
    // unchecks it. showTab, which runs from that same click, sets the state back from tab_.
    TabButton(const TabItem& item, QWidget* parent) : QAbstractButton(parent), symbol_(item.symbol) {
        setText(item.label);
        setAccessibleName(item.label);
        setCheckable(true);
        setCursor(Qt::PointingHandCursor);
        setFocusPolicy(Qt::TabFocus);
        setFixedSize(88, 52);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setRenderHint(QPainter::TextAntialiasing);
        // The button is 88 by 52, so the box is 84 by 48 and starts at 2. The symbol then takes
        // the height from 7 to 27 and the label from 29 to 45, which leaves them clear of each
        // other and of the box's lower edge at 50.
        QRectF box = QRectF(rect()).adjusted(2, 2, -2, -2);
        if (isChecked() || isDown()) {
            QPainterPath shape;
            shape.addRoundedRect(box, 8, 8);
            painter.fillPath(shape, Palette::at(Palette::accent(), isChecked() ? 0.1 : 0.05));
        }
        QColor colour = isChecked() ? Palette::accent() : Palette::muted();
        painter.setFont(Symbols::font(18));
        painter.setPen(colour);
        painter.drawText(QRectF(box.left(), box.top() + 5, box.width(), 20), Qt::AlignCenter,
                         Symbols::text(symbol_));
        painter.setFont(Fonts::ui(11, QFont::Medium));
        painter.setPen(isChecked() ? Palette::ink() : Palette::muted());
        painter.drawText(QRectF(box.left(), box.top() + 27, box.width(), 16), Qt::AlignCenter, text());
        if (showsFocusRing(this)) {
            painter.setPen(QPen(Palette::at(Palette::accent(), 0.6), 1));
            painter.drawRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 8, 8);
        }
    }

private:
    Symbol symbol_;
};

} // namespace

// Derived from tabItems, so the check of a tag and the strip cannot disagree.
const std::vector<QString>& SettingsView::tags() {
    static const std::vector<QString> all = [] {
        std::vector<QString> tags;
        for (const auto& item : tabItems())
            tags.push_back(item.tag);
        return tags;
    }();
    return all;
}

// Qt::Window makes this a window of its own even with a parent. The present preferences and
// generation are taken as already saved, so opening the window writes nothing.
SettingsView::SettingsView(AppModel& model, QWidget* parent)
    : QWidget(parent, Qt::Window), model_(model), seen_(model.state().preferences),
      seenGeneration_(model.generation()) {
    setObjectName("settingsWindow");
    setWindowTitle("Connections");
    setAccessibleName("Connections");
    setFixedSize(780, 700);
    // Close Window (Ctrl+W) closes this window as it closes the main one,
    // even from a field; Escape closes it when nothing inside used the key.
    auto* close = new QAction("Close Window", this);
    close->setShortcuts(QKeySequence::Close);
    close->setShortcutContext(Qt::WindowShortcut);
    // The shortcut works only once the action belongs to a widget; with the window context it then
    // also fires while a child has the focus.
    addAction(close);
    QObject::connect(close, &QAction::triggered, this, &QWidget::close);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, Palette::background());
    colours.setColor(QPalette::WindowText, Palette::ink());
    colours.setColor(QPalette::Text, Palette::ink());
    colours.setColor(QPalette::Link, Palette::accent());
    colours.setColor(QPalette::Highlight, Palette::at(Palette::accent(), 0.35));
    // Child widgets inherit these colours unless they set their own.
    setPalette(colours);

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    // The banner: the error, else the notice.
    banner_ = new TintedBox(Palette::at(Palette::error(), 0.08), 0, this);
    banner_->setObjectName("settingsBanner");
    auto* bannerRow = new QHBoxLayout(banner_);
    bannerRow->setContentsMargins(14, 14, 14, 14);
    bannerText_ =
        new IconLabel(Symbol{"exclamationmark.circle"}, {}, Fonts::ui(12), Palette::error(), banner_);
    bannerText_->setWraps(true);
    bannerText_->setSelectable(true);
    bannerRow->addWidget(bannerText_, 1);
    stack->addWidget(banner_);

    // The tab strip.
    auto* strip = new QHBoxLayout();
    strip->setContentsMargins(12, 10, 12, 8);
    strip->setSpacing(4);
    // This stretch and the one after the buttons centre the strip: five buttons of 88 with four
    // gaps of 4 take 456 of the 756 inside the margins, which leaves 150 on each side.
    strip->addStretch(1);
    for (const auto& item : tabItems()) {
        auto* button = new TabButton(item, this);
        buttons_[item.tag] = button;
        strip->addWidget(button);
        QObject::connect(button, &QAbstractButton::clicked, this, [this, tag = item.tag] { selectTab(tag); });
    }
    strip->addStretch(1);
    stack->addLayout(strip);
    stack->addWidget(new Divider(Qt::Horizontal, 1, this));

    pages_ = new QStackedWidget(this);
    stack->addWidget(pages_, 1);

    QString stored = model_.userDefaults().value(kTabKey, "accounts").toString();
    // A stored tag that is no longer a tab falls back to Accounts, since showTab needs a tag that
    // has a page.
    tab_ = std::find(tags().begin(), tags().end(), stored) != tags().end() ? stored : QString("accounts");
    showTab();
    QObject::connect(&model_, &AppModel::changed, this, &SettingsView::sync);
    // The signal only tells of later changes, so a message that is already there has to be shown
    // by hand.
    syncBanner();
}

// The last line serves "accounts" and also any tag without a branch above. The stack is the parent
// and so owns the page; made_ only points to it.
Screen* SettingsView::makePage(const QString& tag) {
    if (tag == "ai") return new AISettings(model_, pages_);
    if (tag == "integrations") return new IntegrationsSettings(model_, pages_);
    if (tag == "prompts") return new PromptsSettings(model_, pages_);
    if (tag == "automation") return new AutomationSettings(model_, pages_);
    return new AccountsSettings(model_, pages_);
}

// An unknown tag is ignored and leaves both the shown tab and the stored choice as they were. The
// sync() here writes the user defaults out at once; it is not this class's sync.
void SettingsView::selectTab(const QString& tag) {
    if (std::find(tags().begin(), tags().end(), tag) == tags().end()) return;
    tab_ = tag;
    model_.userDefaults().setValue(kTabKey, tag);
    model_.userDefaults().sync();
    showTab();
}

void SettingsView::showTab() {
    // setChecked does not emit clicked, so this does not lead back into selectTab.
    for (const auto& [tag, button] : buttons_)
        button->setChecked(tag == tab_);
    auto found = made_.find(tab_);
    Screen* page = found == made_.end() ? nullptr : found->second;
    if (!page) {
        page = makePage(tab_);
        page->setObjectName(tab_ + "Tab");
        made_[tab_] = page;
        pages_->addWidget(page);
        // A new page has missed all earlier changes, so it gets every aspect once. Later calls
        // skip this, because sync also keeps the hidden pages up to date.
        page->sync(kAllAspects);
    }
    pages_->setCurrentWidget(page);
}

Screen* SettingsView::page(const QString& tag) const {
    auto found = made_.find(tag);
    return found == made_.end() ? nullptr : found->second;
}

QAbstractButton* SettingsView::tabButton(const QString& tag) const {
    auto found = buttons_.find(tag);
    return found == buttons_.end() ? nullptr : found->second;
}

void SettingsView::sync(Aspects aspects) {
    savePreferences();
    if (aspects & Aspect::banner) syncBanner();
    for (const auto& [tag, page] : made_)
        page->sync(aspects);
}

void SettingsView::savePreferences() {
    // Every change of the preferences of the open workspace is written; a
    // workspace that was opened meanwhile is only taken as the new start.
    const Preferences& now = model_.state().preferences;
    if (model_.generation() != seenGeneration_) {
        seenGeneration_ = model_.generation();
        seen_ = now;
        return;
    }
    if (now == seen_) return;
    // Set before save(), so that a change reported during the save compares equal and does not
    // start another one.
    seen_ = now;
    model_.save();
}

void SettingsView::syncBanner() {
    const auto& error = model_.error();
    const auto& notice = model_.notice();
    // An error hides a notice that is set at the same time. With neither, the box is hidden and
    // keeps its last text and colour.
    banner_->setVisible(error || notice);
    if (error) {
        // The header holds the banner as a plain QWidget, but the constructor always puts a
        // TintedBox there, which the cast relies on.
        static_cast<TintedBox*>(banner_)->setFill(Palette::at(Palette::error(), 0.08));
        bannerText_->set(Symbol{"exclamationmark.circle"}, QString::fromStdString(*error), Palette::error());
    } else if (notice) {
        static_cast<TintedBox*>(banner_)->setFill(Palette::at(Palette::signal(), 0.07));
        bannerText_->set(Symbol{"checkmark.circle"}, QString::fromStdString(*notice), Palette::ink());
    }
    // A screen reader hears the sentence itself.
    bannerText_->textLabel()->setAccessibleName(bannerText_->textLabel()->text());
}

void SettingsView::keyPressEvent(QKeyEvent* event) {
    // Also when the desktop has not made this the active window, so the
    // shortcut map did not see the key.
    bool escape = event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier;
    if (escape || event->matches(QKeySequence::Close)) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

void SettingsView::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Palette::background());
}

} // namespace brevant::views
