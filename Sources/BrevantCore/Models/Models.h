#pragma once

// Every record of the workspace.

#include "CalendarEvent.h"
#include "MailDraft.h"
#include "Models/AIUsage.h"
#include "Models/BriefingItem.h"
#include "Models/ChatEntry.h"
#include "Models/MCPServer.h"
#include "Models/MailAccount.h"
#include "Models/MailMessage.h"
#include "Models/MailSearchSummary.h"
#include "Models/Meeting.h"
#include "Models/MessageList.h"
#include "Models/Person.h"
#include "Models/Preferences.h"
#include "Models/ScheduledSend.h"
#include "Models/VeltroMerge.h"
#include "Models/Watch.h"
#include "Models/WorkspaceState.h"
