#pragma once

// The HTML of one e-mail in a locked-down web view. It is given the
// original's HTML already made safe (MIMEParser::safeHTML, then
// MIMEParser::inlineImages) and is the second barrier: an off-the-record
// profile (nothing outlives the view), no page scripts, no windows opened by
// scripts, no navigation away from the document (clicked http, https and
// mailto links go to the user's default applications), and no request
// leaves the view except `data:` resources: remote images, styles and fonts
// are never fetched, so a message cannot tell its sender when and where it
// was read.
//
// The document is served from memory under its own scheme, which the
// process registers once before the application object exists
// (`registerScheme`).

#include <QByteArray>
#include <QString>
#include <QUrl>
#include <QWebEnginePage>
#include <QWebEngineView>

#include <functional>
#include <memory>
#include <vector>

class QWebEngineProfile;

namespace brevant::views {

class MailPage;

class MailHTMLView final : public QWebEngineView {
    Q_OBJECT

public:
    // The scheme the document is served under.
    static constexpr const char* kScheme = "brevant-mail";
    // Registers the scheme; call once before the QApplication is made.
    static void registerScheme();

    // `openLink` receives every clicked http, https or mailto address.
    MailHTMLView(const QString& html, std::function<void(const QUrl&)> openLink, QWidget* parent = nullptr);
    ~MailHTMLView() override;

    // What the view refused, for the record (and the tests): requests that
    // were blocked and navigations that were cancelled.
    const std::vector<QUrl>& blockedRequests() const;
    const std::vector<QUrl>& refusedNavigations() const;
    // The document's own address.
    QUrl documentUrl() const;

private:
    std::shared_ptr<std::vector<QUrl>> blocked_ = std::make_shared<std::vector<QUrl>>();
    QWebEngineProfile* profile_;
    MailPage* page_;
};

} // namespace brevant::views
