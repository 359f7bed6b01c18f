#pragma once

// The sample workspace: a small, fixed set of fictional mail and a workspace
// state built around it, so that a user can try the assistant without an
// account. Every person, organisation and address is fictional and uses
// reserved example domains. Dates are relative to the moment of the call.

#include "Models/MailMessage.h"
#include "Models/WorkspaceState.h"
#include "Platform/Date.h"
#include "Platform/UUID.h"

#include <string_view>
#include <vector>

namespace brevant::DemoData {

// The account id of every sample message (no account has it):
// E8A5D964-33CA-45D0-9801-0D05FE42A709.
inline constexpr UUID accountID{
    {0xE8, 0xA5, 0xD9, 0x64, 0x33, 0xCA, 0x45, 0xD0, 0x98, 0x01, 0x0D, 0x05, 0xFE, 0x42, 0xA7, 0x09}};

// The sample user's own address; it stands in for the accounts' addresses.
inline constexpr std::string_view ownAddress = "alex.morgan@example.com";

// The eleven sample messages "demo-1" … "demo-11", made fresh at each call
// and dated back from now.
std::vector<MailMessage> messages(const Clock& clock = Clock::system());

// The sample state around `messages` (the array messages() returned): two
// topics, a briefing with four items, a reply draft, two insights and one
// contact profile; everything else at its defaults. It cites the messages by
// position and needs at least five of them; with fewer it returns the default
// state.
WorkspaceState state(const std::vector<MailMessage>& messages, const Clock& clock = Clock::system());

} // namespace brevant::DemoData
