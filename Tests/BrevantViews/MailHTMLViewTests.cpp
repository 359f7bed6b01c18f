// The mail HTML view as the second barrier: given a hostile document that
// nothing sanitised, it fetches nothing but data: resources, runs no script,
// never navigates, and hands only clicked http, https and mailto links on.

#include "ViewTestSupport.h"

#include "MailHTMLView.h"
#include "SourceView.h"

#include <QHostAddress>
#include <QTcpServer>
#include <QWebEngineScript>

#include <fstream>
#include <sstream>

using namespace brevant;
using namespace brevant::testing;
using namespace brevant::views;

namespace {

// A listener on 127.0.0.1 that counts every connection made to it.
struct Tracker {
    QTcpServer server;
    int connections = 0;
    Tracker() {
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                ++connections;
                socket->abort();
                socket->deleteLater();
            }
        });
    }
    QString address(const char* scheme) const {
        return QString("%1://127.0.0.1:%2").arg(scheme).arg(server.serverPort());
    }
};

QString hostileDocument(const Tracker& tracker) {
    std::ifstream in(std::string(BREVANT_FIXTURES_DIR) + "/MailHTML/hostile.html");
    std::stringstream text;
    text << in.rdbuf();
    QString html = QString::fromStdString(text.str());
    html.replace("TRACKER", tracker.address("http"));
    html.replace("</body>", "<img src=\"" + tracker.address("https") + "/secure.gif\"></body>");
    return html;
}

// Runs a script in the application's own world (page scripts stay off).
QVariant evaluate(MailHTMLView& view, const QString& script) {
    QVariant result;
    bool done = false;
    view.page()->runJavaScript(script, QWebEngineScript::ApplicationWorld, [&](const QVariant& value) {
        result = value;
        done = true;
    });
    EXPECT_TRUE(waitUntil([&] { return done; }, 20));
    return result;
}

void clickElement(MailHTMLView& view, const char* id) {
    QVariant box = evaluate(view, QString("(function(){var e=document.getElementById('%1');"
                                          "e.scrollIntoView({block:'center'});var r=e.getBoundingClientRect();"
                                          "return [r.left + 10, r.top + r.height / 2];})()")
                                      .arg(id));
    QVariantList point = box.toList();
    ASSERT_EQ(point.size(), 2) << id;
    QWidget* target = view.focusProxy() ? view.focusProxy() : &view;
    QPoint at(static_cast<int>(point[0].toDouble()), static_cast<int>(point[1].toDouble()));
    QTest::mouseClick(target, Qt::LeftButton, {}, at);
    settle(300);
}

struct MailHTMLViewTest : ViewFixture {
    std::vector<QUrl> handedOn;
};

TEST_F(MailHTMLViewTest, AHostileDocumentFetchesNothingRunsNothingAndStaysPut) {
    Tracker tracker;
    MailHTMLView view(hostileDocument(tracker), [this](const QUrl& url) { handedOn.push_back(url); });
    bool loaded = false;
    QObject::connect(&view, &QWebEngineView::loadFinished, [&](bool) { loaded = true; });
    present(&view, {720, 640});
    ASSERT_TRUE(waitUntil([&] { return loaded; }, 60)) << "the document never loaded";
    settle(1500);

    EXPECT_EQ(tracker.connections, 0) << "a request left the view";
    EXPECT_FALSE(view.blockedRequests().empty());
    for (const QUrl& blocked : view.blockedRequests())
        EXPECT_NE(blocked.scheme(), "data");
    EXPECT_EQ(view.title(), "Hostile") << "a script ran";
    EXPECT_EQ(view.url(), view.documentUrl()) << "the document navigated";
    // The inline image (a data: address) is shown.
    EXPECT_EQ(evaluate(view, "document.getElementById('inline').naturalWidth").toInt(), 24);
    picture(&view, "loaded");

    clickElement(view, "https");
    clickElement(view, "http");
    clickElement(view, "mailto");
    clickElement(view, "ftp");
    clickElement(view, "blocked");
    clickElement(view, "file");
    clickElement(view, "submit");
    settle(500);
    std::vector<QString> opened;
    for (const QUrl& url : handedOn)
        opened.push_back(url.toString());
    EXPECT_EQ(opened, (std::vector<QString>{"https://example.com/page?a=1", "http://example.com/plain",
                                            "mailto:someone@example.com"}));
    EXPECT_EQ(view.url(), view.documentUrl());
    EXPECT_EQ(view.title(), "Hostile");
    EXPECT_EQ(tracker.connections, 0);
}

TEST_F(MailHTMLViewTest, LinksThatAskForANewWindowAreHandedOnLikeAnyOther) {
    // Newsletters put target="_blank" on every link: the view has no window
    // to give, so the click goes through the same filter as a plain link.
    const QString html =
        "<!DOCTYPE html><html><head><style>a { display: block; width: 220px; height: 28px; }</style></head>"
        "<body><a id=\"blank\" target=\"_blank\" href=\"https://example.com/news\">News</a>"
        "<a id=\"named\" target=\"other\" href=\"mailto:editor@example.com\">Write</a>"
        "<a id=\"ftp\" target=\"_blank\" href=\"ftp://example.com/file.zip\">File</a>"
        "<a id=\"file\" target=\"_blank\" href=\"file:///etc/passwd\">Local</a></body></html>";
    MailHTMLView view(html, [this](const QUrl& url) { handedOn.push_back(url); });
    bool loaded = false;
    QObject::connect(&view, &QWebEngineView::loadFinished, [&](bool) { loaded = true; });
    present(&view, {520, 320});
    ASSERT_TRUE(waitUntil([&] { return loaded; }, 60)) << "the document never loaded";
    picture(&view, "loaded");
    for (const char* id : {"blank", "named", "ftp", "file"})
        clickElement(view, id);
    ASSERT_TRUE(waitUntil([&] { return handedOn.size() >= 2; }));
    settle(500);
    std::vector<QString> opened;
    for (const QUrl& url : handedOn)
        opened.push_back(url.toString());
    EXPECT_EQ(opened, (std::vector<QString>{"https://example.com/news", "mailto:editor@example.com"}));
    EXPECT_EQ(view.url(), view.documentUrl());
}

TEST_F(MailHTMLViewTest, TheSourceSheetShowsAnOriginalsHTMLOnlyAfterMakingItSafe) {
    auto& model = startModel({"--demo"});
    Tracker tracker;
    SourceView sheet(model, model.messages()[0]);
    present(&sheet, sheet.size());
    ASSERT_TRUE(waitUntil([&] { return !sheet.isLoading(); }));
    MailContent original;
    original.text = "Plain text that is not shown";
    original.html = hostileDocument(tracker).toStdString();
    sheet.loaded(original);
    ASSERT_NE(sheet.htmlView(), nullptr);
    bool loaded = false;
    QObject::connect(sheet.htmlView(), &QWebEngineView::loadFinished, [&](bool) { loaded = true; });
    ASSERT_TRUE(waitUntil([&] { return loaded; }, 60));
    settle(1000);
    EXPECT_EQ(tracker.connections, 0);
    QString html = evaluate(*sheet.htmlView(), "document.documentElement.outerHTML").toString();
    EXPECT_FALSE(html.contains("<script")) << "the view got the raw HTML";
    EXPECT_TRUE(html.contains("Content-Security-Policy"));
    picture(&sheet, "");
    clickElement(*sheet.htmlView(), "https");
    EXPECT_EQ(opener->opened, std::vector<std::string>{"https://example.com/page?a=1"});
    // A link that asks for a new window reaches the opener too.
    clickElement(*sheet.htmlView(), "newWindow");
    ASSERT_TRUE(waitUntil([&] { return opener->opened.size() == 2; }));
    EXPECT_EQ(opener->opened.back(), "https://example.com/window");
}

} // namespace
