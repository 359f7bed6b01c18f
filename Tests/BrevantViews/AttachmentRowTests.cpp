// Attachment rows: the name cut in the middle with the whole name as help,
// the size of a file at hand, the sample workspace allowing nothing, the
// in-app preview (image, PDF, text) and its private copy removed on closing,
// files built to freeze or exhaust a previewer (the window keeps turning, the
// app's memory stays, a sentence says what cannot be shown, closing kills the
// PDF helper), saving through the save panel, and files fetched from a real
// Dovecot.

#include "TurnWatch.h"
#include "MemoryBounds.h"
#include "ViewTestSupport.h"

#include "AttachmentRow.h"
#include "Components/Surfaces.h"

#include "DovecotServer.h"
#include "MailTransport.h"
#include "ProcessRunner.h"

#include "Keychain.h"
#include "Platform/Text.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRandomGenerator>
#include <QVBoxLayout>

using namespace brevant;
using namespace brevant::testing;
using namespace brevant::views;
namespace fs = std::filesystem;

namespace {

// The image is encoded straight into memory, so the bytes can serve as an attachment's data
// without a file on disk. The size passed in is what the preview's pixmap is compared with later.
std::string pngBytes(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(156, 219, 245));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

std::string fixture(const std::string& name) {
    return readFile(fs::path(BREVANT_FIXTURES_DIR) / "Previews" / name);
}

// Each test writes its state, starts the model, and only then calls showRows(), because the rows
// are built with a reference to the model.
struct AttachmentRowTest : ViewFixture {
    // Owns the test window. The rows are its children and go with it, and openPreview() looks for
    // previews among its descendants.
    std::unique_ptr<QWidget> holder;

    // A derived destructor runs before its base's, so the window and its rows go while the
    // ViewFixture part they were built on still exists.
    ~AttachmentRowTest() override { holder.reset(); }

    // Rows in a window of their own, 560 wide like the source sheet's list.
    std::vector<AttachmentRow*>
    showRows(const MailMessage& message,
             const std::vector<std::tuple<QString, std::optional<QString>, std::optional<MailFile>>>& rows) {
        // A second call deletes the window of the first, so row pointers from an earlier call must
        // not be used after it.
        holder = std::make_unique<QWidget>();
        auto* column = new QVBoxLayout(holder.get());
        std::vector<AttachmentRow*> made;
        // Counts from 0 in the order of the list and tells each row which attachment of the
        // message it stands for.
        std::int64_t index = 0;
        for (const auto& [name, detail, loaded] : rows) {
            // The holder owns the row; the returned pointers only borrow it.
            auto* row = new AttachmentRow(*model, message, index++, name, detail, loaded, holder.get());
            column->addWidget(row);
            made.push_back(row);
        }
        column->addStretch(1);
        // The height grows by 44 for each row, so two rows give 60 + 88 = 148.
        present(holder.get(), {560, 60 + 44 * static_cast<int>(rows.size())});
        return made;
    }

    // Waits until a preview exists below the holder and is visible. The outcome of the wait isn't
    // reported: if no preview turns up the pointer stays null, so callers assert on it before
    // using it.
    AttachmentPreview* openPreview() {
        AttachmentPreview* shown = nullptr;
        waitUntil([&] {
            shown = holder->findChild<AttachmentPreview*>();
            return shown && shown->isVisible();
        });
        settle();
        return shown;
    }
};

TEST_F(AttachmentRowTest, RowsShowTheNameSizeAndDetailAndTheSampleAllowsNeitherAction) {
    for (bool demo : {false, true}) {
        WorkspaceState state;
        state.accounts = {account("me@example.com")};
        // The rows of the first pass refer to the model that pass started, so they go before
        // startModel() runs again.
        holder.reset();
        writeState(demo ? sample() : personal(), state);
        startModel(demo ? QStringList{"--demo"} : QStringList{});
        MailMessage message = brevant::testing::message("m1", "ann@example.com", time->now());
        QString longName = "Quarterly report for the board with every appendix and the signed minutes of the "
                           "annual general meeting.pdf";
        // The first row has neither detail nor file and the second has both, so one window shows
        // each part present and absent.
        auto rows = showRows(message, {{longName, std::nullopt, std::nullopt},
                                       {"notes.txt", QString("Budget review · May 27"),
                                        MailFile{1, "notes.txt", "text/plain", std::string(1500, 'x')}}});
        SCOPED_TRACE(demo ? "sample" : "own");
        ElidedLabel* name = rows[0]->nameLabel();
        EXPECT_EQ(name->toolTip(), longName);
        // 0x2026 is the ellipsis. Finding it together with the name's first word and its ending
        // leaves only the middle as the place of the cut. The name has to stay too long for a
        // window 560 wide, or nothing is cut and this fails.
        EXPECT_TRUE(name->shownText().contains(QChar(0x2026))) << name->shownText().toStdString();
        EXPECT_TRUE(name->shownText().startsWith("Quarterly")) << "cut in the middle";
        EXPECT_TRUE(name->shownText().endsWith("meeting.pdf")) << "cut in the middle";
        // isVisibleTo() asks whether the label would show along with the holder, so the answer
        // doesn't depend on the window being on screen.
        EXPECT_FALSE(rows[0]->sizeLabel()->isVisibleTo(holder.get())) << "no size without the file";
        EXPECT_EQ(rows[0]->findChild<QWidget*>("attachmentDetail"), nullptr)
            << "one text line without detail";
        EXPECT_NE(rows[1]->findChild<QWidget*>("attachmentDetail"), nullptr);
        EXPECT_TRUE(rows[1]->sizeLabel()->isVisibleTo(holder.get()));
        EXPECT_EQ(rows[1]->sizeLabel()->text(), AttachmentRow::byteCount(1500));
        // The line above only shows that the label uses byteCount(). This one pins the formatter
        // to a literal, so a wrong format can't pass by being wrong on both sides.
        EXPECT_EQ(AttachmentRow::byteCount(1500), "1.5 kB");
        for (AttachmentRow* row : rows) {
            EXPECT_EQ(row->viewButton()->isEnabled(), !demo);
            EXPECT_EQ(row->downloadButton()->isEnabled(), !demo);
        }
        picture(holder.get(), demo ? "sample" : "own");
        // The second row has its file at hand, so nothing but the sample mode can stop these
        // clicks. Neither a save panel nor a preview may come of them.
        if (demo) {
            click(rows[1]->downloadButton());
            click(rows[1]->viewButton());
            EXPECT_TRUE(panelProposals.empty());
            EXPECT_EQ(holder->findChild<AttachmentPreview*>(), nullptr);
        }
    }
}

TEST_F(AttachmentRowTest, AFileAtHandIsPreviewedInTheAppAndItsCopyGoesWhenThePreviewCloses) {
    WorkspaceState state;
    state.accounts = {account("me@example.com")};
    writeState(personal(), state);
    startModel();
    MailMessage message = brevant::testing::message("m1", "ann@example.com", time->now());
    // shownBy is the object name of the widget expected to show the file, or null for a kind
    // without one. For that kind only the title, the copy and its removal are checked.
    struct Case {
        MailFile file;
        const char* shownBy;
    };
    const Case cases[] = {
        {MailFile{0, "chart.png", "image/png", pngBytes(320, 200)}, "previewImage"},
        {MailFile{0, "notes.txt", "text/plain", "Agenda:\n1. Budget\n2. Launch"}, "previewText"},
        {MailFile{0, "invoice.pdf", "application/pdf", fixture("invoice.pdf")}, "previewPDF"},
        {MailFile{0, "archive.zip", "application/zip", "PK\x03\x04"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.name);
        // Replacing the window also removes whatever the previous case left in it, so
        // openPreview() can't find an old preview.
        auto rows = showRows(message, {{QString::fromStdString(c.file.name), std::nullopt, c.file}});
        click(rows[0]->viewButton());
        AttachmentPreview* preview = openPreview();
        ASSERT_NE(preview, nullptr);
        EXPECT_EQ(preview->windowTitle().toStdString(), c.file.name);
        // Taken while the preview is open, because the path is needed again after it has closed.
        fs::path copy = preview->copy();
        EXPECT_TRUE(fs::exists(copy));
        EXPECT_EQ(readFile(copy), c.file.data);
        if (c.shownBy) {
            // The widget is there before its content is, so it is looked up first and then waited
            // for.
            auto* shown = preview->findChild<QWidget*>(c.shownBy);
            ASSERT_NE(shown, nullptr);
            EXPECT_TRUE(waitUntil([&] { return shown->isVisible(); })) << "the worker's result is shown";
        }
        // These lookups run for each case and skip their checks when the preview has no such
        // widget, so one loop body serves all the kinds.
        if (auto* text = preview->findChild<QPlainTextEdit*>("previewText")) {
            EXPECT_EQ(text->toPlainText().toStdString(), c.file.data);
        }
        if (auto* image = preview->findChild<QLabel*>("previewImage")) {
            EXPECT_EQ(image->pixmap().size(), QSize(320, 200));
        }
        if (auto* page = preview->findChild<QLabel*>("previewPDF")) {
            // The page as wide as the window shows it, drawn by the helper.
            EXPECT_GT(page->pixmap().width(), 600);
            EXPECT_LE(page->pixmap().width(), 760);
            // Samples the middle column ten pixels down. 0xd9 is 217, so 215 to 219 pass, while a
            // blank white page would give 255 and fail.
            EXPECT_NEAR(page->pixmap().toImage().pixelColor(page->pixmap().width() / 2, 10).blue(), 0xd9, 2)
                << "the blue band at the top of the page";
            auto* number = preview->findChild<QLabel*>("previewPageNumber");
            ASSERT_NE(number, nullptr);
            EXPECT_EQ(number->text(), "Page 1 of 1");
        }
        EXPECT_FALSE(rows[0]->buttons()->working());
        picture(preview, c.file.name);
        preview->close();
        settle();
        // Checks the folder and not just the file, since an empty folder left behind would
        // otherwise go unnoticed.
        EXPECT_FALSE(fs::exists(copy.parent_path())) << "closing removes the preview's folder";
        EXPECT_TRUE(panelProposals.empty());
    }

    // Download proposes the file's name in the save panel and writes it there;
    // a cancelled panel says nothing.
    auto rows =
        showRows(message, {{"notes.txt", std::nullopt, MailFile{0, "notes.txt", "text/plain", "hello"}}});
    // panelAnswer hasn't been set yet, so this first click meets a cancelled panel. The proposed
    // name is still recorded, but neither a notice nor an error may follow.
    click(rows[0]->downloadButton());
    ASSERT_TRUE(waitUntil([&] { return !rows[0]->buttons()->working(); }));
    EXPECT_EQ(panelProposals, std::vector<std::string>{"notes.txt"});
    EXPECT_FALSE(model->notice());
    EXPECT_FALSE(model->error());
    // The answer differs from the proposed notes.txt on purpose: the file and the notice must both
    // follow the name chosen in the panel.
    panelAnswer = folder.path() / "saved-notes.txt";
    click(rows[0]->downloadButton());
    ASSERT_TRUE(waitUntil([&] { return !rows[0]->buttons()->working(); }));
    EXPECT_EQ(readFile(*panelAnswer), "hello");
    EXPECT_EQ(model->notice(), "Saved saved-notes.txt.");
}

TEST_F(AttachmentRowTest, FilesBuiltToFreezeThePreviewNeitherHoldTheWindowNorGrowTheApp) {
    WorkspaceState state;
    state.accounts = {account("me@example.com")};
    writeState(personal(), state);
    startModel();
    MailMessage message = brevant::testing::message("m1", "ann@example.com", time->now());

    // A 48-megapixel photo: a plain grey JPEG, over Qt's own decoding limit.
    std::string photo;
    {
        // At one byte a pixel the bitmap takes 48 MB. The inner block frees it before the memory
        // baseline is read further down.
        QImage big(8000, 6000, QImage::Format_Grayscale8);
        big.fill(140);
        QByteArray bytes;
        QBuffer buffer(&bytes);
        buffer.open(QIODevice::WriteOnly);
        big.save(&buffer, "JPEG", 50);
        photo = bytes.toStdString();
    }
    // Seven letters and a space, over and over: the text can wrap at the spaces, but 8 MB of it
    // form a single line without a newline.
    std::string noBreaks(8 * 1024 * 1024, 'a');
    for (std::size_t i = 7; i < noBreaks.size(); i += 8)
        noBreaks[i] = ' ';
    // The bytes differ on each run, so the checks on this file must hold whatever it contains,
    // zero bytes and invalid text included.
    std::string random(8 * 1024 * 1024, '\0');
    for (char& byte : random)
        byte = static_cast<char>(QRandomGenerator::global()->bounded(256));
    // The start of a WebP file; no WebP decoder reads it.
    std::string webp = std::string("RIFF\x24\0\0\0WEBPVP8 \x18\0\0\0", 20) + std::string(24, '\x11');

    const QString pdfProblem = "This PDF couldn’t be shown. It may be damaged, or too large or complex to "
                               "preview; you can still download it.";
    const QString imageProblem = "This image couldn’t be shown. It may be damaged, too large, or of a kind "
                                 "Brevant can’t show; you can still download it.";
    // Exactly one outcome is expected of each file. A null shownBy selects the branch that waits
    // for the sentence; otherwise the sentence stays empty and the problem label must remain
    // hidden.
    struct Case {
        MailFile file;
        // What the preview ends showing: the widget, or the sentence.
        const char* shownBy;
        QString sentence;
    };
    const Case cases[] = {
        {MailFile{0, "one-line.txt", "text/plain", noBreaks}, "previewText", {}},
        {MailFile{0, "noise.txt", "text/plain", random}, "previewText", {}},
        {MailFile{0, "photo.jpg", "image/jpeg", photo}, "previewImage", {}},
        {MailFile{0, "sticker.webp", "image/webp", webp}, nullptr, imageProblem},
        {MailFile{0, "cyclic.pdf", "application/pdf", fixture("cyclic-page-tree.pdf")}, nullptr, pdfProblem},
        {MailFile{0, "pages.pdf", "application/pdf", fixture("page-count-bomb.pdf")}, nullptr, pdfProblem},
        {MailFile{0, "poster.pdf", "application/pdf", fixture("huge-page.pdf")}, "previewPDF", {}},
        {MailFile{0, "form.pdf", "application/pdf", fixture("self-drawing-form.pdf")}, "previewPDF", {}},
    };
    // One watch serves all the cases and is reset just before each click, so building the rows
    // isn't counted and a failure belongs to the case named in the trace.
    TurnWatch turns;
    // Read after the test files have been built, so their own megabytes don't count as growth.
    const std::int64_t before = residentBytes();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.name);
        auto rows = showRows(message, {{QString::fromStdString(c.file.name), std::nullopt, c.file}});
        turns.reset();
        click(rows[0]->viewButton());
        AttachmentPreview* preview = openPreview();
        ASSERT_NE(preview, nullptr);
        auto* problem = preview->findChild<QLabel*>("previewProblem");
        ASSERT_NE(problem, nullptr);
        if (c.shownBy) {
            auto* shown = preview->findChild<QWidget*>(c.shownBy);
            ASSERT_NE(shown, nullptr);
            // The wait is generous because the time a result takes isn't what is tested. The
            // length of the main thread's turns is checked on its own below.
            ASSERT_TRUE(waitUntil([&] { return shown->isVisible(); }, 60));
            EXPECT_FALSE(problem->isVisible());
        } else {
            ASSERT_TRUE(waitUntil([&] { return problem->isVisible(); }, 60));
            EXPECT_EQ(problem->text(), c.sentence);
        }
        settle();
        // The faults held the window for seconds to minutes; a turn of the
        // preview stays far below that even on a busy machine.
        EXPECT_LT(turns.longest(), 1000 * kSanitizerSlowdown) << "the longest turn of the main thread, in ms";
        if (auto* text = preview->findChild<QPlainTextEdit*>("previewText")) {
            const QString shown = text->toPlainText();
            // The extra 400 leaves room for what the preview adds to the file's own text, such as
            // the closing sentence checked below.
            EXPECT_LE(shown.size(), AttachmentPreview::kTextPreviewBytes + 400);
            int longestLine = 0;
            // one-line.txt has no newline of its own, so the breaks found in it here were put in
            // by the preview.
            for (const auto& line : QStringView(shown).split(u'\n'))
                longestLine = std::max(longestLine, int(line.size()));
            EXPECT_LE(longestLine, AttachmentPreview::kTextLineCharacters + 1);
            // Sizes step by 1000, not 1024: the file's 8 * 1024 * 1024 = 8,388,608 bytes read as
            // 8.4 MB, where steps of 1024 would give 8.0.
            EXPECT_TRUE(
                shown.endsWith("… Only the first 262.1 kB of this 8.4 MB file are shown. Download it to "
                               "see the rest."))
                << shown.right(120).toStdString();
        }
        // The shownBy condition leaves out files that end with the sentence, for which the label
        // has no picture worth measuring.
        if (auto* image = preview->findChild<QLabel*>("previewImage"); image && c.shownBy) {
            // A quarter of 8000 by 6000 on each side: 3 million pixels instead of 48 million, or
            // 12 MB instead of 192 MB at four bytes a pixel.
            EXPECT_EQ(image->pixmap().size(), QSize(2000, 1500)) << "scaled while decoding";
        }
        if (auto* page = preview->findChild<QLabel*>("previewPDF"); page && c.shownBy) {
            // The limit is on the area, so it holds whatever the shape of the page. Widening to
            // qint64 first keeps the product from overflowing an int.
            EXPECT_LE(qint64(page->pixmap().width()) * page->pixmap().height(), 2'500'000);
        }
        picture(preview, c.file.name);
        preview->close();
        settle();
    }
    // The documents are opened by the helper, the images decoded small.
    EXPECT_LT(residentBytes() - before, 200ll * 1024 * 1024 + kSanitizerRoom);
}

TEST_F(AttachmentRowTest, ClosingAPreviewReturnsAtOnceAndKillsThePDFHelper) {
    WorkspaceState state;
    state.accounts = {account("me@example.com")};
    writeState(personal(), state);
    startModel();
    MailMessage message = brevant::testing::message("m1", "ann@example.com", time->now());
    // 2^40 drawings of nested forms: the helper draws until its limits end it.
    MailFile file{0, "forms.pdf", "application/pdf", fixture("nested-forms.pdf")};
    auto rows = showRows(message, {{"forms.pdf", std::nullopt, file}});
    click(rows[0]->viewButton());
    AttachmentPreview* preview = openPreview();
    ASSERT_NE(preview, nullptr);
    // The page count, then the page: a helper runs while the window turns.
    ASSERT_TRUE(
        waitUntil([&] { return preview->pageCount() == 1 && ProcessRunner::shared().runningCount() > 0; }));
    picture(preview, "drawing");
    fs::path copy = preview->copy();
    // Times close() alone. Ending the helper and removing the folder may finish after it returns,
    // so both are waited for separately below.
    QElapsedTimer closing;
    closing.start();
    preview->close();
    EXPECT_LT(closing.elapsed(), 200) << "closing waits for nothing";
    EXPECT_TRUE(waitUntil([] { return ProcessRunner::shared().runningCount() == 0; }, 10))
        << "the helper is killed";
    EXPECT_TRUE(waitUntil([&] { return !fs::exists(copy.parent_path()); })) << "the copy goes with the preview";
}

TEST_F(AttachmentRowTest, ThePreviewTitleShowsTheCleanedName) {
    WorkspaceState state;
    state.accounts = {account("me@example.com")};
    writeState(personal(), state);
    startModel();
    MailMessage message = brevant::testing::message("m1", "ann@example.com", time->now());
    // The explicit length of 18 keeps the zero byte, which would otherwise end the string after
    // "invoice": 7 + 1 + 3 + 7 bytes. The literal is split because the f and d after \xAE would be
    // read as more hex digits. The three bytes are U+202E, which makes "fdp.txt" display as
    // "txt.pdf".
    MailFile file{0,
                  std::string("invoice\0\xE2\x80\xAE"
                              "fdp.txt",
                              18),
                  "text/plain", "Total: 12"};
    // The row gets a different, plain name, so the title checked below can only come from the file
    // itself.
    auto rows = showRows(message, {{"invoice.txt", std::nullopt, file}});
    click(rows[0]->viewButton());
    AttachmentPreview* preview = openPreview();
    ASSERT_NE(preview, nullptr);
    // Each unwanted character becomes one dash. The three bytes of U+202E are a single character,
    // so two dashes appear and not four.
    EXPECT_EQ(preview->windowTitle(), "invoice--fdp.txt") << "no NUL, no right-to-left override";
    EXPECT_EQ(preview->accessibleName(), preview->windowTitle());
}

TEST_F(AttachmentRowTest, AFileNotAtHandIsFetchedFromTheServerOrNamedAsGone) {
    DovecotServer server;
    // The server's certificate comes from its own authority, which the transport has to be given
    // to verify the TLS connection.
    transport = std::make_shared<MailTransport>(ProcessRunner::shared(), server.caCertificate());
    std::string boundary = "b-rows";
    // Two parts, a text body and a base64 attachment. Each part opens with "--b-rows" and the
    // message ends with "--b-rows--"; an empty line separates headers from content.
    std::string raw =
        "From: Ada <ada@example.com>\r\nTo: test@example.com\r\nSubject: Plans\r\nDate: Tue, 26 May "
        "2026 10:00:00 +0000\r\nMessage-ID: <plans@example.com>\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"" +
        boundary + "\"\r\n\r\n--" + boundary +
        "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nThe plans.\r\n--" + boundary +
        "\r\nContent-Type: text/plain; name=\"plan.txt\"\r\nContent-Disposition: attachment; "
        "filename=\"plan.txt\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
        text::base64Encode("Step one.\nStep two.") + "\r\n--" + boundary + "--\r\n";
    server.save("INBOX", raw);
    MailAccount mail = account("test@example.com");
    mail.imapHost = "localhost";
    mail.imapPort = server.imapsPort();
    mail.imapSecurity = MailSecurity::tls;
    mail.imapUser = DovecotServer::user;
    mail.smtpHost = "localhost";
    mail.smtpUser = DovecotServer::user;
    // The sync below is handed the password directly, but the fetch started by a row isn't, so the
    // password is stored under the account's id first.
    MailKeychain::save(DovecotServer::password, mail.id, "imap", *secrets);
    // The message is synced and not made up, so that it refers to an original the server really
    // holds and a row can fetch it.
    auto inbox = transport->sync(mail, DovecotServer::password, {}, {}).messages;
    ASSERT_EQ(inbox.size(), 1u);
    ASSERT_EQ(inbox[0].attachments, std::vector<std::string>{"plan.txt"});
    WorkspaceState state;
    state.accounts = {mail};
    state.preferences.monitoring = false;
    writeState(personal(), state);
    startModel();

    // This copy claims a second attachment that the original lacks, so fetching works for the
    // first row and finds nothing for the second.
    MailMessage gone = inbox[0];
    gone.attachments = {"plan.txt", "budget.xlsx"};
    auto rows = showRows(
        gone, {{"plan.txt", std::nullopt, std::nullopt}, {"budget.xlsx", std::nullopt, std::nullopt}});
    click(rows[0]->viewButton());
    // Checked straight after the click, before anything waits: the fetch must run in the
    // background, with both buttons of this row off until it ends.
    EXPECT_TRUE(rows[0]->buttons()->working()) << "the original is downloading";
    EXPECT_FALSE(rows[0]->viewButton()->isEnabled());
    EXPECT_FALSE(rows[0]->downloadButton()->isEnabled());
    EXPECT_TRUE(rows[1]->viewButton()->isEnabled()) << "each row works on its own";
    picture(holder.get(), "fetching");
    AttachmentPreview* preview = openPreview();
    ASSERT_NE(preview, nullptr);
    auto* text = preview->findChild<QPlainTextEdit*>("previewText");
    ASSERT_NE(text, nullptr);
    // Waits for the text itself, as the window can be visible before it is filled. The match also
    // shows that the base64 was decoded.
    EXPECT_TRUE(waitUntil([&] { return text->toPlainText() == "Step one.\nStep two."; }));
    EXPECT_FALSE(rows[0]->buttons()->working());
    preview->close();
    settle();

    click(rows[1]->downloadButton());
    ASSERT_TRUE(waitUntil([&] { return !rows[1]->buttons()->working(); }, 60));
    EXPECT_EQ(model->error(), "That attachment isn’t in the original on your mail server anymore.");
    // The failure must come before the save panel opens, and the row must be usable again
    // afterwards.
    EXPECT_TRUE(panelProposals.empty()) << "nothing to save";
    EXPECT_TRUE(rows[1]->downloadButton()->isEnabled());
}

} // namespace
