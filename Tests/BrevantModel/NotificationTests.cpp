// Desktop notifications against a real notification server on a private
// bus, their routing back to a section, and the alerts of the code toast in
// virtual time.

#include "ModelTestSupport.h"
#include "NotificationServerPeer.h"
#include "VeltroPeer.h"

#include "Database.h"
#include "ProcessRunner.h"

#include <QDateTime>
#include <QJsonArray>
#include <QLocale>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <algorithm>

namespace brevant::testing {
namespace {

// Keeps the copied texts in order, so a test can check their content and their number together.
class RecordingClipboard final : public Clipboard {
public:
    void setText(const std::string& text) override { texts.push_back(text); }
    std::vector<std::string> texts;
};

// The transport and secrets here hide the base fixture's members of the same names, so
// environment() still fills in the base's ones and startModel has to replace both. These members
// are destroyed before the base's model, which is why the destructor ends the model itself.
struct NotificationTest : ModelFixture {
    std::unique_ptr<NotificationServerPeer> server;
    std::shared_ptr<FreedesktopNotifier> notifier;
    std::shared_ptr<RecordingClipboard> clipboard = std::make_shared<RecordingClipboard>();
    std::shared_ptr<MailTransport> transport = std::make_shared<MailTransport>(ProcessRunner::shared());
    MemorySecretStore secrets;
    std::vector<MailAccount> accounts;

    std::filesystem::path settingsMarker() const { return folder.path() / "settings-opened"; }

    // Comes before startModel, which hands the notifier made here to the model. With `silent` the
    // notifier is still expected to listen, because the bus exists and only the notification
    // service is absent.
    void startServer(bool markup = false, bool silent = false) {
        server = std::make_unique<NotificationServerPeer>(folder.path(), markup, silent);
        // The command for opening the settings is replaced by touch, so the existence of the
        // marker file shows that the settings were opened.
        notifier = std::make_shared<FreedesktopNotifier>(
            server->address(), "Brevant", "org.brevant.Brevant",
            std::vector<QStringList>{{"touch", QString::fromStdString(settingsMarker().string())}});
        ASSERT_TRUE(notifier->isListening());
    }

    // Writes the preferences, accounts and stored messages to disk first, because the model reads
    // them in its first load. Accounts must therefore be set before the call. It does not wait for
    // an earlier model to finish, so a test calls it once.
    AppModel& startModel(bool notificationsOn = true, std::vector<MailMessage> stored = {}) {
        WorkspaceState state;
        state.preferences.notifications = notificationsOn;
        state.accounts = accounts;
        writeState(personal(), state);
        if (!stored.empty()) {
            MailDatabase database(personal());
            database.upsert(stored);
        }
        auto env = environment();
        env.notifier = notifier;
        env.clipboard = clipboard;
        env.transport = transport;
        env.secrets = &secrets;
        model = std::make_unique<AppModel>(env);
        idle();
        return *model;
    }

    // The order matters: the model ends while its notifier, transport and secrets still exist,
    // then the notifier goes while its bus is still running, and the server is last.
    ~NotificationTest() override {
        if (model) idle();
        model.reset();
        notifier.reset();
        server.reset();
    }

    // The notes once there are `count` of them (padded with empty ones when they never come).
    std::vector<QJsonObject> waitForNotes(std::size_t count) {
        std::vector<QJsonObject> notes;
        // The condition refills the notes at each turn, so the failure text shows the last count
        // seen. The count runs from the server's start, not from the previous call.
        EXPECT_TRUE(waitUntil([&] { return (notes = server->notes()).size() >= count; }))
            << "expected " << count << " notifications, got " << notes.size();
        // Padding keeps an index such as notes[1] valid after a timeout, so the test fails on its
        // expectations instead of reading past the end. More notes than asked for are kept.
        notes.resize(std::max(notes.size(), count));
        return notes;
    }

    // The age is counted back from virtual time at the moment of the call: with 60 the message is
    // dated one minute ago. The sender name Ada is what the notification titles show.
    MailMessage mail(std::string id, double ageSeconds, std::string subject, std::string body = "Hello") {
        MailMessage made = message(std::move(id), "sender@example.com", time->now().adding(-ageSeconds));
        made.senderName = "Ada";
        made.subject = std::move(subject);
        made.body = std::move(body);
        return made;
    }

    // The start is relative to virtual now, and a negative value means that the meeting has
    // already begun. The age dates only the message that carries the invitation, an hour back by
    // default.
    MailMessage invitation(std::string id, double startsIn, std::optional<std::string> link,
                           std::optional<std::string> uid = std::nullopt, double ageSeconds = 3600) {
        MailMessage made = mail(std::move(id), ageSeconds, "Design review");
        made.meeting = Meeting{std::move(uid), time->now().adding(startsIn), std::move(link)};
        return made;
    }
};

// Formats in the system's own time zone and locale, so the expected title holds on machines with
// other settings.
std::string expectedShortTime(Date date) {
    auto when =
        QDateTime::fromMSecsSinceEpoch(static_cast<qint64>(date.unix() * 1000), QTimeZone::systemTimeZone());
    return QLocale::system().toString(when.time(), QLocale::ShortFormat).toStdString();
}

// ---- Destinations and the router ----

TEST(DestinationTest, RawValuesInOrderAndCaseSensitive) {
    std::vector<std::string> raw;
    for (auto destination : allCases<Destination>())
        raw.emplace_back(rawValue(destination));
    // Comparing whole vectors checks the order and the number of destinations as well as their
    // texts.
    EXPECT_EQ(raw,
              (std::vector<std::string>{"Today", "Ask anything", "Contacts", "Watch topics", "Scheduled"}));
    EXPECT_EQ(fromRaw<Destination>("Watch topics"), Destination::watches);
    EXPECT_FALSE(fromRaw<Destination>("today"));
    EXPECT_FALSE(fromRaw<Destination>("Inbox"));
}

TEST(DestinationTest, RouterReadsTheUserInfo) {
    struct Case {
        NotificationInfo info;
        Destination expected;
    };
    // The last four cases fall back to today: an unknown name, a known one in the wrong case,
    // empty info, and info without the destination key.
    std::vector<Case> cases = {
        {{{"destination", "Watch topics"}}, Destination::watches},
        {{{"destination", "Scheduled"}}, Destination::scheduled},
        {{{"destination", "Inbox"}}, Destination::today},
        {{{"destination", "contacts"}}, Destination::today},
        {{}, Destination::today},
        {{{"other", "Contacts"}}, Destination::today},
    };
    for (const auto& c : cases)
        EXPECT_EQ(NotificationRouter::destination(c.info), c.expected);
}

TEST(DestinationTest, RouterOpensOnTheMainThreadLater) {
    NotificationRouter router;
    std::vector<std::pair<Destination, std::string>> opened;
    router.open = [&](Destination destination, const std::string& token) {
        opened.emplace_back(destination, token);
    };
    router.didReceive({{"destination", "Contacts"}}, "token-1");
    // Still empty right after the call: the router only queues the opening, and it runs once
    // waitUntil turns the event loop.
    EXPECT_TRUE(opened.empty());
    ASSERT_TRUE(waitUntil([&] { return !opened.empty(); }));
    // The raw value and the enumerator differ here: the text Contacts stands for
    // Destination::people.
    EXPECT_EQ(opened.front(), std::make_pair(Destination::people, std::string("token-1")));
}

// The ampersands that the escaping adds must not be escaped again, so each special character of
// the input is replaced exactly once.
TEST(DestinationTest, MarkupIsEscaped) {
    EXPECT_EQ(escapedMarkup("<b>A & B</b> \"q\" 'x'"),
              "&lt;b&gt;A &amp; B&lt;/b&gt; &quot;q&quot; &apos;x&apos;");
}

// ---- Posting and clicks ----

TEST_F(NotificationTest, NotifyPostsTitleBodyAndDestination) {
    startServer();
    auto& model = startModel();
    model.notify("New finding", "Invoices from ACME", Destination::watches);
    auto notes = waitForNotes(1);
    const auto& note = notes.front();
    EXPECT_EQ(note["app_name"].toString(), "Brevant");
    EXPECT_EQ(note["summary"].toString(), "Brevant · New finding");
    EXPECT_EQ(note["body"].toString(), "Invoices from ACME");
    // The actions form a flat list of key and label in turn. The key default is the one a plain
    // click on the notification sends.
    EXPECT_EQ(note["actions"].toArray(), (QJsonArray{"default", "Open"}));
    EXPECT_EQ(note["hints"].toObject()["desktop-entry"].toObject()["value"].toString(),
              "org.brevant.Brevant");
    EXPECT_FALSE(note["hints"].toObject().contains("x-gnome-privacy-scope"));
    // In the desktop notification protocol, -1 leaves the time on screen to the server.
    EXPECT_EQ(note["expire_timeout"].toInt(), -1);
}

TEST_F(NotificationTest, AClickOpensItsSectionAndRaisesTheWindow) {
    startServer();
    auto& model = startModel();
    std::vector<QString> raised;
    QObject::connect(&model, &AppModel::raiseRequested,
                     [&](const QString& token) { raised.push_back(token); });
    model.notify("Finding", "x", Destination::watches);
    model.notify("Sent", "y", Destination::scheduled);
    auto notes = waitForNotes(2);
    // The notifier learns the ids from the server's replies.
    ASSERT_TRUE(waitUntil([&] { return notifier->remembered() == 2; }));

    // Another action, or somebody else's notification, changes nothing.
    ASSERT_TRUE(server->click(notes[0]["id"].toInt(), "other"));
    ASSERT_TRUE(server->click(9999));
    // Nothing is expected to happen, so there is no condition to wait for; the loop turns for 200
    // ms to give a wrong reaction time to show.
    settle(200);
    EXPECT_EQ(model.destination(), Destination::today);
    EXPECT_TRUE(raised.empty());

    ASSERT_TRUE(server->click(notes[0]["id"].toInt(), "default", "activation-7"));
    ASSERT_TRUE(waitUntil([&] { return model.destination() == Destination::watches; }));
    ASSERT_TRUE(waitUntil([&] { return raised.size() == 1; }));
    EXPECT_EQ(raised.front(), "activation-7");

    ASSERT_TRUE(server->click(notes[1]["id"].toInt()));
    ASSERT_TRUE(waitUntil([&] { return model.destination() == Destination::scheduled; }));
    ASSERT_TRUE(waitUntil([&] { return raised.size() == 2; }));
    // A click without an activation token still raises the window, with an empty token.
    EXPECT_EQ(raised.back(), "");

    // A closed notification is forgotten.
    ASSERT_TRUE(server->close(notes[1]["id"].toInt()));
    // Two notes were remembered and the clicks left them so; closing one takes the count to one.
    ASSERT_TRUE(waitUntil([&] { return notifier->remembered() == 1; }));
}

TEST_F(NotificationTest, NotificationsOffPostNothingButTheToastStillShows) {
    startServer();
    auto& model = startModel(false);
    model.notify("Finding", "x", Destination::watches);
    model.surfaceCode({mail("m1", 60, "Your code", "Your verification code is 482913")});
    ASSERT_TRUE(model.oneTimeCode());
    EXPECT_EQ(model.oneTimeCode()->code, "482913");
    // A later note, posted with notifications on, is the first one the server sees.
    model.updateState(Aspect::preferences,
                      [](WorkspaceState& state) { state.preferences.notifications = true; });
    // Absence is shown by order: had the finding or the code been posted while notifications were
    // off, it would come before this marker in the server's log.
    model.notify("Marker", "z", Destination::today);
    auto notes = waitForNotes(1);
    EXPECT_EQ(notes.front()["summary"].toString(), "Brevant · Marker");
}

TEST_F(NotificationTest, CodeNotificationsAreKeptOffTheLockScreen) {
    startServer(true);
    auto& model = startModel();
    model.surfaceCode({mail("m1", 60, "Sign in", "Your sign-in code is 482913 <do not share>")});
    auto notes = waitForNotes(1);
    auto hints = notes.front()["hints"].toObject();
    EXPECT_EQ(notes.front()["summary"].toString(), "Brevant · Code from Ada");
    // The body holds just the code, without the rest of the mail's text.
    EXPECT_EQ(notes.front()["body"].toString(), "482913");
    // The protocol defines urgency as a byte, so the D-Bus type is checked along with the value.
    EXPECT_EQ(hints["urgency"].toObject()["type"].toString(), "uchar");
    EXPECT_EQ(hints["urgency"].toObject()["value"].toString(), "1");
    // This hint separates a code from an ordinary note, which NotifyPostsTitleBodyAndDestination
    // expects to carry no such hint.
    EXPECT_EQ(hints["x-gnome-privacy-scope"].toObject()["value"].toString(), "user");

    // A server that reads markup gets the text escaped.
    model.notify("Finding", "<b>Tom & Jerry</b>", Destination::watches);
    // The code's note is still the first in the log, so the finding is the second.
    notes = waitForNotes(2);
    EXPECT_EQ(notes[1]["body"].toString(), "&lt;b&gt;Tom &amp; Jerry&lt;/b&gt;");
}

TEST_F(NotificationTest, WithoutAnyBusNothingFails) {
    // No server is started; the address points to a socket path that does not exist, so the
    // notifier has no bus at all, unlike a silent server's bus that only misses the service.
    notifier = std::make_shared<FreedesktopNotifier>("unix:path=/nonexistent/brevant-notifications-bus");
    EXPECT_FALSE(notifier->isListening());
    auto& model = startModel();
    model.notify("Finding", "x", Destination::watches);
    model.surfaceCode({mail("m1", 60, "Your code", "Your verification code is 482913")});
    ASSERT_TRUE(model.oneTimeCode());
    settle(100);
    // Neither the lost note nor the lost code notification may surface as an error of the model,
    // and the toast is shown all the same.
    EXPECT_FALSE(model.error());
}

// ---- Permission ----

TEST_F(NotificationTest, RequestTurnsNotificationsOnWhenTheDesktopShowsThem) {
    startServer();
    auto& model = startModel(false);
    model.requestNotifications();
    ASSERT_TRUE(waitUntil([&] { return model.notice().has_value(); }));
    EXPECT_EQ(*model.notice(), "Notifications are on.");
    EXPECT_TRUE(model.state().preferences.notifications);
    idle();
    // The test never calls save(), so finding the preference on disk shows that the request saved
    // it.
    EXPECT_TRUE(savedState(personal()).preferences.notifications);
    EXPECT_FALSE(std::filesystem::exists(settingsMarker()));
}

// A silent server gives a working bus without a notification service. A request then leaves the
// preference off, explains why and opens the settings; a later activation switches off a
// preference that was on.
TEST_F(NotificationTest, WithoutANotificationServiceRequestOpensSettingsAndSyncTurnsThemOff) {
    startServer(false, true);
    auto& model = startModel(false);
    model.requestNotifications();
    ASSERT_TRUE(waitUntil([&] { return model.notice().has_value(); }));
    EXPECT_EQ(*model.notice(),
              "Your desktop is blocking Brevant’s notifications. In your desktop's settings → "
              "Notifications → Brevant, turn on Allow notifications, then click Enable "
              "notifications again.");
    EXPECT_FALSE(model.state().preferences.notifications);
    EXPECT_TRUE(waitUntil([&] { return std::filesystem::exists(settingsMarker()); }));

    // Becoming active with notifications on finds them denied and turns them off.
    model.updateState(Aspect::preferences,
                      [](WorkspaceState& state) { state.preferences.notifications = true; });
    // The stored state began with notifications off. Saving them as on first makes the later check
    // of the disk meaningful; without it the old value would pass.
    model.save();
    idle();
    model.activated();
    ASSERT_TRUE(waitUntil([&] { return !model.state().preferences.notifications; }));
    idle();
    EXPECT_FALSE(savedState(personal()).preferences.notifications);
    // The explanation from the earlier request may still stand here; only a notice that starts
    // with the word Notifications fails.
    EXPECT_FALSE(model.notice() != std::nullopt && model.notice()->starts_with("Notifications"));
}

TEST_F(NotificationTest, StartUpChecksThePermissionAfterTheFirstLoad) {
    startServer(false, true);
    auto& model = startModel(true);
    // activated() is never called here, so the change comes from start-up alone. It may arrive
    // after startModel has returned, hence the wait.
    ASSERT_TRUE(waitUntil([&] { return !model.state().preferences.notifications; }));
    idle();
    EXPECT_FALSE(savedState(personal()).preferences.notifications);
}

TEST_F(NotificationTest, SyncKeepsNotificationsOnWhenTheDesktopShowsThem) {
    startServer();
    auto& model = startModel(true);
    model.activated();
    // The preference should stay as it is, so a fixed 300 ms gives a wrong switch-off time to
    // happen before idle() waits for any save.
    settle(300);
    idle();
    EXPECT_TRUE(model.state().preferences.notifications);
}

// ---- Codes and links ----

TEST_F(NotificationTest, CodesWinAndOnlyNewerMailReplacesThem) {
    startServer();
    auto& model = startModel();
    // An old code is ignored; the newest recent code wins over a link in newer mail.
    model.surfaceCode({
        mail("old", 1200, "Your code", "Your verification code is 111111"),
        mail("link", 30, "Reset your password",
             "Click to reset your password: https://example.com/reset?t=1"),
        mail("a", 300, "Your code", "Your verification code is 222222"),
        mail("b", 120, "Your code", "Your verification code is 333333"),
    });
    // Of the four, the code aged 1200 seconds is past the 900 second limit, and the link yields to
    // codes although its mail is newest at 30 seconds. Between the codes aged 300 and 120 seconds
    // the newer wins, though it comes last in the batch.
    ASSERT_TRUE(model.oneTimeCode());
    EXPECT_EQ(model.oneTimeCode()->code, "333333");
    EXPECT_EQ(model.oneTimeCode()->message.id, "b");
    EXPECT_FALSE(model.oneTimeCode()->link);

    // A later sync with an older code leaves it; a newer one replaces it.
    model.surfaceCode({mail("c", 200, "Your code", "Your verification code is 444444")});
    // The new code's mail is 200 seconds old and the shown one's 120, so arriving later is not
    // enough: the date of the mail decides.
    EXPECT_EQ(model.oneTimeCode()->code, "333333");
    model.surfaceCode({mail("d", 10, "Your code", "Your verification code is 555555")});
    EXPECT_EQ(model.oneTimeCode()->code, "555555");
    EXPECT_EQ(model.oneTimeCode()->message.id, "d");

    // Had the ignored code 444444 been posted, it would be the second note instead of 555555.
    auto notes = waitForNotes(2);
    EXPECT_EQ(notes[0]["body"].toString(), "333333");
    EXPECT_EQ(notes[1]["body"].toString(), "555555");
}

TEST_F(NotificationTest, ACodeClearsWhenItsMessageIsFifteenMinutesOld) {
    startServer();
    auto& model = startModel(false);
    model.surfaceCode({mail("a", 60, "Your code", "Your verification code is 222222")});
    ASSERT_TRUE(model.oneTimeCode());
    time->advance(839);
    settle(50);
    EXPECT_TRUE(model.oneTimeCode());
    // The mail was 60 seconds old at the start: 60 + 839 = 899 seconds keeps the toast, and this
    // last second reaches 900, which is fifteen minutes.
    time->advance(1);
    ASSERT_TRUE(waitUntil([&] { return !model.oneTimeCode(); }));

    // An alert replaced meanwhile is not cleared by the earlier one's timer.
    model.surfaceCode({mail("b", 0, "Your code", "Your verification code is 333333")});
    time->advance(100);
    model.surfaceCode({mail("c", 0, "Your code", "Your verification code is 444444")});
    // 100 + 800 = 900 seconds is when the first alert's timer falls due, while the mail behind the
    // shown alert is only 800 seconds old. The next 100 seconds bring that one to its own limit.
    time->advance(800);
    settle(50);
    ASSERT_TRUE(model.oneTimeCode());
    EXPECT_EQ(model.oneTimeCode()->code, "444444");
    time->advance(100);
    ASSERT_TRUE(waitUntil([&] { return !model.oneTimeCode(); }));
}

TEST_F(NotificationTest, CopyingPutsTheCodeOrTheLinkOnTheClipboard) {
    startServer();
    auto& model = startModel(false);
    MailMessage source = mail("a", 0, "x");
    // The alert's fields are given in the order code, link, kind of link, meeting and source
    // message. The code is copied when there is one; the other two alerts have none and give their
    // link.
    model.copyCode(CodeAlert{"123456", std::nullopt, std::nullopt, std::nullopt, source});
    model.copyCode(CodeAlert{std::nullopt, "https://example.com/reset?token=a&b=c", ResetLink::Kind::reset,
                             std::nullopt, source});
    model.copyCode(CodeAlert{std::nullopt, "https://meet.example.com/abc", std::nullopt,
                             Meeting{std::nullopt, time->now(), "https://meet.example.com/abc"}, source});
    EXPECT_EQ(clipboard->texts, (std::vector<std::string>{"123456", "https://example.com/reset?token=a&b=c",
                                                          "https://meet.example.com/abc"}));
}

// A reset mail's link is looked up in its original on the hosted service.
TEST_F(NotificationTest, ALinkIsLookedUpInTheOriginal) {
    startServer();
    VeltroPeer peer;
    // Set before the model starts, on the same transport object that startModel passes on.
    transport->veltro = peer.client();
    MailAccount hosted = account("me@veltro.example");
    hosted.provider = MailProvider::veltro;
    hosted.remoteAddressID = "addr-1";
    accounts = {hosted};
    // The token goes into this fixture's own store, which startModel gives to the model, and under
    // the id of the very account listed in the state.
    MailKeychain::save("tok-1", hosted.id, "imap", secrets);
    std::string raw =
        "From: Ada <ada@example.com>\r\nTo: me@veltro.example\r\nSubject: Reset your password\r\n"
        "Content-Type: text/html; charset=utf-8\r\n\r\n<p>We got a request.</p>"
        "<a href=\"https://accounts.example.com/reset?token=abc&amp;x=1\">Reset password</a>\r\n";
    // The address id has to be the account's remoteAddressID, and m1 is the remote id that the
    // local message below is made from.
    peer.writeScenario({{"messages", nlohmann::json::array(
                                         {{{"message_id", "m1"}, {"address_id", "addr-1"}, {"raw", raw}}})}});
    auto& model = startModel();

    MailMessage old = mail("old", 1200, "Your code", "Your verification code is 111111");
    old.accountID = hosted.id;
    // The local id is built from the account and m1, which leads the model to the right original.
    // The text given here has no link, so the link can come only from the fetched mail.
    MailMessage reset = mail(VeltroMail::localID(hosted, "m1"), 60, "Reset your password",
                             "Someone asked to reset your password. Use the button below.");
    reset.accountID = hosted.id;
    model.surfaceCode({old, reset});
    EXPECT_FALSE(model.oneTimeCode()); // the link is fetched first
    ASSERT_TRUE(waitUntil([&] { return model.oneTimeCode().has_value(); }));
    const auto& alert = *model.oneTimeCode();
    // The HTML writes the ampersand as an entity; the link must come out with a plain one.
    EXPECT_EQ(alert.link, "https://accounts.example.com/reset?token=abc&x=1");
    EXPECT_EQ(alert.kind, ResetLink::Kind::reset);
    EXPECT_FALSE(alert.code);
    EXPECT_EQ(alert.message.id, reset.id);
    auto notes = waitForNotes(1);
    EXPECT_EQ(notes[0]["summary"].toString(), "Brevant · Password reset from Ada");
    // The notification names only the host, so the link with its token stays out of the desktop's
    // notification list.
    EXPECT_EQ(notes[0]["body"].toString(), "Open Brevant to use the link to accounts.example.com.");
    bool fetched = false;
    for (const auto& request : peer.requests())
        if (request["path"] == "/api/brevant/v1/messages/m1/raw") fetched = true;
    EXPECT_TRUE(fetched);

    // A failed fetch is silent and tries no other message.
    model.dismissCode();
    // This copy is dated now, which makes it the newest of the batch, and its remote id is not in
    // the peer's scenario. The older reset mail could still be fetched, so an alert here would
    // mean that the model went on to it.
    MailMessage missing = reset;
    missing.id = VeltroMail::localID(hosted, "gone");
    missing.date = time->now();
    model.surfaceCode({missing, reset});
    settle(500);
    EXPECT_FALSE(model.oneTimeCode());
    EXPECT_FALSE(model.error());
}

// ---- Meetings ----

TEST_F(NotificationTest, AMeetingIsSurfacedOnceAndAnnouncedAtItsStart) {
    startServer();
    // The meeting starts in 240 seconds, inside the five minutes in which an invitation is
    // surfaced.
    auto& model = startModel(true, {invitation("inv", 240, "https://meet.example.com/abc", "uid-1")});
    int attention = 0;
    QObject::connect(&model, &AppModel::attentionRequested, [&] { ++attention; });
    model.surfaceMeeting();
    ASSERT_TRUE(model.oneTimeCode());
    // A copy, so its values stay usable whatever the model does with its toast later.
    const auto alert = *model.oneTimeCode();
    EXPECT_EQ(alert.link, "https://meet.example.com/abc");
    EXPECT_TRUE(alert.meeting);
    EXPECT_FALSE(alert.code);
    auto notes = waitForNotes(1);
    EXPECT_EQ(notes[0]["summary"].toString().toStdString(),
              "Brevant · Meeting at " + expectedShortTime(alert.meeting->start));
    EXPECT_EQ(notes[0]["body"].toString(), "Design review — open Brevant to join on meet.example.com.");

    // Surfaced once: a later tick posts nothing more.
    model.surfaceMeeting();
    settle(100);
    // The second call must not post again; the settle before it gives a wrong note time to reach
    // the log.
    EXPECT_EQ(server->notes().size(), 1u);

    // 239 of the 240 seconds pass, so the toast must not have bounced yet; the next second is the
    // start.
    time->advance(239);
    settle(50);
    EXPECT_EQ(model.toastBounce(), 0);
    time->advance(1);
    ASSERT_TRUE(waitUntil([&] { return model.toastBounce() == 1; }));
    EXPECT_EQ(attention, 1);
    notes = waitForNotes(2);
    // waitForNotes returns at least as many notes as asked, so the exact number needs its own
    // check.
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[1]["summary"].toString(), "Brevant · Meeting starting now");
    EXPECT_EQ(notes[1]["body"].toString(), "Design review — join on meet.example.com.");

    // The toast stays until five minutes after the start.
    time->advance(299);
    settle(50);
    EXPECT_TRUE(model.oneTimeCode());
    // 299 + 1 = 300 seconds after the start, when the toast goes. The bounce count stays at one,
    // so the end is not announced.
    time->advance(1);
    ASSERT_TRUE(waitUntil([&] { return !model.oneTimeCode(); }));
    EXPECT_EQ(model.toastBounce(), 1);
}

TEST_F(NotificationTest, OnlyMeetingsWithAnHttpsLinkWithinFiveMinutesAreSurfaced) {
    startServer();
    auto& model = startModel(false, {
                                        invitation("past", -360, "https://meet.example.com/past"),
                                        invitation("nolink", 60, std::nullopt),
                                        invitation("plain", 60, "http://meet.example.com/plain"),
                                        invitation("later", 400, "https://meet.example.com/later"),
                                    });
    // None qualifies yet: one started 360 seconds ago, one has no link, one has a plain http link,
    // and the last is 400 seconds away, beyond the limit of 300.
    model.surfaceMeeting();
    EXPECT_FALSE(model.oneTimeCode());
    // The last meeting is now 400 - 120 = 280 seconds away and qualifies. The two that began 60
    // seconds ago are still within time and stay out only because of their links.
    time->advance(120);
    model.surfaceMeeting();
    ASSERT_TRUE(model.oneTimeCode());
    EXPECT_EQ(model.oneTimeCode()->message.id, "later");
}

TEST_F(NotificationTest, OneInvitationInTwoMessagesGivesOneAlertOfTheLatest) {
    startServer();
    auto& model = startModel(false, {
                                        invitation("first", 120, "https://meet.example.com/a", "uid-7", 7200),
                                        invitation("update", 120, "https://meet.example.com/a", "uid-7", 600),
                                    });
    model.surfaceMeeting();
    ASSERT_TRUE(model.oneTimeCode());
    // Both messages carry uid-7 and the same start; the one sent 600 seconds ago stands for the
    // meeting, not the one sent 7200 seconds ago.
    EXPECT_EQ(model.oneTimeCode()->message.id, "update");
    model.dismissCode();
    // Dismissing counts for the invitation as a whole: the older message with the same uid must
    // not bring the meeting back.
    model.surfaceMeeting();
    EXPECT_FALSE(model.oneTimeCode());
}

TEST_F(NotificationTest, ACodeReplacesAMeetingOnlyFromNewerMail) {
    startServer();
    auto& model = startModel(false, {invitation("inv", 120, "https://meet.example.com/a", "uid-1", 100)});
    model.surfaceMeeting();
    ASSERT_TRUE(model.oneTimeCode() && model.oneTimeCode()->meeting);
    // The ages of the mails are compared, not the meeting's start: the invitation was sent 100
    // seconds ago, so a code aged 200 seconds loses and one aged 50 seconds wins.
    model.surfaceCode({mail("older", 200, "Your code", "Your verification code is 222222")});
    EXPECT_TRUE(model.oneTimeCode()->meeting);
    model.surfaceCode({mail("newer", 50, "Your code", "Your verification code is 333333")});
    EXPECT_EQ(model.oneTimeCode()->code, "333333");
    // A meeting is always shown.
    MailMessage old = invitation("inv2", 60, "https://meet.example.com/b", "uid-2", 5000);
    // The rule of newer mail does not hold for meetings: this invitation was sent 5000 seconds ago
    // and still replaces the code from mail aged 50 seconds.
    model.show(CodeAlert{std::nullopt, old.meeting->link, std::nullopt, old.meeting, old});
    EXPECT_EQ(model.oneTimeCode()->message.id, "inv2");
}

// ---- Sources ----

TEST_F(NotificationTest, OpenSourceShowsTheMessageOrClosesWhenItIsGone) {
    startServer();
    auto& model = startModel(false, {mail("kept", 10, "Kept")});
    // The source names a message by its id, and the model publishes the stored message later,
    // hence the wait.
    model.openSource(Source("kept", 1, "Kept", "Ada"));
    ASSERT_TRUE(waitUntil([&] { return model.source().has_value(); }));
    EXPECT_EQ(model.source()->id, "kept");
    // No stored message has this id. The kept message is still shown at this point, so the wait
    // below sees it close rather than passing at once.
    model.openSource(Source("removed", 2, "Gone", "Ada"));
    ASSERT_TRUE(waitUntil([&] { return !model.source().has_value(); }));
    EXPECT_FALSE(model.error());
}

} // namespace
} // namespace brevant::testing
