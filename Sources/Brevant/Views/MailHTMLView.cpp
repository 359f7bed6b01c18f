/*
 * Serves one HTML message from memory and turns down what else the page asks for, apart from data:
 * resources. The constructor makes one random document address and gives it to the scheme handler,
 * the request interceptor and the page; all three compare against it, so they must hold the same
 * URL or the message does not load. Blocked requests collect in a vector shared by the view and
 * the interceptor, cancelled navigations in the page. The profile must be fully set up before the
 * page is created and loaded.
 */
#include "MailHTMLView.h"

#include <QBuffer>
#include <QUuid>
#include <QWebEngineNewWindowRequest>
#include <QWebEngineProfile>
#include <QWebEngineSettings>
#include <QWebEngineUrlRequestInterceptor>
#include <QWebEngineUrlRequestJob>
#include <QWebEngineUrlScheme>
#include <QWebEngineUrlSchemeHandler>

namespace brevant::views {

namespace {

// Serves the one document of a view from memory.
class DocumentHandler final : public QWebEngineUrlSchemeHandler {
public:
    DocumentHandler(QUrl url, QByteArray html, QObject* parent)
        : QWebEngineUrlSchemeHandler(parent), url_(std::move(url)), html_(std::move(html)) {}

    void requestStarted(QWebEngineUrlRequestJob* job) override {
        // The whole URL has to match, so a link to another host or path under the same scheme is
        // denied too, not answered with this message.
        if (job->requestUrl() != url_ || job->requestMethod() != "GET") {
            job->fail(QWebEngineUrlRequestJob::RequestDenied);
            return;
        }
        // reply() does not take ownership of the device. As a child of the job the buffer lives as
        // long as the engine may read from it and goes with the job.
        auto* body = new QBuffer(job);
        body->setData(html_);
        body->open(QIODevice::ReadOnly);
        // The charset must agree with the toUtf8() in the view's constructor; it is stated here so
        // that no charset has to be guessed.
        job->reply("text/html;charset=utf-8", body);
    }

private:
    QUrl url_;
    QByteArray html_;
};

// Lets through only data: resources and the document itself.
class DataOnly final : public QWebEngineUrlRequestInterceptor {
public:
    DataOnly(QUrl document, std::shared_ptr<std::vector<QUrl>> blocked, QObject* parent)
        : QWebEngineUrlRequestInterceptor(parent), blocked_(std::move(blocked)), document_(std::move(document)) {}

    void interceptRequest(QWebEngineUrlRequestInfo& info) override {
        QUrl url = info.requestUrl();
        if (url.scheme().compare("data", Qt::CaseInsensitive) == 0) return;
        // The document passes as the main frame only. A frame inside the message that points at
        // the document's own address is blocked and recorded like a remote image.
        if (url == document_ && info.resourceType() == QWebEngineUrlRequestInfo::ResourceTypeMainFrame) return;
        info.block(true);
        blocked_->push_back(url);
    }

private:
    // Shared because the view's member is destroyed before the profile and this interceptor, which
    // go later as child objects; the vector has to last for both.
    std::shared_ptr<std::vector<QUrl>> blocked_;
    QUrl document_;
};

} // namespace

class MailPage final : public QWebEnginePage {
public:
    MailPage(QWebEngineProfile* profile, QUrl document, std::function<void(const QUrl&)> openLink,
             QObject* parent)
        : QWebEnginePage(profile, parent), document_(std::move(document)), openLink_(std::move(openLink)) {
        // A link that asks for a window of its own (target="_blank", a
        // middle click) gets none: it is handed on like any other link.
        QObject::connect(this, &QWebEnginePage::newWindowRequested, this,
                         [this](QWebEngineNewWindowRequest& request) {
                             QUrl url = request.requestedUrl();
                             // A window request made without a user action is recorded but not
                             // handed on, so a message cannot open the browser by itself.
                             if (request.isUserInitiated()) handOn(url);
                             refused.push_back(url);
                         });
    }

    // Holds each address the page did not go to, including links that were handed on: a clicked
    // https link reaches openLink_ and is listed here as well.
    std::vector<QUrl> refused;
    QUrl document() const { return document_; }

protected:
    bool acceptNavigationRequest(const QUrl& url, NavigationType type, bool isMainFrame) override {
        // The one load the view starts itself.
        if (!loaded_ && isMainFrame && url == document_ && type != NavigationTypeLinkClicked &&
            type != NavigationTypeFormSubmitted) {
            loaded_ = true;
            return true;
        }
        if (type == NavigationTypeLinkClicked) handOn(url);
        refused.push_back(url);
        return false;
    }

    // Nothing opens a window: there is nothing to open it in (a link that
    // asks for one was handed on above).
    QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }

private:
    // Only web and mail addresses leave the view.
    void handOn(const QUrl& url) const {
        // An empty std::function would throw when called. Other schemes, such as file:, end here
        // without a callback, and the callers still record them in refused.
        if (!url.isValid() || !openLink_) return;
        QString scheme = url.scheme().toLower();
        if (scheme == "http" || scheme == "https" || scheme == "mailto") openLink_(url);
    }

    QUrl document_;
    std::function<void(const QUrl&)> openLink_;
    bool loaded_ = false;
};

void MailHTMLView::registerScheme() {
    QWebEngineUrlScheme scheme(kScheme);
    scheme.setSyntax(QWebEngineUrlScheme::Syntax::Host);
    // LocalScheme makes the message count as local content, so the two LocalContent settings
    // switched off in the constructor apply to it. NoAccessAllowed keeps it from sharing an origin
    // with other documents.
    scheme.setFlags(QWebEngineUrlScheme::SecureScheme | QWebEngineUrlScheme::LocalScheme |
                    QWebEngineUrlScheme::NoAccessAllowed);
    QWebEngineUrlScheme::registerScheme(scheme);
}

MailHTMLView::MailHTMLView(const QString& html, std::function<void(const QUrl&)> openLink, QWidget* parent)
    : QWebEngineView(parent) {
    // An off-the-record profile of its own: cookies, caches and storage live
    // in memory and end with the view.
    profile_ = new QWebEngineProfile(this);
    profile_->setHttpCacheType(QWebEngineProfile::MemoryHttpCache);
    profile_->setPersistentCookiesPolicy(QWebEngineProfile::NoPersistentCookies);
    profile_->setSpellCheckEnabled(false);
    // The UUID serves as the host name, so each view gets its own address and a message cannot
    // know it in advance. Braces are not allowed in a host, hence WithoutBraces.
    QUrl document(QString("%1://%2/message.html").arg(kScheme, QUuid::createUuid().toString(QUuid::WithoutBraces)));
    profile_->installUrlSchemeHandler(kScheme, new DocumentHandler(document, html.toUtf8(), profile_));
    profile_->setUrlRequestInterceptor(new DataOnly(document, blocked_, profile_));

    // Set on the profile rather than the page, so they are already the defaults when MailPage is
    // created below.
    QWebEngineSettings* settings = profile_->settings();
    settings->setAttribute(QWebEngineSettings::JavascriptEnabled, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanOpenWindows, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanAccessClipboard, false);
    settings->setAttribute(QWebEngineSettings::JavascriptCanPaste, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessRemoteUrls, false);
    settings->setAttribute(QWebEngineSettings::LocalContentCanAccessFileUrls, false);
    settings->setAttribute(QWebEngineSettings::LocalStorageEnabled, false);
    settings->setAttribute(QWebEngineSettings::PluginsEnabled, false);
    settings->setAttribute(QWebEngineSettings::PdfViewerEnabled, false);
    settings->setAttribute(QWebEngineSettings::AllowRunningInsecureContent, false);
    settings->setAttribute(QWebEngineSettings::AllowGeolocationOnInsecureOrigins, false);
    settings->setAttribute(QWebEngineSettings::ScreenCaptureEnabled, false);
    settings->setAttribute(QWebEngineSettings::WebGLEnabled, false);
    settings->setAttribute(QWebEngineSettings::NavigateOnDropEnabled, false);
    settings->setAttribute(QWebEngineSettings::DnsPrefetchEnabled, false);
    settings->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);

    page_ = new MailPage(profile_, document, std::move(openLink), this);
    setPage(page_);
    setContextMenuPolicy(Qt::NoContextMenu);
    page_->load(document);
}

MailHTMLView::~MailHTMLView() {
    // The page goes before the profile it lives in.
    setPage(nullptr);
    // Left to the QObject base, the children would be deleted in the order they were created,
    // which puts the profile ahead of the page that uses it.
    delete page_;
}

// The reference follows the live list, which can still grow while the message loads, and must not
// be kept beyond the view.
const std::vector<QUrl>& MailHTMLView::blockedRequests() const {
    return *blocked_;
}

const std::vector<QUrl>& MailHTMLView::refusedNavigations() const {
    return page_->refused;
}

QUrl MailHTMLView::documentUrl() const {
    return page_->document();
}

} // namespace brevant::views
