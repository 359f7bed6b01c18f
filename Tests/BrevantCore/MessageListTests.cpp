// The shared message list reads as a list of messages (order, indexing, the
// standard algorithms over its iterators), and lists made from one another
// share their messages instead of copying them.

#include "Models/MessageList.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <ranges>
#include <stdexcept>
#include <string>
#include <vector>

using namespace brevant;

namespace {

MailMessage messageListMail(const std::string& id, double date) {
    MailMessage message;
    message.id = id;
    message.subject = "Subject " + id;
    message.body = std::string(200, 'x');
    message.date = Date(date);
    return message;
}

std::vector<std::string> messageListIDs(const MessageList& list) {
    std::vector<std::string> out;
    for (const MailMessage& message : list)
        out.push_back(message.id);
    return out;
}

} // namespace

TEST(MessageListTests, ReadsLikeTheMessagesItWasMadeFrom) {
    std::vector<MailMessage> messages = {messageListMail("c", 300), messageListMail("b", 200),
                                         messageListMail("a", 100)};
    const MessageList list(messages);
    ASSERT_EQ(list.size(), 3u);
    EXPECT_FALSE(list.empty());
    EXPECT_EQ(messageListIDs(list), (std::vector<std::string>{"c", "b", "a"}));
    for (std::size_t i = 0; i < messages.size(); ++i)
        EXPECT_EQ(list[i], messages[i]);
    EXPECT_EQ(list.front().id, "c");
    EXPECT_EQ(list.back().id, "a");
    EXPECT_EQ(list.at(1).id, "b");
    EXPECT_THROW((void)list.at(3), std::out_of_range);
    EXPECT_EQ(list.copies(), messages);
    EXPECT_TRUE(MessageList().empty());
    EXPECT_EQ(MessageList().begin(), MessageList().end());

    // The algorithms the readers use: a search by date in a newest-first
    // list, counting, reverse and random-access steps.
    auto newestFirst = [](const MailMessage& a, const MailMessage& b) { return a.date > b.date; };
    EXPECT_TRUE(std::is_sorted(list.begin(), list.end(), newestFirst));
    auto at = std::lower_bound(list.begin(), list.end(), Date(200),
                               [](const MailMessage& message, Date date) { return message.date > date; });
    ASSERT_NE(at, list.end());
    EXPECT_EQ(at->id, "b");
    EXPECT_EQ(at - list.begin(), 1);
    EXPECT_EQ(
        std::count_if(list.begin(), list.end(), [](const MailMessage& m) { return m.date > Date(150); }), 2);
    std::vector<std::string> reversed;
    for (auto it = std::make_reverse_iterator(list.end()); it != std::make_reverse_iterator(list.begin());
         ++it)
        reversed.push_back(it->id);
    EXPECT_EQ(reversed, (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_EQ((list.begin() + 2)->id, "a");
    EXPECT_EQ((list.end() - 1)->id, "a");
    EXPECT_EQ(list.begin()[1].id, "b");
    EXPECT_LT(list.begin(), list.end());
    static_assert(std::random_access_iterator<MessageList::const_iterator>);
    static_assert(std::ranges::random_access_range<const MessageList>);
    EXPECT_EQ(std::ranges::distance(list), 3);
}

TEST(MessageListTests, ListsMadeFromOneAnotherShareTheirMessages) {
    const MessageList first({messageListMail("b", 200), messageListMail("a", 100)});
    const MessageList copy = first;
    ASSERT_EQ(copy.entries().size(), 2u);
    for (std::size_t i = 0; i < copy.size(); ++i)
        EXPECT_EQ(&copy[i], &first[i]);

    // A list with one message more and one replaced shares every other one.
    auto entries = first.entries();
    entries.insert(entries.begin(), std::make_shared<const MailMessage>(messageListMail("c", 300)));
    entries[2] = std::make_shared<const MailMessage>(messageListMail("a2", 100));
    const MessageList next(std::move(entries));
    EXPECT_EQ(messageListIDs(next), (std::vector<std::string>{"c", "b", "a2"}));
    EXPECT_EQ(&next[1], &first[0]);
    EXPECT_EQ(messageListIDs(first), (std::vector<std::string>{"b", "a"}));

    // Equality is by the messages, not by where they are kept.
    EXPECT_EQ(first, copy);
    EXPECT_EQ(first, MessageList(first.copies()));
    EXPECT_NE(first, next);
    EXPECT_NE(first, MessageList({messageListMail("b", 200)}));
    auto changed = first.copies();
    changed[1].body += "!";
    EXPECT_NE(first, MessageList(changed));
}
