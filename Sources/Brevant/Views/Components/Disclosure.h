#pragma once

// The one style of collapsible sections: a header that is one plain button
// covering the whole row (a chevron turned down when expanded, the label,
// empty space), and the content under it while expanded. The expanded flag
// belongs to whoever shows the section: the section reports clicks through
// `toggled` and shows what `setExpanded` says.

#include "Symbols.h"

#include <QAbstractButton>
#include <QVariantAnimation>
#include <QVBoxLayout>

namespace brevant::views {

class DisclosureSection final : public QWidget {
    Q_OBJECT

public:
    // `label` becomes the header's label (the section takes it over).
    DisclosureSection(QWidget* label, QWidget* content, bool expanded, QWidget* parent = nullptr);

    void setExpanded(bool expanded, bool animated = true);
    bool isExpanded() const { return expanded_; }
    QAbstractButton* header() const { return header_; }
    QWidget* content() const { return content_; }

Q_SIGNALS:
    // The header was clicked: the owner flips its flag and calls setExpanded.
    void toggled(bool wantsExpanded);

private:
    QAbstractButton* header_;
    SymbolView* chevron_;
    QWidget* content_;
    bool expanded_;
    QVariantAnimation turn_;
};

} // namespace brevant::views
