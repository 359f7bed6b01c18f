// Today's small actions: ticking and pinning items (and the sender scores
// ticking teaches), findings seen, and calendar invites written into a private
// folder and opened through a stand-in `xdg-open`.

#include "AssistantTestSupport.h"
#include "InviteFiles.h"

#include "Platform/Text.h"

#include <gmock/gmock.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <limits>

using namespace brevant;
using namespace brevant::testing;
namespace fs = std::filesystem;

namespace {

// Uses lstat, so a symbolic link is judged by its own mode and not by its target's. The mask keeps
// the permission bits, with setuid, setgid and sticky, and drops the file type, so the result
// compares directly with values such as 0600.
mode_t modeOf(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Numbers the sources from 1 to match the bracketed citations in the text: the ids a1, a2 and b1
// become sources 1, 2 and 3. With no ids the item has no sources, although its detail still says
// [1].
BriefingItem itemCiting(std::string title, std::vector<std::string> ids) {
    std::vector<Source> sources;
    for (std::size_t i = 0; i < ids.size(); ++i)
        sources.emplace_back(ids[i], static_cast<std::int64_t>(i + 1), "t", "s");
    return BriefingItem(BriefingItem::Kind::action, std::move(title), "Detail [1].", std::nullopt,
                        std::nullopt, std::move(sources));
}

struct TodayTest : AssistantFixture {
    // Two messages from Ann and one from Bob, so an item that cites all three has two distinct
    // senders.
    std::vector<MailMessage> mail() const {
        Date now = time->now();
        return {brevant::testing::message("a1", "ann@example.com", now),
                brevant::testing::message("a2", "ann@example.com", now),
                brevant::testing::message("b1", "bob@example.com", now)};
    }
    // The scores are optional in the state; a missing map reads as an empty one, which lets the
    // tests compare without checking first.
    std::map<std::string, std::int64_t> scores() const {
        return model->state().senderScores.value_or(std::map<std::string, std::int64_t>{});
    }
};

TEST_F(TodayTest, TickingAnItemMovesEachOfItsSendersOnceAndIsLoggedAndSaved) {
    WorkspaceState state;
    ProfileSummary today("Today.", {}, *time);
    // Cites Ann twice and Bob once. Ann must still move by one only, because the change goes to
    // each sender and not to each message.
    auto both = itemCiting("Reply to Ann and Bob", {"a1", "a2", "b1"});
    auto gone = itemCiting("About removed mail", {"removed"});
    today.items = std::vector<BriefingItem>{both, gone};
    state.briefing = today;
    // Bob starts at the upper limit of 10, so ticking cannot raise him further.
    state.senderScores = std::map<std::string, std::int64_t>{{"bob@example.com", 10}};
    auto& model = startWith(state, mail());

    model.toggleBriefingItem(both.id);
    EXPECT_TRUE(model.state().briefing->items->at(0).done);
    EXPECT_EQ(scores(),
              (std::map<std::string, std::int64_t>{{"ann@example.com", 1}, {"bob@example.com", 10}}));
    ASSERT_TRUE(model.state().completedBriefing);
    EXPECT_EQ(model.state().completedBriefing->back().id, both.id);
    idle();
    EXPECT_EQ(savedState(personal()).senderScores, model.state().senderScores);

    // Unticking takes one point from each sender without remembering what the tick really changed.
    // Ann goes from 1 to 0 and stays in the map, and Bob goes from 10 to 9 although the tick had
    // left him at 10.
    model.toggleBriefingItem(both.id);
    EXPECT_FALSE(model.state().briefing->items->at(0).done);
    EXPECT_EQ(scores(),
              (std::map<std::string, std::int64_t>{{"ann@example.com", 0}, {"bob@example.com", 9}}));

    // An item whose mail is gone still flips and saves, and moves no score.
    model.toggleBriefingItem(gone.id);
    // The cited message is not in the mail, so no sender can be found for it. The tick itself must
    // not depend on that.
    EXPECT_TRUE(model.state().briefing->items->at(1).done);
    EXPECT_EQ(scores(),
              (std::map<std::string, std::int64_t>{{"ann@example.com", 0}, {"bob@example.com", 9}}));
    idle();
    EXPECT_TRUE(savedState(personal()).briefing->items->at(1).done);

    // Unknown ids change nothing.
    auto before = model.state();
    // Three random ids, one for each action. Comparing the whole state catches a side effect
    // anywhere in it, not just in the item lists.
    model.toggleBriefingItem(UUID::random());
    model.togglePinnedDone(UUID::random());
    model.markInsightSeen(UUID::random());
    EXPECT_EQ(model.state(), before);
}

TEST_F(TodayTest, PinsAreCopiesAtTheFrontAndTheLastUnpinLeavesNoList) {
    WorkspaceState state;
    auto& model = startWith(state);
    auto first = itemCiting("First", {});
    auto second = itemCiting("Second", {});
    model.togglePin(first);
    model.togglePin(second);
    ASSERT_TRUE(model.state().pinned);
    // The newest pin comes first, so the list is now second, then first.
    EXPECT_EQ(model.state().pinned->at(0).id, second.id);
    model.togglePin(second);
    EXPECT_EQ(model.state().pinned->size(), 1u);
    // Pinned again: at the front, with the item's values of that moment.
    second.title = "Second, rewritten";
    model.togglePin(second);
    // Pins are matched by id but stored as copies. The old copy went with the unpin, so the whole
    // item now compares equal, including the rewritten title.
    EXPECT_EQ(model.state().pinned->at(0), second);

    model.togglePinnedDone(first.id);
    EXPECT_TRUE(model.state().pinned->at(1).done);
    model.togglePinnedDone(first.id);
    EXPECT_FALSE(model.state().pinned->at(1).done);

    model.togglePin(first);
    model.togglePin(second);
    // The list is optional, and removing its last entry resets it to no value instead of leaving
    // an empty list. The saved state must agree.
    EXPECT_FALSE(model.state().pinned);
    idle();
    EXPECT_FALSE(savedState(personal()).pinned);
}

TEST_F(TodayTest, FindingSeenTwiceIsUnseenAgain) {
    WorkspaceState state;
    Insight finding("Renewal", "The contract renews [1].", "Watch", {});
    state.insights = {finding};
    auto& model = startWith(state);
    // The call flips the flag and does not merely set it, so a caller that reports the same
    // finding twice marks it unseen again.
    model.markInsightSeen(finding.id);
    EXPECT_TRUE(model.state().insights[0].isRead);
    idle();
    EXPECT_TRUE(savedState(personal()).insights[0].isRead);
    model.markInsightSeen(finding.id);
    EXPECT_FALSE(model.state().insights[0].isRead);
}

TEST_F(TodayTest, ScoresStayWithinTenEitherWayUnderTheLowerCasedAddress) {
    WorkspaceState state;
    state.senderScores =
        std::map<std::string, std::int64_t>{{"high@example.com", 9}, {"low@example.com", -9}};
    auto& model = startWith(state);
    struct Step {
        std::string sender;
        std::int64_t change, expected;
    };
    // The steps share one state, so each builds on the score the earlier ones left. For example, 9
    // + 2 stops at 10, -9 - 1 gives -10 and the next -1 stays there, and the two spellings of the
    // new address share one score: 2, then 1. The last step shows that even the largest change
    // ends at 10.
    std::vector<Step> steps = {
        {"high@example.com", 2, 10},
        {"high@example.com", 5, 10},
        {"low@example.com", -1, -10},
        {"LOW@Example.com", -1, -10},
        {"New@Example.COM", 2, 2},
        {"new@example.com", -1, 1},
        {"big@example.com", std::numeric_limits<std::int64_t>::max(), 10},
    };
    for (const auto& step : steps) {
        model.score(step.sender, step.change);
        // Looks up the lower-cased address, and at() throws when the key is missing, so a score
        // filed under the spelling as given would fail here.
        EXPECT_EQ(scores().at(text::lowercased(step.sender)), step.expected)
            << step.sender << " " << step.change;
    }
    EXPECT_FALSE(scores().contains("LOW@Example.com"));
}

// ---- Calendar invites ----

// A stand-in `xdg-open` first on the PATH: it records what it was asked to open.
struct InviteTest : TodayTest {
    fs::path bin = folder.path() / "bin";
    fs::path opened = folder.path() / "opened.txt";
    // Copied into a string before the constructor changes PATH, because the pointer from getenv
    // may not stay valid after setenv. A missing PATH becomes an empty string.
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "";

    InviteTest() {
        fs::create_directories(bin);
        // The script appends its first argument as one line for each call, so the number of lines
        // in the file is the number of times something was opened.
        writeFile(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" + opened.string() + "'\n");
        // The file has to be executable, or the search along PATH would pass over it and could
        // find a real xdg-open behind it.
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        ::setenv("PATH", (bin.string() + ":" + path).c_str(), 1);
    }
    // The environment belongs to the whole process, so PATH must be put back for the tests that
    // run afterwards.
    ~InviteTest() override { ::setenv("PATH", path.c_str(), 1); }

    fs::path invites() const { return folder.path() / "invites"; }

    // The file the stand-in was asked to open (a file: address).
    fs::path openedFile() {
        // Waits for content and not just for the file, because the shell creates the file for its
        // redirection before printf writes to it.
        EXPECT_TRUE(waitUntil([&] { return fs::exists(opened) && !readFile(opened).empty(); }));
        std::string url = text::trimmed(readFile(opened));
        EXPECT_TRUE(url.starts_with("file://")) << url;
        return url.substr(7);
    }
};

TEST_F(InviteTest, InviteIsANewPrivateFileInAPrivateFolderOpenedWithTheDesktop) {
    auto& model = startWith(WorkspaceState{});
    ASSERT_TRUE(model.openInvite("BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"));
    fs::path file = openedFile();
    EXPECT_EQ(file.parent_path(), invites());
    // The name carries a random UUID in capitals: the 4 that opens the third group is its version,
    // and 8, 9, A or B opens the fourth.
    EXPECT_THAT(file.filename().string(),
                ::testing::MatchesRegex(
                    "Brevant-[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\.ics"));
    EXPECT_EQ(readFile(file), "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n");
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(invites()), 0700u);
    EXPECT_EQ(model.error(), std::nullopt);
    // Every invite is a file of its own; none is removed after opening.
    ASSERT_TRUE(model.openInvite("second"));
    // The second invite is opened by another process, so its line may arrive only after openInvite
    // has returned.
    EXPECT_TRUE(waitUntil([&] { return text::split(text::trimmed(readFile(opened)), "\n").size() == 2; }));
    EXPECT_TRUE(fs::exists(file));
    EXPECT_EQ(std::distance(fs::directory_iterator(invites()), fs::directory_iterator()), 2);
}

TEST_F(InviteTest, WithoutAProgramToOpenItTheSentenceSaysWhereTheInviteIs) {
    auto& model = startWith(WorkspaceState{});
    fs::remove(bin / "xdg-open");
    ::setenv("PATH", bin.c_str(), 1);
    EXPECT_FALSE(model.openInvite("BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"));
    ASSERT_TRUE(model.error());
    const std::string start = "No program could open the calendar invite. It is saved as ";
    ASSERT_TRUE(model.error()->starts_with(start)) << *model.error();
    ASSERT_TRUE(model.error()->ends_with(".ics.")) << *model.error();
    // The sentence ends with a full stop that is not part of the path, so the length leaves out
    // the leading words and that one last character.
    fs::path file = model.error()->substr(start.size(), model.error()->size() - start.size() - 1);
    EXPECT_EQ(file.parent_path(), invites());
    EXPECT_EQ(readFile(file), "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n");
}

TEST_F(InviteTest, PlantedLinksAreNeverWrittenThrough) {
    // A link where the folder should be: the invite is refused and nothing is written where it points.
    fs::path elsewhere = folder.path() / "elsewhere";
    fs::create_directories(elsewhere);
    auto& model = startWith(WorkspaceState{});
    // Start-up made the folder and swept it; a link takes its place.
    ASSERT_TRUE(waitUntil([&] { return AppModelTestAccess::invitesSwept(model); }));
    ASSERT_TRUE(fs::is_directory(invites()));
    // The folder must go before the link can take its name. Waiting for the sweep first means
    // start-up is no longer working on the folder when it is swapped.
    fs::remove_all(invites());
    fs::create_directory_symlink(elsewhere, invites());
    EXPECT_FALSE(model.openInvite("BEGIN:VCALENDAR"));
    ASSERT_TRUE(model.error());
    EXPECT_THAT(*model.error(), ::testing::StartsWith("The invite folder can’t be used: "));
    EXPECT_THAT(*model.error(), ::testing::EndsWith("."));
    // The refusal has to come before any write: the folder behind the link stays empty, and the
    // desktop is not asked to open anything.
    EXPECT_TRUE(fs::is_empty(elsewhere));
    EXPECT_FALSE(fs::exists(opened));

    // A link at the file's own name: the write fails and the link's target is untouched.
    fs::remove(invites());
    // Only the link was removed, not the folder it points to, so this creates a real folder in its
    // place for the checks on single files.
    invites::preparePrivateFolder(invites());
    fs::path target = folder.path() / "target.txt";
    writeFile(target, "keep");
    std::string name = invites::fileName(UUID::random());
    fs::create_symlink(target, invites() / name);
    // Writing must create the file and fail if the name is already taken, whether by a link or by
    // a plain file. Opening an existing name would follow the link and overwrite its target.
    EXPECT_THROW(invites::write(invites(), name, "BEGIN:VCALENDAR"), std::system_error);
    EXPECT_EQ(readFile(target), "keep");
    EXPECT_TRUE(fs::is_symlink(invites() / name));
    // The same name as a plain file is not replaced either.
    std::string taken = invites::fileName(UUID::random());
    writeFile(invites() / taken, "earlier");
    EXPECT_THROW(invites::write(invites(), taken, "new"), std::system_error);
    EXPECT_EQ(readFile(invites() / taken), "earlier");

    // A folder of someone else's mode is made private.
    fs::permissions(invites(), fs::perms::all);
    // The folder already exists here, so this call has to correct its mode from 0777 to 0700 and
    // not only set a mode on creation.
    invites::preparePrivateFolder(invites());
    EXPECT_EQ(modeOf(invites()), 0700u);
}

TEST_F(InviteTest, StartUpSweepsInvitesOfEarlierRunsAndLeavesThisRunsAlone) {
    invites::preparePrivateFolder(invites());
    auto anHourAgo = fs::file_time_type::clock::now() - std::chrono::hours(1);
    std::string old = invites::fileName(UUID::random());
    writeFile(invites() / old, "old invite");
    fs::last_write_time(invites() / old, anHourAgo);
    // An invite stamped after the model starts, as one this run writes
    // before the sweep gets to the folder would be.
    std::string fresh = invites::fileName(UUID::random());
    writeFile(invites() / fresh, "this run's invite");
    // A minute ahead puts the stamp clearly after the model's start, however coarsely the file
    // system keeps times.
    fs::last_write_time(invites() / fresh, fs::file_time_type::clock::now() + std::chrono::minutes(1));
    // As old as the invite that is swept, but without an invite's name: age alone must not get a
    // file deleted.
    writeFile(invites() / "notes.txt", "not an invite");
    fs::last_write_time(invites() / "notes.txt", anHourAgo);
    fs::path outside = folder.path() / "outside.ics";
    writeFile(outside, "kept");
    // The name looks like an invite but the entry is a symbolic link. The sweep must leave both
    // the link and the file it points to.
    fs::create_symlink(outside, invites() / "Brevant-link.ics");

    // The model is made and asked for an invite at once: the sweep, on a
    // worker, may come after it.
    auto env = assistantEnvironment();
    model = std::make_unique<AppModel>(std::move(env));
    ASSERT_TRUE(model->openInvite("BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n"));
    // This local name hides the fixture's member, which openedFile still reads. From here on it
    // means the new invite's file and not the record of opened addresses.
    fs::path opened = openedFile();
    // Only after the sweep is done do the checks mean anything: before that, a file that is still
    // there might just not have been reached yet.
    ASSERT_TRUE(waitUntil([&] { return AppModelTestAccess::invitesSwept(*model); }));
    EXPECT_FALSE(fs::exists(invites() / old));
    EXPECT_EQ(readFile(invites() / fresh), "this run's invite");
    EXPECT_EQ(readFile(opened), "BEGIN:VCALENDAR\r\nEND:VCALENDAR\r\n");
    EXPECT_TRUE(fs::exists(invites() / "notes.txt"));
    EXPECT_TRUE(fs::is_symlink(invites() / "Brevant-link.ics"));
    EXPECT_EQ(readFile(outside), "kept");
}

TEST_F(InviteTest, ChatEventsBecomeInvitesOnceTheirStartCanBeRead) {
    // Builds an assistant entry with an event whose times are plain text, as they stand in the
    // chat. They are interpreted only when the event is added to the calendar.
    auto event = [](std::string start, std::optional<std::string> end) {
        ChatEntry entry("assistant", "Here’s the event.");
        entry.eventProposal = CalendarEvent{"Launch review", std::move(start), std::move(end),
                                            std::string("Room 4"), std::nullopt};
        return entry;
    };
    auto allDay = event("2026-06-02", std::nullopt);
    auto backwards = event("2026-06-02T15:00", std::string("2026-06-02T14:00"));
    auto unreadable = event("next Tuesday", std::nullopt);
    WorkspaceState state;
    state.chat = {allDay, backwards, unreadable};
    auto& model = startWith(state);

    model.addEventToCalendar(allDay.id);
    std::string ics = readFile(openedFile());
    // A start without a time of day makes an all-day event, written as a date value: 2026-06-02
    // becomes 20260602.
    EXPECT_THAT(ics, ::testing::HasSubstr("DTSTART;VALUE=DATE:20260602"));
    EXPECT_THAT(ics, ::testing::HasSubstr("SUMMARY:Launch review"));
    EXPECT_THAT(ics, ::testing::HasSubstr("LOCATION:Room 4"));
    EXPECT_EQ(model.state().chat[0].eventOpened, true);
    idle();
    EXPECT_EQ(savedState(personal()).chat[0].eventOpened, true);

    // An end before the start: the invite has the default length instead.
    fs::remove(opened);
    // The earlier record was removed, so openedFile waits for this invite and cannot return the
    // first one again.
    model.addEventToCalendar(backwards.id);
    std::string timed = readFile(openedFile());
    EXPECT_THAT(timed, ::testing::HasSubstr("DTSTART"));
    // The same as the invite without an end (each has a UID of its own).
    auto withoutUID = [](const std::string& ics) {
        auto at = ics.find("UID:");
        return ics.substr(0, at) + ics.substr(ics.find("\r\n", at));
    };
    // The expected invite is built for the same start with no end, so equality shows that the end
    // at 14:00, an hour before the start at 15:00, was dropped and not swapped or kept.
    EXPECT_EQ(withoutUID(timed), withoutUID(CalendarInvite::ics("Launch review", "",
                                                                BriefingItem::parseDue("2026-06-02T15:00")->first,
                                                                true, std::nullopt, "Room 4", *time)));

    // A start that cannot be read adds nothing.
    fs::remove(opened);
    model.addEventToCalendar(unreadable.id);
    model.addEventToCalendar(UUID::random());
    // That nothing was opened can only be seen by giving a stray opening time to show up. The
    // record was removed above, so its existence would prove one.
    settle(200);
    EXPECT_FALSE(fs::exists(opened));
    EXPECT_FALSE(model.state().chat[2].eventOpened);
}

} // namespace
