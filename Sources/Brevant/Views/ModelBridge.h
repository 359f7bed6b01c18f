#pragma once

// Model calls the shell needs whose features are built elsewhere: each one
// here stands in until the model has its own method, and then becomes a
// one-line call of it. Nothing else in the views works around the model.

#include "AppModel.h"

namespace brevant::views::bridge {

// The Today badge (AppModel::todayBadge once it exists): 0 until then.
int todayBadge(const AppModel& model);
// "Send Feedback or Report a Bug…" (AppModel::startFeedback once it exists):
// fills the chat composer with the feedback request and shows Ask anything.
void startFeedback(AppModel& model);
// The source sheet's spam marking as the foreground operation "Marking the
// message as spam" (AppModel::markSpam(message:) once it exists).
void markSpam(AppModel& model, const MailMessage& message);

} // namespace brevant::views::bridge
