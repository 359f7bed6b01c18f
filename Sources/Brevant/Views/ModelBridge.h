#pragma once

// Model calls the screens need whose features are built elsewhere: each one
// here stands in until the model has its own method, and then becomes a
// one-line call of it. Nothing else in the views works around the model.

#include "AppModel.h"

namespace brevant::views::bridge {

// The Today badge (AppModel::todayBadge once it exists): 0 until then.
int todayBadge(const AppModel& model);
// A reply draft of Today's queue continued in the chat (AppModel::editInChat
// once it exists): nothing while a question runs or when no reply entry has
// this id; otherwise the entry leaves the queue, is appended to the chat and
// saved, the composer is emptied and Ask anything is shown.
void editInChat(AppModel& model, const UUID& entryID);

// The chat's topic card (AppModel::acceptWatch, applyWatchEdit and
// dismissWatch once they exist). Accepting stores a copy of the proposal,
// created now, unless a topic of that title (any case) exists; applying
// changes the stored topic of the proposal's id and forgets its last check;
// dismissing clears the entry's proposal. Each saves and says what happened.
void acceptWatch(AppModel& model, const Watch& proposal);
void applyWatchEdit(AppModel& model, const Watch& proposal);
void dismissWatch(AppModel& model, const UUID& entryID);

} // namespace brevant::views::bridge
