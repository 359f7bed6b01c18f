// The message source sheet: the stored or downloaded text with live links,
// inline images, attachment rows, the download's failure note, and the spam
// button with its confirmation.

#include "TurnWatch.h"
#include "MemoryBounds.h"
#include "ViewTestSupport.h"

#include "AttachmentRow.h"
#include "SourceView.h"
#include "Components/Buttons.h"

#include "Keychain.h"

#include <QBuffer>
#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QImage>
#include <QMessageBox>
#include <QScrollArea>

using namespace brevant;
using namespace brevant::testing;
using namespace brevant::views;

namespace {

using SourceViewTest = ViewFixture;

// Encodes in memory, so the tests need no image file beside them. PNG data holds zero bytes; the
// conversion from QByteArray copies by length, so they survive in the returned string.
std::string pngBytes(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(156, 219, 245));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

// A sheet over the model, shown (it deletes itself when it closes; the
// fixture deletes what is left).
SourceView& openSheet(AppModel& model, const MailMessage& message) {
    auto* sheet = new SourceView(model, message);
    // Shown at the size the sheet gave itself, which is why the first sheet test can check 720 ×
    // 640. The returned reference dies with the sheet, so a test that closes it must not touch it
    // afterwards.
    present(sheet, sheet->size());
    return *sheet;
}

// Finds the label by its object name at any depth. The result is null when the sheet has no such
// label, so check it before the first use.
QLabel* body(SourceView& sheet) {
    return sheet.findChild<QLabel*>("body");
}

TEST(LinkedBody, LinksBecomeAnchorsAndEverythingElseIsEscaped) {
    struct Case {
        const char* text;
        QString html;
    };
    // Row two, traced: the address keeps its query with & escaped as &amp;, while the visible
    // label drops the scheme and the query and leaves example.com/a. A mailto link keeps its full
    // text as label, and ftp gets no anchor at all.
    const Case cases[] = {
        {"Hi <b>there</b>\nbye", "Hi &lt;b&gt;there&lt;/b&gt;<br>bye"},
        {"See https://example.com/a?b=1&c=2 now",
         "See <a href=\"https://example.com/a?b=1&amp;c=2\">example.com/a</a> now"},
        {"Write to mailto:ann@example.com", "Write to <a href=\"mailto:ann@example.com\">mailto:ann@example.com</a>"},
        {"ftp://example.com/file stays text", "ftp://example.com/file stays text"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(linkedBody(c.text), c.html) << c.text;
}

TEST_F(SourceViewTest, TheSampleShowsTheStoredBodyWithLinksAndTheStoredAttachmentNames) {
    auto& model = startModel({"--demo"});
    // A copy: the edits below change only what this sheet is given, not the message held by the
    // model.
    MailMessage message = model.messages()[0];
    message.body = "Agenda at https://docs.example.com/agenda and notes below.";
    message.attachments = {"agenda.pdf", "photo.jpg"};
    message.senderName = "";
    SourceView& sheet = openSheet(model, message);
    EXPECT_EQ(sheet.size(), QSize(720, 640));
    EXPECT_FALSE(sheet.spamButton()->isVisible()) << "no spam marking in the sample";
    // Loading ends through the event loop even in the sample, so the original and the problem mean
    // something only after this wait.
    ASSERT_TRUE(waitUntil([&] { return !sheet.isLoading(); }));
    settle();
    EXPECT_FALSE(sheet.original());
    EXPECT_FALSE(sheet.problem());
    // An empty sender name shows the address twice.
    QString address = QString::fromStdString(message.sender);
    EXPECT_TRUE(shows(&sheet, address + " <" + address + ">"));
    EXPECT_TRUE(shows(&sheet, "To: " + QString::fromStdString(message.recipients)));
    ASSERT_NE(body(sheet), nullptr);
    EXPECT_TRUE(body(sheet)->text().contains("<a href=\"https://docs.example.com/agenda\">"));
    EXPECT_FALSE(shownTexts(&sheet).join("|").contains("Showing the saved text."));
    EXPECT_TRUE(shows(&sheet, "agenda.pdf"));
    EXPECT_TRUE(shows(&sheet, "photo.jpg"));
    // The check is on the maximum height, not the present one: two short rows would pass the
    // latter even if the list could grow without limit.
    EXPECT_LE(sheet.findChild<QScrollArea*>("attachmentList")->maximumHeight(), 110);
    picture(&sheet, "");

    // Emitting the signal takes the place of a click on an anchor. The opener records what it is
    // asked to open, and the exact comparison below proves that the web address got through once
    // and the file address not at all.
    Q_EMIT body(sheet)->linkActivated("https://docs.example.com/agenda");
    Q_EMIT body(sheet)->linkActivated("file:///etc/passwd");
    EXPECT_EQ(opener->opened, std::vector<std::string>{"https://docs.example.com/agenda"});
    // The reference dangles once the sheet is deleted. A QPointer turns null at that moment, so it
    // also tells a deleted sheet from one that is merely hidden.
    QPointer<SourceView> closing(&sheet);
    click(find<QAbstractButton>(&sheet, "Done"));
    settle();
    EXPECT_FALSE(closing) << "Done closes the sheet";
}

TEST_F(SourceViewTest, WhileTheOriginalDownloadsOnlyTheIndicatorShowsAndClosingStopsIt) {
    // A server that takes the connection and never says a word.
    QTcpServer silent;
    // Port 0 lets the system pick a free port, which is read back into the account below. That
    // keeps parallel test runs from colliding.
    ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
    std::vector<QTcpSocket*> held;
    QObject::connect(&silent, &QTcpServer::newConnection, [&] {
        while (QTcpSocket* socket = silent.nextPendingConnection())
            held.push_back(socket);
    });
    MailAccount mail = account("me@example.com");
    mail.imapHost = "127.0.0.1";
    mail.imapPort = silent.serverPort();
    mail.smtpUser = mail.email;
    WorkspaceState state;
    state.accounts = {mail};
    state.preferences.monitoring = false; // no live connection besides the download
    // The workspace must be on disk before the model starts, since the account and the
    // switched-off monitoring reach the model from there.
    writeState(personal(), state);
    MailKeychain::save("secret", mail.id, "imap", *secrets);
    auto& model = startModel();
    MailMessage message = brevant::testing::message(mail.id.string() + "/INBOX/1/7", "ann@example.com",
                                                    time->now(), "me@example.com");
    message.accountID = mail.id;
    message.attachments = {"agenda.pdf"};
    SourceView& sheet = openSheet(model, message);
    ASSERT_TRUE(waitUntil([&] { return !held.empty(); }, 10)) << sheet.problem().value_or("still loading");
    // With monitoring off, the single connection can only be the sheet's download, so its end
    // later on can be put down to closing the sheet.
    ASSERT_EQ(held.size(), 1u);
    // The pause gives a download that wrongly gives up early the time to do so; without it the
    // loading check could pass merely by being quick.
    settle(200);
    EXPECT_TRUE(sheet.isLoading());
    EXPECT_TRUE(shows(&sheet, "Downloading the original from your mail server…"));
    EXPECT_FALSE(shows(&sheet, "agenda.pdf")) << "no attachments while downloading";
    picture(&sheet, "");
    // Closing the sheet stops the download: the connection is dropped.
    sheet.close();
    // The server's end learns of the disconnect only while the event loop runs, so the state is
    // polled rather than read once after closing.
    ASSERT_TRUE(waitUntil([&] {
        return std::all_of(held.begin(), held.end(),
                           [](QTcpSocket* socket) { return socket->state() != QAbstractSocket::ConnectedState; });
    }, 10));
    // Pending sockets are children of the server. Deleting them here, while it still exists, takes
    // them off its list, so its destructor does not delete them again.
    for (QTcpSocket* socket : held)
        delete socket;
}

TEST_F(SourceViewTest, AFailedDownloadFallsBackToTheSavedTextWithTheReason) {
    MailAccount mail = account("Me@Example.com");
    WorkspaceState state;
    state.accounts = {mail};
    writeState(personal(), state);
    auto& model = startModel();
    MailMessage message = brevant::testing::message(mail.id.string() + "/INBOX/1/7", "ann@example.com",
                                                    time->now().adding(-3600), "me@example.com");
    message.accountID = mail.id;
    message.senderName = "Ann Archer";
    message.attachments = {"report.pdf"};
    SourceView& sheet = openSheet(model, message);
    ASSERT_TRUE(waitUntil([&] { return !sheet.isLoading(); }));
    settle();
    ASSERT_TRUE(sheet.problem());
    // The note is a fixed sentence followed by the reason the sheet reports. The sample test looks
    // for the same sentence and must not find it, as nothing failed there.
    QString note = "Showing the saved text. " + QString::fromStdString(*sheet.problem());
    EXPECT_TRUE(shows(&sheet, note));
    EXPECT_TRUE(shows(&sheet, "Ann Archer <ann@example.com>"));
    EXPECT_TRUE(shows(&sheet, "report.pdf")) << "rows from the stored names";
    EXPECT_TRUE(sheet.spamButton()->isVisible());
    picture(&sheet, "");

    // Own mail, whatever its case, cannot be marked as spam.
    MailMessage own = message;
    own.sender = "me@EXAMPLE.com";
    // Both sheets are open on messages that differ only in the sender, so the sender alone decides
    // whether the spam button shows.
    SourceView& mine = openSheet(model, own);
    EXPECT_FALSE(mine.spamButton()->isVisible());
}

TEST_F(SourceViewTest, TheSpamConfirmationSaysWhatHappensAndStartsTheOperation) {
    WorkspaceState state;
    state.accounts = {account("me@example.com")};
    writeState(personal(), state);
    auto& model = startModel();
    MailMessage message = brevant::testing::message("m1", "spam@example.net", time->now());
    SourceView& sheet = openSheet(model, message);
    struct Case {
        std::optional<bool> moveToJunk;
        QString detail;
    };
    // The preference has three states. Unset must read exactly like off; only an explicit true may
    // promise a move on the server.
    const Case cases[] = {
        {std::nullopt, "Hides it in Brevant. Your mail server isn’t changed; turn on moving to Junk in Settings → "
                       "Automation."},
        {false, "Hides it in Brevant. Your mail server isn’t changed; turn on moving to Junk in Settings → "
                "Automation."},
        {true, "Hides it in Brevant and moves it to the server’s Junk folder. To hide everything from this sender, "
               "use Mark as spam on their profile."},
    };
    for (const auto& c : cases) {
        // One sheet serves all three cases, so the confirmation has to follow the preference as it
        // is at the click, not as it was when the sheet opened.
        model.updateState(Aspect::preferences,
                          [&](WorkspaceState& changed) { changed.preferences.moveSpamToJunk = c.moveToJunk; });
        settle();
        click(sheet.spamButton());
        auto* box = sheet.findChild<QMessageBox*>("confirmation");
        ASSERT_NE(box, nullptr);
        EXPECT_EQ(box->text(), "Mark this email as spam?");
        EXPECT_EQ(box->informativeText(), c.detail);
        picture(box, c.moveToJunk.value_or(false) ? "junk" : "hide");
        // The box is dismissed before the next round, which looks up its own box by the same
        // object name.
        click(find<QAbstractButton>(box, "Cancel"));
        settle();
    }
    EXPECT_FALSE(model.busy()) << "Cancel starts nothing";

    // While another operation runs the button is disabled.
    auto release = std::make_shared<Wakeup>(std::stop_token());
    // The operation waits on a wakeup without a stop token, so it stays busy until the test fires
    // it.
    model.run("Syncing your knowledge base", [release](TaskHandle) -> QCoro::Task<void> { co_await release->wait(); });
    settle();
    sheet.sync(Aspect::operation);
    EXPECT_FALSE(sheet.spamButton()->isEnabled());
    release->fire();
    ASSERT_TRUE(waitUntil([&] { return !model.busy(); }));
    sheet.sync(Aspect::operation);
    EXPECT_TRUE(sheet.spamButton()->isEnabled());

    // Confirming runs the spam marking as the foreground operation: with
    // moving to Junk off, the message is hidden in Brevant only.
    model.updateState(Aspect::preferences,
                      [](WorkspaceState& changed) { changed.preferences.moveSpamToJunk = false; });
    settle();
    click(sheet.spamButton());
    click(find<QAbstractButton>(sheet.findChild<QMessageBox*>("confirmation"), "Mark as spam"));
    // Not being busy is also true before the operation has begun, so the notice is what proves
    // that it ran to its end.
    ASSERT_TRUE(waitUntil([&] { return !model.busy() && model.notice(); }));
    EXPECT_EQ(model.notice(), "\u201C" + message.subject + "\u201D is marked as spam and hidden in Brevant.");
    EXPECT_FALSE(model.error());
}

TEST_F(SourceViewTest, ATextOriginalShowsItsDecodableImagesAndItsOwnFiles) {
    auto& model = startModel({"--demo"});
    MailMessage message = model.messages()[0];
    message.attachments = {"listed-but-gone.pdf"};
    MailContent original;
    original.text = "The downloaded text, with https://example.org/x in it.";
    // Both entries claim to be PNG, but only the first holds picture data. The second must be left
    // out without disturbing the text or the other image.
    original.images = {MailImage{"chart.png", "image/png", std::nullopt, pngBytes(300, 120)},
                       MailImage{"broken.png", "image/png", std::nullopt, "not an image"}};
    // The sample has no originals: what a download would have brought is
    // handed to the sheet once its own download ended.
    SourceView& fresh = openSheet(model, message);
    // The first wait keeps the sheet's own load from finishing after the handed-in original and
    // replacing it. The second covers the work that handing it in starts.
    ASSERT_TRUE(waitUntil([&] { return !fresh.isLoading(); }));
    fresh.loaded(original);
    ASSERT_TRUE(waitUntil([&] { return !fresh.isLoading(); }));
    settle();
    EXPECT_TRUE(body(fresh)->text().contains("The downloaded text"));
    EXPECT_TRUE(shows(&fresh, "chart.png"));
    EXPECT_FALSE(shows(&fresh, "broken.png"));
    EXPECT_FALSE(shows(&fresh, "listed-but-gone.pdf")) << "an original without files has no attachment section";
    picture(&fresh, "");

    original.files = {MailFile{0, "notes.txt", "text/plain", "hello"}};
    SourceView& withFile = openSheet(model, message);
    ASSERT_TRUE(waitUntil([&] { return !withFile.isLoading(); }));
    withFile.loaded(original);
    ASSERT_TRUE(waitUntil([&] { return !withFile.isLoading(); }));
    settle();
    EXPECT_TRUE(shows(&withFile, "notes.txt"));
    auto* row = withFile.findChild<AttachmentRow*>();
    ASSERT_NE(row, nullptr);
    // The sample's attachments can be neither viewed nor saved.
    EXPECT_FALSE(row->downloadButton()->isEnabled());
    EXPECT_FALSE(row->viewButton()->isEnabled());
    // A click on a disabled button does nothing, so no save panel may have been proposed.
    click(row->downloadButton());
    EXPECT_TRUE(panelProposals.empty());
}

TEST_F(SourceViewTest, LargeInlineImagesAreDecodedSmallOnAWorker) {
    auto& model = startModel({"--demo"});
    MailMessage message = model.messages()[0];
    // Eight 5,700 × 5,700 pictures in a small mail.
    std::string big;
    {
        // A single shade compresses to very little, yet each picture decodes to 5,700 × 5,700,
        // about 32 million bytes. The enclosing block frees this image and its buffer before
        // memory is measured.
        QImage image(5700, 5700, QImage::Format_Grayscale8);
        image.fill(200);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        big = bytes.toStdString();
    }
    MailContent original;
    original.text = "Eight large pictures.";
    for (int i = 0; i < 8; ++i)
        original.images.push_back(
            MailImage{"picture-" + std::to_string(i) + ".png", "image/png", std::nullopt, big});
    SourceView& sheet = openSheet(model, message);
    ASSERT_TRUE(waitUntil([&] { return !sheet.isLoading(); }));
    TurnWatch turns;
    // Taken with the sheet already open, so the growth is that of the pictures. Eight full-size
    // decodes would add about 248 MiB even at one byte per pixel, above the 200 MiB limit; at
    // 1,320 × 1,320 they need about 13 MiB.
    const std::int64_t before = residentBytes();
    sheet.loaded(original);
    ASSERT_TRUE(waitUntil([&] { return !sheet.isLoading(); }, 120));
    settle();
    EXPECT_LT(turns.longest(), 1000 * kSanitizerSlowdown) << "the longest turn of the main thread, in ms";
    for (int i = 0; i < 8; ++i)
        EXPECT_TRUE(shows(&sheet, QString("picture-%1.png").arg(i)));
    ASSERT_TRUE(sheet.findChild<QWidget*>("bodyScroller"));
    for (auto* widget : sheet.findChildren<QWidget*>())
        if (widget->accessibleName().startsWith("picture-")) {
            // The width limit shows the scaling itself, which the memory check alone could not pin
            // to a single picture.
            EXPECT_LE(widget->maximumWidth(), SourceView::kImageSide) << "decoded at most as wide as shown";
        }
    // Eight pictures of 1,320 × 1,320 grey pixels, instead of a gigabyte.
    EXPECT_LT(residentBytes() - before, 200ll * 1024 * 1024 + kSanitizerRoom);
    picture(&sheet, "");
}

} // namespace
