/*
 * Shows a modal sheet where the user picks which suggested mails go to the Trash. Each candidate
 * gets a row whose box starts checked; unchecking it puts the candidate's id in a set of skipped
 * ones, and the selection is whatever is not in that set. Each toggle updates the set first and
 * then recounts the selection for the Move button. Move passes the selected messages and the
 * skipped ids to the owner's callback, which does the actual work; Cancel just rejects the dialog.
 */
#include "CleanupReviewSheet.h"

#include "Components/Buttons.h"
#include "Components/DateFormats.h"
#include "Components/Fonts.h"
#include "Components/Palette.h"
#include "Components/Surfaces.h"
#include "SettingsControls.h"

#include <QCheckBox>
#include <QHBoxLayout>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>

namespace brevant::views {

namespace {

// Reads the bytes as UTF-8, which is what QString::fromStdString expects.
QString cleanupReviewSheetQ(const std::string& text) {
    return QString::fromStdString(text);
}

// A candidate's box, drawn like the app's other check boxes: a bordered
// square, filled with a tick while checked.
class CandidateBox final : public QCheckBox {
public:
    using QCheckBox::QCheckBox;
    QSize sizeHint() const override { return {16, 16}; }
    // Same as the size hint, so a layout with little room cannot squeeze the box below 16 by 16.
    QSize minimumSizeHint() const override { return sizeHint(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Centres the square vertically: at height 16 the top is (16 - 14) / 2 + 0.5 = 1.5, so the
        // 13-pixel square ends at 14.5 with the same 1.5 left below it.
        paintCheckBox(painter, QRectF(1.5, (height() - 14) / 2.0 + 0.5, 13, 13), isChecked(), Palette::muted());
        if (showsFocusRing(this)) drawFocusRing(painter, QRectF(rect()));
    }
};

// One candidate: a checkbox, then the subject over the sender, day and
// reason. A click anywhere on the row flips the box.
class CandidateRow final : public QWidget {
public:
    // Reads the candidate only while building the labels and keeps no reference to it.
    CandidateRow(const MailCleanup::Candidate& candidate, Date now, QWidget* parent) : QWidget(parent) {
        setCursor(Qt::PointingHandCursor);
        auto* row = new QHBoxLayout(this);
        row->setContentsMargins(0, 0, 0, 0);
        row->setSpacing(8);
        const MailMessage& message = candidate.message;
        QString subject = message.subject.empty() ? "(no subject)" : cleanupReviewSheetQ(message.subject);
        box_ = new CandidateBox(this);
        // Set before the sheet connects to toggled, so this first check does not reach its
        // toggle().
        box_->setChecked(true);
        box_->setAccessibleName(subject);
        row->addWidget(box_, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout();
        texts->setSpacing(3);
        texts->addWidget(
            new ElidedLabel(subject, Fonts::ui(12, QFont::Medium), Palette::ink(), Qt::ElideRight, this));
        // Falls back to the sender field when the message has no sender name.
        QString sender = message.senderName.empty() ? cleanupReviewSheetQ(message.sender)
                                                    : cleanupReviewSheetQ(message.senderName);
        QString detail = sender + " · " + DateFormats::shortDay(message.date, now) + " · " +
                         cleanupReviewSheetQ(candidate.reason);
        texts->addWidget(new ElidedLabel(detail, Fonts::ui(10), Palette::muted(), Qt::ElideRight, this));
        row->addLayout(texts, 1);
    }
    QCheckBox* box() const { return box_; }

protected:
    // Goes through click() so that toggled fires and the sheet hears of it. A release outside the
    // row changes nothing. A click the box takes itself is accepted there and does not reach the
    // row, so it flips once.
    void mouseReleaseEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) box_->click();
    }

private:
    QCheckBox* box_;
};

} // namespace

QString CleanupReviewSheet::moveTitle(std::size_t count) {
    return "Move " + QString::number(count) + " to Trash";
}

// The arguments are moved into the members first, so the body must read candidates_ and not the
// emptied parameter. Without candidates there is a plain message and no list or Move button.
CleanupReviewSheet::CleanupReviewSheet(std::vector<MailCleanup::Candidate> candidates, Date now, Clear clear,
                                       QWidget* parent)
    : QDialog(parent), candidates_(std::move(candidates)), clear_(std::move(clear)) {
    setObjectName("cleanupSheet");
    setWindowTitle("Clear unimportant mail");
    setAccessibleName("Clear unimportant mail");
    setWindowModality(Qt::WindowModal);
    setFixedWidth(520);
    // Child widgets without a palette of their own inherit these colours from the sheet.
    QPalette colours = palette();
    colours.setColor(QPalette::Window, Palette::background());
    colours.setColor(QPalette::WindowText, Palette::ink());
    colours.setColor(QPalette::Text, Palette::ink());
    setPalette(colours);

    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(22, 22, 22, 22);
    stack->setSpacing(14);
    auto* title = makeLabel("Clear unimportant mail", Fonts::ui(15, QFont::DemiBold), Palette::ink(), this);
    title->setAccessibleName(title->text());
    stack->addWidget(title);

    if (candidates_.empty()) {
        auto* nothing =
            makeLabel("Nothing looks safe to clear right now.", Fonts::ui(12), Palette::muted(), this);
        nothing->setAccessibleName(nothing->text());
        stack->addWidget(nothing);
    } else {
        auto* note = makeLabel("Mailing lists and automated mail from senders you never write to. Uncheck "
                               "anything to keep; it won’t be suggested again.",
                               Fonts::ui(11), Palette::muted(), this);
        note->setWordWrap(true);
        note->setAccessibleName(note->text());
        stack->addWidget(note);

        list_ = new QScrollArea(this);
        list_->setFrameShape(QFrame::NoFrame);
        // The rows take the width of the viewport; with the horizontal bar off, long texts have to
        // elide.
        list_->setWidgetResizable(true);
        list_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
        list_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
        list_->viewport()->setAutoFillBackground(false);
        auto* rows = new QWidget(list_);
        rows->setAutoFillBackground(false);
        auto* column = new QVBoxLayout(rows);
        column->setContentsMargins(0, 0, 12, 0);
        column->setSpacing(10);
        for (const auto& candidate : candidates_) {
            auto* row = new CandidateRow(candidate, now, rows);
            // Filled in step with candidates_, one box per candidate in the same order; checkbox()
            // relies on equal indexes.
            boxes_.push_back(row->box());
            // The id is captured by value, so the handler does not depend on the loop's reference.
            QObject::connect(row->box(), &QCheckBox::toggled, this,
                             [this, id = candidate.id()](bool checked) { toggle(id, checked); });
            column->addWidget(row);
        }
        column->addStretch(1);
        // Set once all rows are in the layout, so the size hint read next covers the full list.
        list_->setWidget(rows);
        // As tall as the rows, up to the cap; beyond it the list scrolls.
        list_->setFixedHeight(std::min(kListHeight, rows->sizeHint().height()));
        stack->addWidget(list_);
    }

    auto* footer = new QHBoxLayout();
    auto* moves = makeLabel("Moves to each account’s Trash; nothing is deleted.", Fonts::ui(10),
                            Palette::muted(), this);
    moves->setAccessibleName(moves->text());
    footer->addWidget(moves);
    footer->addStretch(1);
    cancel_ = new QuietButton("Cancel", this);
    cancel_->setAccessibleName("Cancel");
    // Push buttons in a QDialog are auto-default unless told otherwise; turning it off here and on
    // Move keeps Enter in a check box from pressing either one.
    cancel_->setAutoDefault(false);
    footer->addWidget(cancel_);
    QObject::connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    if (!candidates_.empty()) {
        move_ = new PrimaryButton(moveTitle(candidates_.size()), this);
        move_->setAutoDefault(false);
        footer->addWidget(move_);
        QObject::connect(move_, &QPushButton::clicked, this, [this] { clearSelection(); });
    }
    stack->addLayout(footer);
    // Gives Move its accessible name and enabled state before the first toggle; does nothing when
    // there is no Move button.
    updateMove();
    // As tall as the content.
    resize(520, sizeHint().height());
}

// Finds the candidate's position and returns the box at the same index, or null for an unknown id
// or an empty sheet.
QCheckBox* CleanupReviewSheet::checkbox(const std::string& id) const {
    for (std::size_t index = 0; index < candidates_.size(); ++index)
        if (candidates_[index].id() == id) return boxes_[index];
    return nullptr;
}

// The set holds what is unchecked, so an empty set means everything is selected. Ids need to be
// distinct, since one entry stands for every candidate with that id.
void CleanupReviewSheet::toggle(const std::string& id, bool checked) {
    if (checked)
        skipped_.erase(id);
    else
        skipped_.insert(id);
    updateMove();
}

// Counts the candidates not skipped: with 5 candidates and 2 unchecked the button reads "Move 3 to
// Trash". At 0 it is disabled.
void CleanupReviewSheet::updateMove() {
    if (!move_) return;
    std::size_t selected = 0;
    for (const auto& candidate : candidates_)
        if (!skipped_.count(candidate.id())) ++selected;
    QString title = moveTitle(selected);
    if (move_->text() != title) {
        move_->setText(title);
        // The new title can have a different width, so the footer layout is told to measure the
        // button again.
        move_->updateGeometry();
    }
    move_->setAccessibleName(title);
    move_->setEnabled(selected > 0);
}

// Collects the messages in the order of the list. With nothing selected it returns without calling
// the owner.
void CleanupReviewSheet::clearSelection() {
    std::vector<MailMessage> messages;
    for (const auto& candidate : candidates_)
        if (!skipped_.count(candidate.id())) messages.push_back(candidate.message);
    if (messages.empty()) return;
    std::vector<std::string> kept(skipped_.begin(), skipped_.end());
    // The owner closes the sheet, which may end it: nothing of it is touched after.
    Clear clear = clear_;
    // Runs the local copy because clear_ would be destroyed along with the sheet in the middle of
    // its own call; the two lists are locals for the same reason.
    clear(std::move(messages), std::move(kept));
}

void CleanupReviewSheet::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Palette::background());
}

} // namespace brevant::views
