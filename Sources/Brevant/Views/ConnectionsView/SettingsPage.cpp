/*
 * Lays out a scroll area around one centred column, to which the tabs append their cards, and
 * gives the tabs a shared way to change the preferences.
 */
#include "ConnectionsView/SettingsPage.h"

#include <QHBoxLayout>
#include <QVBoxLayout>

namespace brevant::views {

SettingsPage::SettingsPage(QWidget* parent) : QScrollArea(parent) {
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    viewport()->setAutoFillBackground(false);
    auto* page = new QWidget();
    page->setAutoFillBackground(false);
    auto* centre = new QHBoxLayout(page);
    centre->setContentsMargins(0, 0, 0, 0);
    centre->addStretch(1);
    column_ = new QWidget(page);
    column_->setMaximumWidth(1000);
    column_->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    sections_ = new QVBoxLayout(column_);
    sections_->setContentsMargins(32, 32, 32, 32);
    sections_->setSpacing(26);
    sections_->setAlignment(Qt::AlignTop);
    // The column takes nearly all the width until it reaches its maximum; in a page 1200 wide it
    // stops at 1000 and the two stretches share the other 200.
    centre->addWidget(column_, 1000);
    centre->addStretch(1);
    setWidget(page);
}

void SettingsPage::add(QWidget* section) {
    section->setParent(column_);
    sections_->addWidget(section);
}

// Changes the state in memory only. change is captured by reference, so it has to run before
// updateState returns.
void editPreferences(AppModel& model, const std::function<void(Preferences&)>& change) {
    model.updateState(Aspect::preferences, [&](WorkspaceState& state) { change(state.preferences); });
}

} // namespace brevant::views
