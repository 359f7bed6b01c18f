// Attachment rows: the name cut in the middle with the whole name as help,
// the size of a file at hand, the sample workspace allowing nothing, the
// in-app preview (image, PDF, text) and its private copy removed on closing,
// saving through the save panel, and files fetched from a real Dovecot.

#include "ViewTestSupport.h"

#include "AttachmentRow.h"
#include "Components/Surfaces.h"

#include "DovecotServer.h"
#include "MailTransport.h"
#include "ProcessRunner.h"

#include "Keychain.h"
#include "Platform/Text.h"

#include <QBuffer>
#include <QImage>
#include <QLabel>
#include <QPdfView>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

using namespace brevant;
using namespace brevant::testing;
using namespace brevant::views;
namespace fs = std::filesystem;

namespace {

std::string pngBytes(int width, int height) {
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(QColor(156, 219, 245));
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes.toStdString();
}

struct AttachmentRowTest : ViewFixture {
    std::unique_ptr<QWidget> holder;

    ~AttachmentRowTest() override { holder.reset(); }

    // Rows in a window of their own, 560 wide like the source sheet's list.
    std::vector<AttachmentRow*>
    showRows(const MailMessage& message,
             const std::vector<std::tuple<QString, std::optional<QString>, std::optional<MailFile>>>& rows) {
        holder = std::make_unique<QWidget>();
        auto* column = new QVBoxLayout(holder.get());
        std::vector<AttachmentRow*> made;
        std::int64_t index = 0;
        for (const auto& [name, detail, loaded] : rows) {
            auto* row = new AttachmentRow(*model, message, index++, name, detail, loaded, holder.get());
            column->addWidget(row);
            made.push_back(row);
        }
        column->addStretch(1);
        present(holder.get(), {560, 60 + 44 * static_cast<int>(rows.size())});
        return made;
    }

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
        holder.reset();
        writeState(demo ? sample() : personal(), state);
        startModel(demo ? QStringList{"--demo"} : QStringList{});
        MailMessage message = brevant::testing::message("m1", "ann@example.com", time->now());
        QString longName = "Quarterly report for the board with every appendix and the signed minutes of the "
                           "annual general meeting.pdf";
        auto rows = showRows(message, {{longName, std::nullopt, std::nullopt},
                                       {"notes.txt", QString("Budget review · May 27"),
                                        MailFile{1, "notes.txt", "text/plain", std::string(1500, 'x')}}});
        SCOPED_TRACE(demo ? "sample" : "own");
        ElidedLabel* name = rows[0]->nameLabel();
        EXPECT_EQ(name->toolTip(), longName);
        EXPECT_TRUE(name->shownText().contains(QChar(0x2026))) << name->shownText().toStdString();
        EXPECT_TRUE(name->shownText().startsWith("Quarterly")) << "cut in the middle";
        EXPECT_TRUE(name->shownText().endsWith("meeting.pdf")) << "cut in the middle";
        EXPECT_FALSE(rows[0]->sizeLabel()->isVisibleTo(holder.get())) << "no size without the file";
        EXPECT_EQ(rows[0]->findChild<QWidget*>("attachmentDetail"), nullptr)
            << "one text line without detail";
        EXPECT_NE(rows[1]->findChild<QWidget*>("attachmentDetail"), nullptr);
        EXPECT_TRUE(rows[1]->sizeLabel()->isVisibleTo(holder.get()));
        EXPECT_EQ(rows[1]->sizeLabel()->text(), AttachmentRow::byteCount(1500));
        EXPECT_EQ(AttachmentRow::byteCount(1500), "1.5 kB");
        for (AttachmentRow* row : rows) {
            EXPECT_EQ(row->viewButton()->isEnabled(), !demo);
            EXPECT_EQ(row->downloadButton()->isEnabled(), !demo);
        }
        picture(holder.get(), demo ? "sample" : "own");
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
    struct Case {
        MailFile file;
        const char* shownBy;
    };
    const Case cases[] = {
        {MailFile{0, "chart.png", "image/png", pngBytes(320, 200)}, "previewImage"},
        {MailFile{0, "notes.txt", "text/plain", "Agenda:\n1. Budget\n2. Launch"}, "previewText"},
        {MailFile{0, "archive.zip", "application/zip", "PK\x03\x04"}, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.name);
        auto rows = showRows(message, {{QString::fromStdString(c.file.name), std::nullopt, c.file}});
        click(rows[0]->viewButton());
        AttachmentPreview* preview = openPreview();
        ASSERT_NE(preview, nullptr);
        EXPECT_EQ(preview->windowTitle().toStdString(), c.file.name);
        fs::path copy = preview->copy();
        EXPECT_TRUE(fs::exists(copy));
        EXPECT_EQ(readFile(copy), c.file.data);
        if (c.shownBy) {
            EXPECT_NE(preview->findChild<QWidget*>(c.shownBy), nullptr);
        }
        if (auto* text = preview->findChild<QPlainTextEdit*>("previewText")) {
            EXPECT_EQ(text->toPlainText().toStdString(), c.file.data);
        }
        EXPECT_FALSE(rows[0]->buttons()->working());
        picture(preview, c.file.name);
        preview->close();
        settle();
        EXPECT_FALSE(fs::exists(copy.parent_path())) << "closing removes the preview's folder";
        EXPECT_TRUE(panelProposals.empty());
    }

    // Download proposes the file's name in the save panel and writes it there;
    // a cancelled panel says nothing.
    auto rows =
        showRows(message, {{"notes.txt", std::nullopt, MailFile{0, "notes.txt", "text/plain", "hello"}}});
    click(rows[0]->downloadButton());
    ASSERT_TRUE(waitUntil([&] { return !rows[0]->buttons()->working(); }));
    EXPECT_EQ(panelProposals, std::vector<std::string>{"notes.txt"});
    EXPECT_FALSE(model->notice());
    EXPECT_FALSE(model->error());
    panelAnswer = folder.path() / "saved-notes.txt";
    click(rows[0]->downloadButton());
    ASSERT_TRUE(waitUntil([&] { return !rows[0]->buttons()->working(); }));
    EXPECT_EQ(readFile(*panelAnswer), "hello");
    EXPECT_EQ(model->notice(), "Saved saved-notes.txt.");
}

TEST_F(AttachmentRowTest, AFileNotAtHandIsFetchedFromTheServerOrNamedAsGone) {
    DovecotServer server;
    transport = std::make_shared<MailTransport>(ProcessRunner::shared(), server.caCertificate());
    std::string boundary = "b-rows";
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
    MailKeychain::save(DovecotServer::password, mail.id, "imap", *secrets);
    auto inbox = transport->sync(mail, DovecotServer::password, {}, {}).messages;
    ASSERT_EQ(inbox.size(), 1u);
    ASSERT_EQ(inbox[0].attachments, std::vector<std::string>{"plan.txt"});
    WorkspaceState state;
    state.accounts = {mail};
    state.preferences.monitoring = false;
    writeState(personal(), state);
    startModel();

    MailMessage gone = inbox[0];
    gone.attachments = {"plan.txt", "budget.xlsx"};
    auto rows = showRows(
        gone, {{"plan.txt", std::nullopt, std::nullopt}, {"budget.xlsx", std::nullopt, std::nullopt}});
    click(rows[0]->viewButton());
    EXPECT_TRUE(rows[0]->buttons()->working()) << "the original is downloading";
    EXPECT_FALSE(rows[0]->viewButton()->isEnabled());
    EXPECT_FALSE(rows[0]->downloadButton()->isEnabled());
    EXPECT_TRUE(rows[1]->viewButton()->isEnabled()) << "each row works on its own";
    picture(holder.get(), "fetching");
    AttachmentPreview* preview = openPreview();
    ASSERT_NE(preview, nullptr);
    auto* text = preview->findChild<QPlainTextEdit*>("previewText");
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(text->toPlainText(), "Step one.\nStep two.");
    EXPECT_FALSE(rows[0]->buttons()->working());
    preview->close();
    settle();

    click(rows[1]->downloadButton());
    ASSERT_TRUE(waitUntil([&] { return !rows[1]->buttons()->working(); }, 60));
    EXPECT_EQ(model->error(), "That attachment isn’t in the original on your mail server anymore.");
    EXPECT_TRUE(panelProposals.empty()) << "nothing to save";
    EXPECT_TRUE(rows[1]->downloadButton()->isEnabled());
}

} // namespace
