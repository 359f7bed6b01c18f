/*
 * Builds the list of cited sources as clickable rows. SourceChips passes its sources to the keyed
 * rows, which make chips and fill them through setSource; the list hides itself when there are
 * none. A chip keeps a copy of its source, shows it through child widgets, and hands that copy to
 * the model when clicked. The chip paints nothing itself: its look comes from the children and the
 * hover overlay.
 */
#include "SourceChips.h"

#include "DateFormats.h"
#include "Fonts.h"
#include "Palette.h"
#include "Surfaces.h"

#include "AppModel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

namespace brevant::views {

namespace {

// Rounded square with the source's number. It lets mouse events through, so a click on it reaches
// the chip.
class NumberBadge final : public QWidget {
public:
    explicit NumberBadge(QWidget* parent) : QWidget(parent) {
        setFixedSize(22, 22);
        setAttribute(Qt::WA_TransparentForMouseEvents);
    }
    void setNumber(QString number) {
        number_ = std::move(number);
        update();
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath shape;
        shape.addRoundedRect(rect(), 5, 5);
        painter.fillPath(shape, Palette::at(Palette::accent(), 0.08));
        painter.setFont(Fonts::mono(10, QFont::Medium));
        painter.setPen(Palette::accent());
        painter.drawText(rect(), Qt::AlignCenter, number_);
    }

private:
    QString number_;
};

} // namespace

SourceChip::SourceChip(AppModel& model, QWidget* parent) : QAbstractButton(parent), model_(model) {
    setCursor(Qt::PointingHandCursor);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 3, 4, 3);
    row->setSpacing(9);
    badge_ = new NumberBadge(this);
    row->addWidget(badge_);
    sender_ = makeLabel({}, Fonts::ui(11, QFont::Medium), Palette::ink(), this);
    sender_->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(sender_);
    title_ = new ElidedLabel({}, Fonts::ui(11), Palette::muted(), Qt::ElideRight, this);
    title_->setAttribute(Qt::WA_TransparentForMouseEvents);
    // Ignored keeps the title's full length out of the row's width; it takes what the sender and
    // date leave and is cut there.
    title_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    row->addWidget(title_, 1);
    date_ = makeLabel({}, Fonts::ui(11), Palette::muted(), this);
    date_->setAttribute(Qt::WA_TransparentForMouseEvents);
    row->addWidget(date_);
    auto* arrow = new SymbolView(Symbol{"arrow.up.right"}, 9, Palette::muted(), this);
    row->addWidget(arrow);
    hoverSurface(this, 5);
    // Reads source_ at the time of the click, so a chip given another source opens the new one.
    QObject::connect(this, &QAbstractButton::clicked, this, [this] { model_.openSource(source_); });
}

void SourceChip::setSource(const Source& source) {
    source_ = source;
    // The cast holds because the constructor puts a NumberBadge in badge_; the field is a plain
    // QWidget as that class is local to this source.
    static_cast<NumberBadge*>(badge_)->setNumber(QLocale().toString(static_cast<qlonglong>(source.number)));
    sender_->setText(QString::fromStdString(source.sender));
    title_->setText(QString::fromStdString(source.title));
    // Hidden rather than emptied, so a source without a date leaves no gap in the row.
    date_->setVisible(source.date.has_value());
    if (source.date) date_->setText(DateFormats::shortDay(*source.date, model_.clock().now()));
    setAccessibleName(QString("Open source %1: %2")
                          .arg(QLocale().toString(static_cast<qlonglong>(source.number)),
                               QString::fromStdString(source.title)));
}

QSize SourceChip::sizeHint() const {
    return {layout()->sizeHint().width(), 28};
}

// QAbstractButton leaves this pure virtual, so an override is needed even with nothing to draw.
void SourceChip::paintEvent(QPaintEvent*) {}

SourceChips::SourceChips(AppModel& model, QWidget* parent)
    : QWidget(parent), model_(model), stack_(new QVBoxLayout(this)), rows_(stack_, 1) {
    stack_->setContentsMargins(0, 0, 0, 0);
    stack_->setSpacing(8);
    stack_->addWidget(new Eyebrow("Sources", this));
    setVisible(false);
}

void SourceChips::setSources(const std::vector<Source>& sources) {
    // The source's id is the key, the same one chip() looks rows up by.
    rows_.sync(
        sources, [](const Source& source) { return source.id; },
        [this](const Source&) { return new SourceChip(model_, this); },
        [](SourceChip* chip, const Source& source) { chip->setSource(source); });
    setVisible(!sources.empty());
}

} // namespace brevant::views
