// The mail HTML view as the second barrier: given a hostile document that
// nothing sanitised, it fetches nothing but data: resources, runs no script,
// never navigates, and hands only clicked http, https and mailto links on.
// The source sheet hands it only HTML within its size and nesting limits, and
// shows the text with a sentence when HTML is refused or its renderer ends.

#include "MemoryBounds.h"
#include "TurnWatch.h"
#include "ViewTestSupport.h"

#include "MailHTMLView.h"
#include "SourceView.h"

#include <QBuffer>
#include <QHostAddress>
#include <QLabel>
#include <QTcpServer>
#include <QWebEngineScript>

#include <csignal>
#include <fstream>
#include <sstream>

using namespace brevant;
using namespace brevant::testing;
using namespace brevant::views;

namespace {

// A listener on 127.0.0.1 that counts every connection made to it.
struct Tracker {
    QTcpServer server;
    // Counted at the TCP level, before any byte is exchanged, so an https request that would fail
    // its handshake against this plain listener still counts.
    int connections = 0;
    Tracker() {
        // Port 0 lets the system pick a free port, so listeners in parallel test runs don't
        // collide. A constructor can't use ASSERT, which returns, so a failed listen is recorded
        // with EXPECT and the test goes on.
        EXPECT_TRUE(server.listen(QHostAddress::LocalHost, 0));
        QObject::connect(&server, &QTcpServer::newConnection, [this] {
            // Several connections may be pending when the signal is handled, so the loop drains
            // the queue until nextPendingConnection() returns null.
            while (QTcpSocket* socket = server.nextPendingConnection()) {
                ++connections;
                socket->abort();
                // The server is the socket's parent and would keep it until the test ends;
                // deleteLater() frees it once control is back in the event loop.
                socket->deleteLater();
            }
        });
    }
    QString address(const char* scheme) const {
        return QString("%1://127.0.0.1:%2").arg(scheme).arg(server.serverPort());
    }
};

// Points the fixture at the given tracker by swapping each TRACKER for its address. A fixture that
// can't be read gives an empty string; the first test notices through its checks of the title and
// the inline image.
QString hostileDocument(const Tracker& tracker) {
    std::ifstream in(std::string(BREVANT_FIXTURES_DIR) + "/MailHTML/hostile.html");
    std::stringstream text;
    text << in.rdbuf();
    QString html = QString::fromStdString(text.str());
    html.replace("TRACKER", tracker.address("http"));
    // The same port serves for https: no TLS answer is needed, because the attempt to connect is
    // what the tracker counts.
    html.replace("</body>", "<img src=\"" + tracker.address("https") + "/secure.gif\"></body>");
    return html;
}

// Runs a script in the application's own world (page scripts stay off).
QVariant evaluate(MailHTMLView& view, const QString& script) {
    // runJavaScript() returns at once and the value comes later from the renderer process, so the
    // wait below keeps events running until the callback has filled both locals. A script that
    // throws leaves an invalid QVariant, which reads as 0 or as an empty list.
    QVariant result;
    bool done = false;
    view.page()->runJavaScript(script, QWebEngineScript::ApplicationWorld, [&](const QVariant& value) {
        result = value;
        done = true;
    });
    EXPECT_TRUE(waitUntil([&] { return done; }, 20));
    return result;
}

// Clicks with a real mouse event, not a scripted one, so the link takes the path a user's click
// takes. The script scrolls the element into view, then returns a point 10 pixels in from its left
// edge at half its height: a box at left 8, top 100, height 28 gives (18, 114).
void clickElement(MailHTMLView& view, const char* id) {
    QVariant box = evaluate(view, QString("(function(){var e=document.getElementById('%1');"
                                          "e.scrollIntoView({block:'center'});var r=e.getBoundingClientRect();"
                                          "return [r.left + 10, r.top + r.height / 2];})()")
                                      .arg(id));
    QVariantList point = box.toList();
    // An id that isn't in the document gives an empty list. ASSERT leaves this helper, not the
    // test that called it, so the later clicks still run.
    ASSERT_EQ(point.size(), 2) << id;
    // QWebEngineView draws and takes input through a child widget, its focus proxy; a click sent
    // to the view itself would not reach the page.
    QWidget* target = view.focusProxy() ? view.focusProxy() : &view;
    QPoint at(static_cast<int>(point[0].toDouble()), static_cast<int>(point[1].toDouble()));
    QTest::mouseClick(target, Qt::LeftButton, {}, at);
    // The click goes to the renderer process and any navigation request comes back later, so
    // events must run before the outcome can be read.
    settle(300);
}

struct MailHTMLViewTest : ViewFixture {
    // Links in the order the view's callback delivered them. The order matters, since the tests
    // compare whole lists. GoogleTest builds a new fixture for each test, so the list starts
    // empty.
    std::vector<QUrl> handedOn;
};

TEST_F(MailHTMLViewTest, AHostileDocumentFetchesNothingRunsNothingAndStaysPut) {
    Tracker tracker;
    MailHTMLView view(hostileDocument(tracker), [this](const QUrl& url) { handedOn.push_back(url); });
    bool loaded = false;
    // Connected before events run again, so the signal can't be missed. The success flag is
    // ignored: what counts here is that loading has ended.
    QObject::connect(&view, &QWebEngineView::loadFinished, [&](bool) { loaded = true; });
    present(&view, {720, 640});
    ASSERT_TRUE(waitUntil([&] { return loaded; }, 60)) << "the document never loaded";
    // The checks that follow prove an absence, so late requests, scripts and redirects first get
    // time to show themselves.
    settle(1500);

    EXPECT_EQ(tracker.connections, 0) << "a request left the view";
    // Shows that the document did ask for resources. Without this, a fixture that requested
    // nothing would also pass the check for zero connections.
    EXPECT_FALSE(view.blockedRequests().empty());
    for (const QUrl& blocked : view.blockedRequests())
        EXPECT_NE(blocked.scheme(), "data");
    // The title is the telltale for scripts: it must still be the document's own after the wait.
    EXPECT_EQ(view.title(), "Hostile") << "a script ran";
    EXPECT_EQ(view.url(), view.documentUrl()) << "the document navigated";
    // The inline image (a data: address) is shown.
    EXPECT_EQ(evaluate(view, "document.getElementById('inline').naturalWidth").toInt(), 24);
    picture(&view, "loaded");

    // The three links that may pass come first and the refused ones after them, so a leak would
    // show up as an extra entry at the end of the list.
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
    // Comparing the whole list checks three things at once: each permitted link arrives once, in
    // click order, with its query intact, and nothing else arrives.
    EXPECT_EQ(opened, (std::vector<QString>{"https://example.com/page?a=1", "http://example.com/plain",
                                            "mailto:someone@example.com"}));
    // Checked again because a click, unlike loading, can start a navigation or submit a form.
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
    // Requests for a new window arrive asynchronously. The test is for at least two, so that an
    // unwanted third doesn't stall the wait; the exact comparison below reports it.
    ASSERT_TRUE(waitUntil([&] { return handedOn.size() >= 2; }));
    // Gives the ftp and file links, clicked last, time to come through if the filter let them.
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
    // The sheet's own load has to end first, or its result could still be pending when the test
    // hands in its content below.
    ASSERT_TRUE(waitUntil([&] { return !sheet.isLoading(); }));
    MailContent original;
    original.text = "Plain text that is not shown";
    original.html = hostileDocument(tracker).toStdString();
    // Calls the sheet's completion step directly, so the test chooses the content and needs no
    // message that carries it.
    sheet.loaded(original);
    // The HTML is made safe on a worker, then shown.
    ASSERT_TRUE(waitUntil([&] { return sheet.htmlView() != nullptr; }));
    bool loaded = false;
    QObject::connect(sheet.htmlView(), &QWebEngineView::loadFinished, [&](bool) { loaded = true; });
    ASSERT_TRUE(waitUntil([&] { return loaded; }, 60));
    settle(1000);
    EXPECT_EQ(tracker.connections, 0);
    // Serialises the document as the view holds it, so the checks see what was really handed over,
    // not what the sheet meant to hand over.
    QString html = evaluate(*sheet.htmlView(), "document.documentElement.outerHTML").toString();
    EXPECT_FALSE(html.contains("<script")) << "the view got the raw HTML";
    EXPECT_TRUE(html.contains("Content-Security-Policy"));
    picture(&sheet, "");
    clickElement(*sheet.htmlView(), "https");
    // Equality with a list of one also rules out a second opening of the same link.
    EXPECT_EQ(opener->opened, std::vector<std::string>{"https://example.com/page?a=1"});
    // A link that asks for a new window reaches the opener too.
    clickElement(*sheet.htmlView(), "newWindow");
    ASSERT_TRUE(waitUntil([&] { return opener->opened.size() == 2; }));
    EXPECT_EQ(opener->opened.back(), "https://example.com/window");
}

TEST_F(MailHTMLViewTest, HTMLTooLargeOrTooDeepIsRefusedAndItsTextShownWithoutHoldingTheWindow) {
    auto& model = startModel({"--demo"});
    const QString refused =
        "This message is too large or too deeply nested to show as it was formatted, so its "
        "text is shown instead.";
    // Each round opens three tags, 3,999 in all, and the HTML parser adds a tbody to every table,
    // which makes four nested elements a level, or 5,332. The text itself is tiny, so this case
    // tests depth and not size.
    std::string tables;
    for (int i = 0; i < 1333; ++i)
        tables += "<table><tr><td>";
    tables += "Deep";
    for (int i = 0; i < 1333; ++i)
        tables += "</td></tr></table>";
    // Six bytes a round, none of them closing anything: 174,763 rounds pass 1 MB, and each
    // division lies inside the one before.
    std::string divs;
    while (divs.size() < 1024 * 1024)
        divs += "<div>x";
    // The tags close in the order they opened, not in reverse, so a parser has to repair the
    // formatting in every round. At 29 bytes each, 180,789 rounds pass 5 MB.
    std::string misnested;
    while (misnested.size() < 5 * 1024 * 1024)
        misnested += "<b><i><u><s>m</b></i></u></s>";
    // The counterpart that must pass. Each table closes before the next division opens, so the
    // divisions nest 40 deep while the tables don't nest in each other. The paragraph left open is
    // normal HTML, ended by its cell.
    std::string ordinary;
    for (int i = 0; i < 40; ++i)
        ordinary += "<div><table><tr><td><p>Row</td></tr></table>";
    for (int i = 0; i < 40; ++i)
        ordinary += "</div>";
    struct Case {
        const char* name;
        std::string html;
        bool shown;
    };
    const Case cases[] = {
        {"nested-tables", tables, false},           // 1,333 levels
        {"unclosed-divisions", divs, false},        // 1 MB
        {"misnested-formatting", misnested, false}, // 5 MB
        {"ordinary", ordinary, true},               // 40 tables in divisions
    };
    TurnWatch turns;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SourceView sheet(model, model.messages()[0]);
        present(&sheet, sheet.size());
        ASSERT_TRUE(waitUntil([&] { return !sheet.isLoading(); }));
        MailContent original;
        original.text = "The plain text of the message.";
        original.html = c.html;
        // Reset only now, so that opening the sheet and loading its first content don't count
        // towards the longest turn.
        turns.reset();
        sheet.loaded(original);
        // Waits for the end of loading and not for a web view, because in the refused cases no
        // view ever comes.
        ASSERT_TRUE(waitUntil([&] { return !sheet.isLoading(); }, 60));
        settle();
        // The limit grows with kSanitizerSlowdown, so builds that run slower under a sanitizer
        // aren't failed for that alone.
        EXPECT_LT(turns.longest(), 1000 * kSanitizerSlowdown) << "the longest turn of the main thread, in ms";
        // findChild() goes by object name and returns null when there is no such label, which is
        // what the shown case expects.
        auto* note = sheet.findChild<QLabel*>("htmlProblem");
        if (c.shown) {
            EXPECT_NE(sheet.htmlView(), nullptr);
            EXPECT_EQ(note, nullptr);
        } else {
            EXPECT_EQ(sheet.htmlView(), nullptr) << "the web view never gets it";
            ASSERT_NE(note, nullptr);
            EXPECT_TRUE(note->isVisible());
            EXPECT_EQ(note->text(), refused);
            auto* body = sheet.findChild<QLabel*>("body");
            ASSERT_NE(body, nullptr);
            EXPECT_TRUE(body->text().contains("The plain text of the message."));
        }
        picture(&sheet, c.name);
    }
}

TEST_F(MailHTMLViewTest, AnHTMLRendererThatEndsLeavesTheTextWithASentence) {
    auto& model = startModel({"--demo"});
    SourceView sheet(model, model.messages()[0]);
    present(&sheet, sheet.size());
    ASSERT_TRUE(waitUntil([&] { return !sheet.isLoading(); }));
    MailContent original;
    original.text = "The text behind the formatting.";
    // Small and flat, so it gets past the limits and a renderer really starts before the test ends
    // it.
    original.html = "<p>Formatted <b>text</b></p>";
    sheet.loaded(original);
    ASSERT_TRUE(waitUntil([&] { return sheet.htmlView() != nullptr; }));
    MailHTMLView* view = sheet.htmlView();
    // The process id is 0 until a renderer exists, and kill() with 0 would signal the test's own
    // process group, so this has to be an ASSERT.
    ASSERT_TRUE(waitUntil([&] { return view->page()->renderProcessPid() > 0; }, 60));
    ::kill(static_cast<pid_t>(view->page()->renderProcessPid()), SIGKILL);
    // News of the renderer's end arrives through the event loop. From here on the test asks the
    // sheet again and leaves the earlier view pointer alone, since the sheet lets go of that view.
    ASSERT_TRUE(waitUntil([&] { return sheet.findChild<QLabel*>("htmlProblem") != nullptr; }, 60));
    settle();
    EXPECT_TRUE(sheet.findChild<QLabel*>("htmlProblem")->isVisible());
    EXPECT_EQ(sheet.htmlView(), nullptr);
    // The wording differs from the refusal for size and nesting, so the two causes can't be mixed
    // up unnoticed.
    EXPECT_EQ(sheet.findChild<QLabel*>("htmlProblem")->text(),
              "This message couldn’t be shown as it was formatted, so its text is shown instead.");
    ASSERT_NE(sheet.findChild<QLabel*>("body"), nullptr);
    EXPECT_TRUE(sheet.findChild<QLabel*>("body")->text().contains("The text behind the formatting."));
    picture(&sheet, "");
}

} // namespace
