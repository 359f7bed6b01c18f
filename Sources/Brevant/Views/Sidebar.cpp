/*
 * Builds the fixed-width navigation column: brand, destination rows, update and feedback buttons,
 * and a card with the message count. A click on a row goes to the model and is shown at once;
 * sync() later rewrites selection, badges and count from the model. The update button follows a
 * path of its own, from UpdateNotice::changed to syncUpdate(). Both sync methods run at the end of
 * the constructor, because they use widgets created earlier in it.
 */
#include "Sidebar.h"

#include "EnvelopeRocket.h"
#include "Components/Fonts.h"
#include "Components/Palette.h"

#include <QHBoxLayout>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace brevant::views {

QString supportAddress() {
    return BREVANT_SUPPORT_ADDRESS;
}

namespace {

// The switch has no default, so compilers that check enum switches can point out a destination
// without a case. The return after it serves values outside the list.
Symbol iconOf(Destination destination) {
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
    return Symbol{"sun.max"};
}

// The rows appear in this order, and items_ is filled from it alone. It must keep today and
// scheduled, because sync() dereferences the items of both.
constexpr Destination kDestinations[] = {Destination::today, Destination::ask, Destination::people,
                                         Destination::watches, Destination::scheduled};

class StoreCard final : public QWidget {
public:
    explicit StoreCard(QWidget* parent) : QWidget(parent) {}

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 12, 12);
        painter.fillPath(shape, Palette::at(Palette::surface(), 0.6));
        QPainterPath border;
        // The border is inset by half a pixel to keep its 1-pixel line sharp, and its radius
        // shrinks by the same amount, 12 to 11.5, so both curves share a centre.
        border.addRoundedRect(QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5), 11.5, 11.5);
        painter.setPen(QPen(Palette::at(Palette::line(), 0.55), 1));
        painter.drawPath(border);
    }
};

} // namespace

// ---- NavigationItem ----

NavigationItem::NavigationItem(Destination destination, QWidget* parent) : QAbstractButton(parent) {
    QString title = QString::fromStdString(std::string(rawValue(destination)));
    setCheckable(true);
    // Qt does not keep the rows exclusive. The Sidebar does, by calling setSelected() on every row
    // after a click and on each sync().
    setAutoExclusive(false);
    setCursor(Qt::PointingHandCursor);
    setAccessibleName(title);
    setFixedHeight(44);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(14, 0, 14, 0);
    row->setSpacing(12);
    icon_ = new SymbolView(iconOf(destination), 15, Palette::muted(), this);
    icon_->setBox(22);
    row->addWidget(icon_);
    title_ = makeLabel(title, Fonts::ui(13), Palette::muted(), this);
    // Mouse events pass through the text to the row, which is the actual button.
    title_->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(title_);
    row->addStretch(1);
    badge_ = makeLabel({}, Fonts::rounded(10, QFont::Medium), Palette::accent(), this);
    badge_->setFont(Fonts::mono(10, QFont::Medium));
    badge_->setContentsMargins(6, 3, 6, 3);
    badge_->setAttribute(Qt::WA_TransparentForMouseEvents);
    // HexArgb keeps the alpha in the colour's name; the default format would drop it and make the
    // faint tint solid.
    badge_->setStyleSheet(
        QString("background: %1; border-radius: 8px;").arg(Palette::at(Palette::accent(), 0.1).name(QColor::HexArgb)));
    badge_->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    badge_->hide();
    row->addWidget(badge_, 0, Qt::AlignVCenter);
    hoverSurface(this, 10);
}

// Changes the checked state together with the colours and title weight that go with it. setChecked
// does not raise clicked, the signal the Sidebar listens to, so calling this from sync() never
// leads back into the model.
void NavigationItem::setSelected(bool selected) {
    setChecked(selected);
    icon_->setColor(selected ? Palette::accent() : Palette::muted());
    title_->setFont(Fonts::ui(13, selected ? QFont::Medium : QFont::Normal));
    setTextColor(title_, selected ? Palette::ink() : Palette::muted());
    update();
}

void NavigationItem::setBadge(int count) {
    // Zero or less hides the badge and leaves the old text in it, which is why badgeText() looks
    // at visibility first. The number follows the locale's grouping, for example 1,234 in US
    // English.
    badge_->setVisible(count > 0);
    if (count > 0) badge_->setText(QLocale().toString(count));
}

QString NavigationItem::badgeText() const {
    // isVisible() is also false while a parent is hidden, so this returns an empty string until
    // the sidebar itself is on screen, whatever the count.
    return badge_->isVisible() ? badge_->text() : QString();
}

void NavigationItem::paintEvent(QPaintEvent*) {
    if (!isChecked()) return;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    QRectF box = rect();
    QPainterPath shape;
    shape.addRoundedRect(box, 10, 10);
    painter.fillPath(shape, Palette::at(Palette::accent(), 0.08));
    QPainterPath border;
    border.addRoundedRect(box.adjusted(0.5, 0.5, -0.5, -0.5), 9.5, 9.5);
    painter.setPen(QPen(Palette::at(Palette::accent(), 0.14), 1));
    painter.drawPath(border);
    // The selection mark with its glow.
    QRectF mark(1, box.center().y() - 8, 2, 16);
    // Draws the largest and faintest ring first, with alphas 0.125, 0.167 and 0.25, so the layers
    // add up towards the mark. The outer rings reach past the widget's left edge and are cut off
    // there: ring 3 starts at x = 1 - 3 = -2.
    for (int ring = 3; ring >= 1; --ring) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(Palette::at(Palette::accent(), 0.5 / (ring + 1)));
        painter.drawRoundedRect(mark.adjusted(-ring, -ring, ring, ring), 1 + ring, 1 + ring);
    }
    painter.setBrush(Palette::accent());
    painter.drawRoundedRect(mark, 1, 1);
}

// ---- Sidebar ----

Sidebar::Sidebar(AppModel& model, UpdateNotice& notice, QWidget* parent)
    : QWidget(parent), model_(model), notice_(notice) {
    setFixedWidth(224);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* brand = new QHBoxLayout();
    brand->setContentsMargins(24, 49, 24, 43);
    brand->setSpacing(11);
    brand->addWidget(new RocketMark(38, this));
    brand->addWidget(makeLabel("brevant", Fonts::ui(21, QFont::Medium, -0.8), Palette::ink(), this));
    brand->addStretch(1);
    column->addLayout(brand);

    auto* list = new QVBoxLayout();
    list->setContentsMargins(14, 0, 14, 0);
    list->setSpacing(7);
    for (Destination destination : kDestinations) {
        auto* item = new NavigationItem(destination, this);
        items_[destination] = item;
        list->addWidget(item);
        // A click toggles the checkable row before this runs, so clicking the current one would
        // leave it unselected. Setting every row again repairs that as well as clearing the
        // previous row.
        QObject::connect(item, &QAbstractButton::clicked, this, [this, destination] {
            model_.setDestination(destination);
            // Shown at once; the model's publish confirms it.
            for (auto& [each, row] : items_)
                row->setSelected(each == destination);
        });
    }
    column->addLayout(list);
    column->addStretch(1);

    update_ = new PlainButton(Symbol{"arrow.down.circle.fill"}, {}, Fonts::ui(11, QFont::Medium), Palette::accent(),
                              this);
    update_->setToolTip("See what's new and install the update");
    update_->setAccessibleName("Update available");
    QObject::connect(update_, &QAbstractButton::clicked, this, [this] {
        // `install` may be unset, and then the click does nothing.
        if (notice_.install) notice_.install();
    });
    auto* updateRow = new QHBoxLayout();
    updateRow->setContentsMargins(28, 0, 28, 8);
    updateRow->addWidget(update_);
    updateRow->addStretch(1);
    column->addLayout(updateRow);

    auto* feedback =
        new PlainButton(Symbol{"bubble.left"}, "Feedback or bug report", Fonts::ui(11), Palette::muted(), this);
    feedback->setAccessibleName("Feedback or bug report");
    feedback->setToolTip("Opens chat to draft a feedback email to " + supportAddress() +
                         ". Nothing sends until you click Send email.");
    QObject::connect(feedback, &QAbstractButton::clicked, this, [this] { model_.startFeedback(); });
    auto* feedbackRow = new QHBoxLayout();
    feedbackRow->setContentsMargins(28, 0, 28, 0);
    feedbackRow->addWidget(feedback);
    feedbackRow->addStretch(1);
    column->addLayout(feedbackRow);

    auto* card = new StoreCard(this);
    auto* cardRow = new QHBoxLayout(card);
    cardRow->setContentsMargins(14, 14, 14, 14);
    cardRow->setSpacing(10);
    cardRow->addWidget(new SymbolView(Symbol{"internaldrive"}, 14, Palette::muted(), card), 0, Qt::AlignVCenter);
    auto* lines = new QVBoxLayout();
    lines->setSpacing(5);
    count_ = makeLabel({}, Fonts::mono(11, QFont::Medium), Palette::ink(), card);
    count_->setAccessibleName("Stored messages");
    lines->addWidget(count_);
    lines->addWidget(makeLabel("On this computer", Fonts::ui(10), Palette::muted(), card));
    cardRow->addLayout(lines);
    cardRow->addStretch(1);
    auto* cardFrame = new QVBoxLayout();
    cardFrame->setContentsMargins(16, 16, 16, 16);
    cardFrame->addWidget(card);
    column->addLayout(cardFrame);

    // The signal reports only later changes, so the call below picks up a version that is already
    // known.
    QObject::connect(&notice_, &UpdateNotice::changed, this, &Sidebar::syncUpdate);
    syncUpdate();
    sync(kAllAspects);
}

void Sidebar::syncUpdate() {
    // Without a version the button is hidden and keeps its last text. With version "1.4" it reads
    // "Update available · 1.4".
    update_->setVisible(notice_.version().has_value());
    if (notice_.version()) update_->setText("Update available · " + *notice_.version());
    // The new text changes the width the button wants, so the layout is told to measure it again.
    update_->updateGeometry();
}

// The aspects are ignored: every call refreshes all rows, both badges and the count, so it can be
// called at any time after construction.
void Sidebar::sync(Aspects) {
    for (auto& [destination, item] : items_)
        item->setSelected(destination == model_.destination());
    items_[Destination::today]->setBadge(static_cast<int>(model_.todayBadge()));
    // The scheduled list may be unset, which counts as 0 and so hides the badge.
    int scheduled = model_.state().scheduled ? static_cast<int>(model_.state().scheduled->size()) : 0;
    items_[Destination::scheduled]->setBadge(scheduled);
    auto shown = QLocale().toString(static_cast<qulonglong>(model_.messages().size()));
    if (model_.isOpeningMail()) {
        // The count grows from the newest messages to all of them (the
        // status line says the mail is opening).
        auto total = model_.openingMailCount();
        // With 1200 messages in and a total of 5000 this reads "1,200 of 5,000" in US English.
        // While the total is still unknown, a plain notice stands in for the numbers.
        count_->setText(total ? shown + " of " + QLocale().toString(static_cast<qulonglong>(*total))
                              : QString("Opening your mail…"));
    } else {
        count_->setText(shown + " messages");
    }
}

void Sidebar::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    // Fills the whole column first; Qt paints the child widgets afterwards, on top of it.
    painter.fillRect(rect(), Palette::sidebar());
}

} // namespace brevant::views
