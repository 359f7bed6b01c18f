/*
 * Builds a fictional mailbox and a workspace state that cites it. messages() turns a literal table
 * into mails dated back from the clock, and state() takes that array and refers to its first five
 * entries by position, so the order of the table is a contract between the two. Both work out the
 * approval weekday and the renewal day through the same helpers and offsets, which is how the
 * mails and the briefing come to name the same days. Nothing is kept between calls: a later call
 * gives the same texts and ids with moved dates and day names.
 */
#include "DemoData.h"

#include "MailDraft.h"
#include "Models/BriefingItem.h"
#include "Models/ChatEntry.h"
#include "Models/Person.h"
#include "Models/Watch.h"

#include <algorithm>
#include <map>
#include <string>

namespace brevant::DemoData {

namespace {

constexpr double kHour = 3600;
// The approval asked for in message 1 is due two days ahead at 3 pm; the
// vendor's renewal falls 26 days ahead.
constexpr double kApprovalAhead = 172'800;
// Both offsets are in seconds: 2 × 86,400 = 172,800 and 26 × 86,400 = 2,246,400. They are plain
// spans added to now, so they settle the day; the 3 pm of the approval is written out separately,
// in the mail text and in state().
constexpr double kRenewalAhead = 2'246'400;

// The sample's people. A leads the launch at the client, C is the client's
// research lead, B runs the design studio, D is the vendor's customer
// success manager, E organises an event, N is a newsletter.
struct Correspondent {
    // Pointers to string literals keep the type usable in constexpr objects, and the literals live
    // as long as the program, so a copied Correspondent never dangles.
    const char* name;
    const char* address;
};
constexpr Correspondent kUser{"Alex Morgan", "alex.morgan@example.com"};
constexpr Correspondent kMaya{"Maya Lindqvist", "maya.lindqvist@northwind.example.org"};
constexpr Correspondent kPriya{"Priya Nair", "priya@studiofinch.example.net"};
constexpr Correspondent kTomas{"Tomás Ortega", "tomas.ortega@northwind.example.org"};
constexpr Correspondent kLeo{"Leo Brandt", "leo.brandt@ledgerly.example.com"};
constexpr Correspondent kDana{"Dana Okafor", "dana@designsummit.example.org"};
constexpr Correspondent kGrid{"The Grid Weekly", "letters@gridweekly.example.net"};

// The user's address is written twice: here as the sender of the sent mails, and in the header as
// the account's address. If one changed alone, the sent mails would no longer come from
// ownAddress; the build stops instead.
static_assert(std::string_view(kUser.address) == ownAddress);

// The weekday of the approval deadline, as the mail and the briefing name it.
std::string approvalWeekday(Date now) {
    // "EEEE" asks for the weekday's full name. Shared by messages() and state(), so a change to
    // the offset or the pattern reaches the mail, the briefing and the insight together.
    return formatDate(now.adding(kApprovalAhead), "EEEE");
}
// The renewal day, as the vendor's mail gives it ("March 14").
std::string renewalDay(Date now) {
    return formatDate(now.adding(kRenewalAhead), "MMMM d");
}

// kSpeakingSubject is more than display text: messages() also looks the recipient up by it, so the
// table and the map must use the same constant. kPlanSubject likewise serves both the plan and the
// "Re: " answer to it.
const std::string kProposalSubject = "Revised proposal: launch visuals and onboarding screens";
const std::string kPlanSubject = "Launch plan: priorities and owners";
const std::string kSpeakingSubject = "Re: Speaking at the Product Design Summit";

} // namespace

std::vector<MailMessage> messages(const Clock& clock) {
    // The clock is read once, so the dates, the weekday and the renewal day all count from the
    // same instant.
    const Date now = clock.now();
    const std::string weekday = approvalWeekday(now);

    struct Sample {
        double hoursAgo;
        Correspondent from;
        std::string subject;
        std::string body;
    };
    // Entries 1 to 5 are the approval request, the proposal, the research findings, the renewal
    // notice and the plan, as state() expects them. Put new samples at the end: an insertion near
    // the top would shift the citations and renumber the ids. The result isn't sorted by date,
    // since the last entry, 20 hours old, follows one of 110 hours.
    const std::vector<Sample> samples = {
        {1, kMaya, "Approval needed: launch positioning by " + weekday,
         "Hi Alex,\n\nCould you approve the launch positioning by " + weekday +
             " at 3 pm? Tomás and the product team recommend leading with faster onboarding for small teams "
             "rather than the enterprise story, because that is what the interviews keep pointing to.\n\n"
             "If you have edits, send them before then and I will fold them in.\n\nMaya"},
        {3, kPriya, kProposalSubject,
         "Hi Alex,\n\nFollowing our call, I have widened the scope to cover the onboarding screens as well "
         "as the "
         "launch visuals. The revised price is $18,500, and we can deliver three weeks after your "
         "approval.\n\n"
         "Shall we proceed on this basis?\n\nPriya"},
        {5, kTomas, "Customer interview findings",
         "Hi Alex,\n\nWe finished twelve customer interviews. New teams stall in their first week when they "
         "have "
         "to set everything up alone, and the ones who had a guided start stayed much longer. I recommend "
         "guided "
         "onboarding for the launch.\n\nI will present the findings at the launch review.\n\nTomás"},
        {8, kLeo, "Your Ledgerly account update",
         "Hi Alex,\n\nA quick update on your account: usage grew 40% this quarter across your workspace. "
         "Your "
         "annual plan renews on " +
             renewalDay(now) + ". No action is needed unless you want to change the number of seats.\n\nLeo"},
        {22, kMaya, kPlanSubject,
         "Hi Alex,\n\nHere is the launch plan. Three priorities: the positioning (your approval), the guided "
         "onboarding flow (Tomás's team) and the launch page visuals (Studio Finch).\n\nThe release date "
         "depends "
         "on the positioning approval, so everything else is lined up behind it.\n\nMaya"},
        {30, kPriya, "First look: visual direction",
         "Hi Alex,\n\nHere is a first look at the visual direction: calm colours, generous spacing and large "
         "type. The full proposal follows in a few days.\n\nPriya"},
        {50, kTomas, "Interview schedule confirmed",
         "Hi Alex,\n\nAll twelve customer interviews are booked for this week and next. I will share notes "
         "as "
         "they come in.\n\nTomás"},
        {55, kGrid, "The Grid Weekly: onboarding patterns that stick",
         "This week: five onboarding patterns that keep new users around, a teardown of three launch pages, "
         "and "
         "a short reading list on type for product screens.\n\nNo reply needed. You are receiving this "
         "because "
         "you subscribed to The Grid Weekly."},
        {72, kLeo, "Your Ledgerly workspace is ready",
         "Hi Alex,\n\nThe set-up of your workspace is complete. You have 25 seats on the Team plan, and your "
         "colleagues can join from the invitation they received.\n\nLeo"},
        {110, kUser, kSpeakingSubject,
         "Hi Dana,\n\nThank you for the invitation. I am happy to speak at the Product Design Summit.\n\nTwo "
         "questions: how long should the talk be, and will there be time for questions from the audience?\n\n"
         "Alex"},
        {20, kUser, "Re: " + kPlanSubject,
         "Hi Maya,\n\nThanks for the plan. I will review the positioning before the deadline and send you my "
         "answer.\n\nAlex"},
    };
    // Every sample message goes to the user, except the one the user sent to
    // the event organiser.
    const std::map<std::string, std::string> recipients = {
        {kSpeakingSubject, std::string(kDana.name) + " <" + kDana.address + ">"},
    };

    std::vector<MailMessage> out;
    out.reserve(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const auto& s = samples[i];
        MailMessage m;
        // The id and the uid both come from the position plus one, so the first entry is "demo-1"
        // with uid 1. They stay the same from call to call while the dates move.
        m.id = "demo-" + std::to_string(i + 1);
        m.accountID = accountID;
        m.uid = static_cast<std::int64_t>(i + 1);
        m.sender = s.from.address;
        m.senderName = s.from.name;
        auto to = recipients.find(s.subject);
        m.recipients = to != recipients.end() ? to->second : std::string(ownAddress);
        m.subject = s.subject;
        m.body = s.body;
        // The sign turns an age into a past date: 22 hours ago is now minus 79,200 seconds.
        m.date = now.adding(-s.hoursAgo * kHour);
        out.push_back(std::move(m));
    }
    return out;
}

// Only the senders, subjects and Source objects follow the array passed in. The names, the price
// of $18,500 and the summaries are literals, so another array of five or more mails would be
// accepted but described with the sample's words. The contact profile is filed under the sender
// address of the approval mail.
WorkspaceState state(const std::vector<MailMessage>& messages, const Clock& clock) {
    WorkspaceState state;
    // The guard must come before the references below, because messages[4] on a shorter vector is
    // undefined behaviour.
    if (messages.size() < 5) return state;
    const Date now = clock.now();
    const auto& approval = messages[0];
    const auto& proposal = messages[1];
    const auto& research = messages[2];
    const auto& renewal = messages[3];
    const auto& plan = messages[4];
    // Computed again from this call's clock, not read from the mail. If midnight passes between
    // messages() and state(), the two name different weekdays, so give both the same moment.
    const std::string weekday = approvalWeekday(now);

    // 1. Two topics.
    state.watches = {
        Watch("Decisions waiting on me",
              "Identify explicit requests for me to make a decision or give an approval. Quote any stated "
              "deadline. Do not assume a request is still unanswered.",
              std::nullopt, clock),
        Watch("Northwind launch",
              "Follow the Northwind Labs product launch: changes to its timing, positioning, onboarding and "
              "dependencies.",
              std::nullopt, clock),
    };

    // 2. The briefing's sources: the first three messages.
    std::vector<Source> sources;
    // Citation numbers start at 1, so messages[0] becomes source 1, the "[1]" of the briefing's
    // texts.
    for (std::size_t i = 0; i < std::min<std::size_t>(3, messages.size()); ++i)
        sources.emplace_back(messages[i], static_cast<std::int64_t>(i + 1));

    // 3. Due texts in the user's time zone.
    const std::string approvalDue = formatDate(now.adding(kApprovalAhead), "yyyy-MM-dd") + "T15:00";
    // The approval's due text carries a time and the renewal's is a bare day. Called on the
    // morning of 10 June, the first reads 12 June with T15:00 and the second 6 July.
    const std::string renewalDue = formatDate(now.adding(kRenewalAhead), "yyyy-MM-dd");
    // Takes the date from what parseDue returns. A text that cannot be parsed gives no date, and
    // the item then keeps its due text alone.
    auto dueDate = [](const std::string& due) -> std::optional<Date> {
        if (auto parsed = BriefingItem::parseDue(due)) return parsed->first;
        return std::nullopt;
    };

    // 4. The briefing.
    ProfileSummary briefing("One decision is due on " + weekday + "; the rest can wait.", sources, clock);
    // The bracketed number in an item's text and the number given to its Source must change
    // together. The due text and the parsed date also form a pair: the proposal and the research
    // item have no deadline and pass nullopt for both.
    briefing.items = std::vector<BriefingItem>{
        BriefingItem(BriefingItem::Kind::action, "Approve the launch positioning",
                     "Maya needs your approval of the launch positioning by " + weekday + " at 3 pm [1]",
                     approvalDue, dueDate(approvalDue), {Source(approval, 1)}),
        BriefingItem(
            BriefingItem::Kind::action, "Decide on the revised design proposal",
            "Studio Finch's revised proposal costs $18,500 and delivers three weeks after approval [2]",
            std::nullopt, std::nullopt, {Source(proposal, 2)}),
        BriefingItem(BriefingItem::Kind::deadline, "Ledgerly annual renewal",
                     "The Ledgerly plan renews on " + renewalDay(now) +
                         ", with nothing to do unless seats change [4]",
                     renewalDue, dueDate(renewalDue), {Source(renewal, 4)}),
        BriefingItem(BriefingItem::Kind::update, "Research favours guided onboarding",
                     "Tomás's customer interviews point to guided onboarding for new teams [3]", std::nullopt,
                     std::nullopt, {Source(research, 3)}),
    };
    state.briefing = std::move(briefing);

    // 5. The reply draft waiting for review.
    MailDraft draft;
    // Recipient and subject are taken from the proposal itself, so the draft answers the mail it
    // cites. The greeting is literal and has to match that sender.
    draft.to = proposal.sender;
    draft.subject = "Re: " + proposal.subject;
    draft.body =
        "Hi Priya,\n\nThank you for the revised proposal. I am reviewing the wider scope and will get back "
        "to you with an answer by the end of the week.\n\nBest,\nAlex";
    // Numbering is local to each entry. The proposal is [2] in the briefing but [1] here, because
    // it is the sole source of this reply; the insights follow the same rule.
    state.replies = std::vector<ChatEntry>{
        ChatEntry("assistant", "Priya asks whether to proceed with the revised proposal at $18,500 [1].",
                  {Source(proposal, 1)}, false, draft, clock),
    };

    // 6. Two insights.
    state.insights = {
        Insight("A decision is waiting on you",
                "Maya needs the launch positioning approved by " + weekday + " at 3 pm [1].", "Decision",
                {Source(approval, 1)}, std::nullopt, clock),
        Insight("The proposal scope is clearer",
                "Studio Finch's revised proposal now covers the onboarding screens as well as the launch "
                "visuals [1].",
                "Update", {Source(proposal, 1)}, std::nullopt, clock),
    };

    // 7. The profile of the client's launch lead.
    state.profiles.emplace(
        approval.sender,
        ProfileSummary(
            "Maya Lindqvist leads the product launch at **Northwind Labs**. She works with Tomás Ortega, "
            "who leads research there, and with Priya Nair of Studio Finch on the launch visuals [1][2]\n\n"
            "She asks you to approve the launch positioning, on which the release depends, and keeps the "
            "plan's priorities and owners up to date [1][2]",
            {Source(approval, 1), Source(plan, 2)}, clock));
    return state;
}

} // namespace brevant::DemoData
