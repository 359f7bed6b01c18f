// The code toast over the window: what it shows for each kind of alert, and
// what Open, Copy, View and dismiss do.

#include "ViewTestSupport.h"

#include "CodeToast.h"
#include "RootView.h"
#include "SourceView.h"
#include "Components/Symbols.h"

#include <QGraphicsOpacityEffect>

#include <algorithm>

using namespace brevant;
using namespace brevant::testing;
using namespace brevant::views;

namespace {

// Runs the code toast inside a real root window, driven through the model as an incoming alert
// would be. A test calls show() first, which starts the model and builds the window, then makes
// alerts with alert() and brings them up with raise(). Before show() there is no root, so raise()
// would have nothing to ask for the card. The sent counter links the calls: it gives successive
// messages new ids and later dates.
struct CodeToastTest : ViewFixture {
    UpdateNotice notice;
    std::unique_ptr<RootView> root;
    int sent = 0;

    CodeToast& show() {
        startModel();
        root = std::make_unique<RootView>(*model, notice, [] {});
        present(root.get(), {1320, 880});
        return *root->toast();
    }
    // The window was built on the notice and on the base fixture's model, so it has to go before
    // either of them.
    ~CodeToastTest() override { root.reset(); }

    // An alert from a message newer than the last one.
    CodeAlert alert(std::optional<std::string> code, std::optional<std::string> link,
                    std::optional<ResetLink::Kind> kind, std::optional<Meeting> meeting,
                    std::string senderName = "Acme Accounts") {
        // Counting first makes the messages m1, m2, m3 and dates them one, two and three seconds
        // after the clock's present time, so a later alert counts as newer even if the clock has
        // not moved.
        ++sent;
        MailMessage message =
            brevant::testing::message("m" + std::to_string(sent), "no-reply@acme.example", time->now().adding(sent));
        message.senderName = std::move(senderName);
        message.subject = "Your code";
        return CodeAlert{std::move(code), std::move(link), kind, std::move(meeting), message};
    }
    // Shows the alert and waits until the card shows it, arrived in place.
    void raise(const CodeAlert& shown) {
        model->show(shown);
        CodeToast* toast = root->toast();
        // The cast is unchecked: the card must already carry an opacity effect as its graphics
        // effect, or the wait below reads through a bad pointer.
        auto* fade = static_cast<QGraphicsOpacityEffect*>(toast->graphicsEffect());
        // Both conditions are needed. The card can hold the new alert while it is still fading in,
        // and pictures or positions taken then would differ from run to run. A timeout marks the
        // test as failed but does not stop it.
        EXPECT_TRUE(waitUntil([&] { return toast->alert() == shown && fade->opacity() == 1.0; }))
            << "the card did not arrive";
        settle();
    }
};

TEST_F(CodeToastTest, EachKindOfAlertShowsItsIconTitleSecondLineAndButtons) {
    auto& toast = show();
    // 1780000000 is 4:26 PM in the suite's time zone, so 240 seconds later gives the 4:30 PM that
    // the titles expect.
    Meeting withLink{std::nullopt, Date::fromUnix(1780000000 + 240), "https://meet.example.com/abc-def"};
    Meeting withoutLink{std::nullopt, Date::fromUnix(1780000000 + 240), std::nullopt};
    struct Case {
        const char* what;
        CodeAlert alert;
        const char* icon;
        QString title;
        QString secondLine;      // accessible name of the code or link line; empty: none
        QString shownLink;       // the link line's text
        bool open;
        QString copy;     // the copy button's label
        QString copyName; // and what a screen reader hears
        QString dismiss;
    };
    // The alerts are made here in table order and raised in the same order, so their dates keep
    // rising. An empty sender name makes the title fall back to the address, and a link without a
    // host is named "a website" and shown whole.
    std::vector<Case> cases{
        {"code", alert("482917", std::nullopt, std::nullopt, std::nullopt), "key.fill",
         "Sign-in code · Acme Accounts", "Code 4 8 2 9 1 7", "", false, "Copy", "Copy code", "Dismiss code"},
        {"reset",
         alert(std::nullopt, "https://accounts.acme.example/reset?token=abc", ResetLink::Kind::reset,
               std::nullopt),
         "lock.rotation", "Password reset · Acme Accounts", "Link to accounts.acme.example",
         "accounts.acme.example", true, "Copy link", "Copy link", "Dismiss link"},
        {"verify without host", alert(std::nullopt, "mailto:", ResetLink::Kind::verify, std::nullopt, ""),
         "lock.rotation", "Verification link · no-reply@acme.example", "Link to a website", "mailto:", true,
         "Copy link", "Copy link", "Dismiss link"},
        {"meeting", alert(std::nullopt, withLink.link, std::nullopt, withLink), "video.fill",
         "Meeting at 4:30 PM · Acme Accounts", "Link to meet.example.com", "meet.example.com", true,
         "Copy link", "Copy link", "Dismiss link"},
        {"meeting without link", alert(std::nullopt, std::nullopt, std::nullopt, withoutLink), "video.fill",
         "Meeting at 4:30 PM · Acme Accounts", "", "", false, "Copy", "Copy", "Dismiss code"},
    };
    for (auto& c : cases) {
        raise(c.alert);
        ASSERT_TRUE(toast.isVisible()) << c.what;
        ASSERT_TRUE(toast.alert()) << c.what;
        auto* icon = toast.findChild<SymbolView*>();
        EXPECT_STREQ(icon->symbolName(), c.icon) << c.what;
        // The title is taken by position: it has to stay the first elided label among the card's
        // children.
        QString title = toast.findChildren<ElidedLabel*>()[0]->text();
        // The time in a meeting title has a narrow no-break space before AM or PM, which would not
        // equal the plain space in the table.
        title.replace(QChar(0x202F), ' ');
        EXPECT_EQ(title, c.title) << c.what;
        if (c.secondLine.isEmpty()) {
            EXPECT_FALSE(shows(&toast, "Link to a website")) << c.what;
        } else {
            EXPECT_TRUE(shows(&toast, c.secondLine)) << c.what;
        }
        if (!c.shownLink.isEmpty()) {
            // The line is found by its accessible name, since its text is just the host. The
            // tooltip must still give the full address.
            auto* link = find<ElidedLabel>(&toast, c.secondLine);
            EXPECT_EQ(link->text(), c.shownLink) << c.what;
            EXPECT_EQ(link->toolTip(), QString::fromStdString(*c.alert.link)) << c.what;
        }
        EXPECT_EQ(shows(&toast, "Open"), c.open) << c.what;
        auto* copy = find<QAbstractButton>(&toast, c.copyName);
        ASSERT_TRUE(copy && copy->isVisibleTo(&toast)) << c.what;
        EXPECT_EQ(copy->text(), c.copy) << c.what;
        EXPECT_TRUE(shows(&toast, "View")) << c.what;
        EXPECT_TRUE(shows(&toast, c.dismiss)) << c.what;
        picture(root.get(), c.what);
        // The card has to be gone before the next case, or that case could pass on what this one
        // left on screen.
        model->dismissCode();
        EXPECT_TRUE(waitUntil([&] { return !toast.isVisible(); }, 10)) << c.what;
    }
}

TEST_F(CodeToastTest, CopyPutsTheCodeOrLinkOnTheClipboardUntilANewerAlertComes) {
    auto& toast = show();
    raise(alert(std::nullopt, "https://accounts.acme.example/reset?token=abc", ResetLink::Kind::reset, std::nullopt));
    click(find<QAbstractButton>(&toast, "Copy link"));
    // Comparing the whole list also proves that one click copies once.
    EXPECT_EQ(clipboard->texts, std::vector<std::string>{"https://accounts.acme.example/reset?token=abc"});
    EXPECT_TRUE(shows(&toast, "Copied"));
    picture(root.get(), "copied");

    raise(alert("123456", std::nullopt, std::nullopt, std::nullopt));
    // The copied state belongs to the alert, so a newer one has to bring back the copy label.
    EXPECT_FALSE(toast.copied());
    EXPECT_TRUE(shows(&toast, "Copy code"));
    // The shortcut copies too.
    EXPECT_TRUE(press(root.get(), QKeySequence("Ctrl+Shift+C")));
    settle();
    EXPECT_EQ(clipboard->texts.back(), "123456");
    EXPECT_TRUE(shows(&toast, "Copied"));

    // With neither code nor link the button still works: it puts an empty text on the clipboard
    // and reports it as copied.
    Meeting noLink{std::nullopt, time->now().adding(600), std::nullopt};
    raise(alert(std::nullopt, std::nullopt, std::nullopt, noLink));
    click(find<QAbstractButton>(&toast, "Copy"));
    EXPECT_EQ(clipboard->texts.back(), "");
    EXPECT_TRUE(shows(&toast, "Copied"));
}

TEST_F(CodeToastTest, ViewOpensTheMessageBesideTheCardAndOpenHandsTheLinkOn) {
    auto& toast = show();
    CodeAlert shown = alert(std::nullopt, "https://accounts.acme.example/verify", ResetLink::Kind::verify, std::nullopt);
    raise(shown);
    click(find<QAbstractButton>(&toast, "View"));
    settle();
    ASSERT_TRUE(model->source());
    EXPECT_EQ(model->source()->id, shown.message.id);
    EXPECT_NE(root->sourceSheet(), nullptr);
    EXPECT_TRUE(model->oneTimeCode()) << "the card stays";
    // The message is closed again so that Open is clicked with just the card showing.
    model->setSource(std::nullopt);
    settle();

    click(find<QAbstractButton>(&toast, "Open"));
    EXPECT_EQ(opener->opened, std::vector<std::string>{"https://accounts.acme.example/verify"});
    // Open also uses up the alert: the model drops it, and the card hides as a result.
    EXPECT_FALSE(model->oneTimeCode());
    EXPECT_TRUE(waitUntil([&] { return !toast.isVisible(); }, 10));

    // A link of another scheme is never handed on.
    raise(alert(std::nullopt, "javascript:alert(1)", ResetLink::Kind::verify, std::nullopt));
    click(find<QAbstractButton>(&toast, "Open"));
    // The one entry is the https link from before, so the count would be 2 had this link been
    // passed on.
    EXPECT_EQ(opener->opened.size(), 1u);
}

TEST_F(CodeToastTest, TheCardBouncesWhenItsMeetingStarts) {
    auto& toast = show();
    Meeting soon{std::nullopt, time->now().adding(120), "https://meet.example.com/x"};
    raise(alert(std::nullopt, soon.link, std::nullopt, soon));
    EXPECT_FALSE(toast.isBouncing());
    // Read after raise() has waited for the card to arrive, so this is its final place and not one
    // on the way in.
    int restingY = toast.y();
    // The meeting starts in 120 seconds, so 121 puts the clock just past the start.
    time->advance(121);
    ASSERT_TRUE(waitUntil([&] { return toast.isBouncing(); }));
    // The highest place seen while it bounces (the card goes up three times).
    int highest = restingY;
    // The condition doubles as the sampler: each poll notes the height, and the wait ends with the
    // bounce.
    ASSERT_TRUE(waitUntil([&] {
        highest = std::min(highest, toast.y());
        return !toast.isBouncing();
    }));
    // y grows downwards, so a higher card has a smaller y. It must rise by more than 8 pixels.
    EXPECT_LT(highest, restingY - 8) << "it jumps up";
    EXPECT_EQ(toast.y(), restingY);
}

} // namespace
