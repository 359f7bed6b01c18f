#pragma once

// The "Sources" list under an answer or briefing text: one chip per cited
// message, in the order given; a click opens the message's source sheet.
// With no sources the list shows nothing and takes no space.

#include "KeyedRows.h"

#include "Models/Models.h"

#include <QAbstractButton>
#include <QLabel>
#include <QVBoxLayout>
#include <QWidget>

#include <string>
#include <vector>

namespace brevant {
class AppModel;
}

namespace brevant::views {

class ElidedLabel;

// One chip: number badge, sender, title (cut to one line), date, arrow.
class SourceChip final : public QAbstractButton {
    Q_OBJECT

public:
    SourceChip(AppModel& model, QWidget* parent = nullptr);
    void setSource(const Source& source);
    const Source& source() const { return source_; }
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    AppModel& model_;
    Source source_;
    QWidget* badge_;
    QLabel* sender_;
    ElidedLabel* title_;
    QLabel* date_;
};

class SourceChips final : public QWidget {
    Q_OBJECT

public:
    SourceChips(AppModel& model, QWidget* parent = nullptr);
    void setSources(const std::vector<Source>& sources);
    SourceChip* chip(const std::string& id) const { return rows_.row(id); }

private:
    AppModel& model_;
    QVBoxLayout* stack_;
    KeyedRows<std::string, SourceChip> rows_;
};

} // namespace brevant::views
