#pragma once

// Unimportant mail the user may move to the Trash, chosen without any AI: old
// messages from senders the user never writes to, that come from a list, are
// automated, or come from a sender the user usually skips.

#include "Models/MailMessage.h"
#include "Models/MessageList.h"
#include "Platform/Date.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace brevant::MailCleanup {

// A message proposed for clean-up and the reason shown next to it:
// "Mailing list", "Automated" or "You usually skip this sender".
struct Candidate {
    MailMessage message;
    std::string reason;

    const std::string& id() const { return message.id; }
    friend bool operator==(const Candidate&, const Candidate&) = default;
};

// The candidates among `messages`, oldest first, at most `limit`. Never
// proposed: the user's own mail (`sender` in `own`), ids in `keep`, mail a day
// old or younger, mail from anyone the user has written to, and invitations to
// meetings still to come. `scores` are the sender scores (keyed by `sender`
// as stored); a negative one means the user usually skips that sender.
std::vector<Candidate> candidates(const MessageList& messages, const std::set<std::string>& own,
                                  const std::set<std::string>& keep,
                                  const std::map<std::string, std::int64_t>& scores, Date now,
                                  std::size_t limit);

} // namespace brevant::MailCleanup
