#pragma once

// The sheet that shows one indexed message as the mail server holds it. It
// downloads the original when it opens and shows its HTML in the mail HTML
// view, or its text with live links and its inline images; it lists the
// attachments, and offers "Mark as spam" behind a confirmation. Closing it
// stops the download; the root view writes `source` back.

#include "Screen.h"

#include <QDialog>
#include <QImage>
#include <QPointer>

#include <optional>
#include <string_view>
#include <utility>
#include <vector>

class QLabel;
class QScrollArea;
class QStackedWidget;
class QVBoxLayout;

namespace brevant::views {

class QuietButton;
class MailHTMLView;

// The body text with its http, https and mailto links marked (rich text).
QString linkedBody(const std::string& text);

class SourceView final : public QDialog {
    Q_OBJECT

public:
    // What the sheet shows of an original, prepared on a worker: its HTML
    // made safe with the inline images in it (none when the original has no
    // HTML or it was refused), and the inline images decoded at most
    // kImageSide wide.
    struct Body {
        std::optional<QString> html;
        // The HTML was too large or too deeply nested to be shown.
        bool refused = false;
        std::vector<std::pair<QImage, QString>> images;
    };
    // HTML larger than this (made safe, before the inline images) or nested
    // deeper is not handed to the web view: its text is shown instead.
    static constexpr std::size_t kMaxHTMLBytes = 2 * 1024 * 1024;
    static constexpr int kMaxHTMLDepth = 256;
    // Inline images are decoded at most this wide, and none larger than
    // kMaxImagePixels before scaling.
    static constexpr int kImageSide = 1320;
    static constexpr qint64 kMaxImagePixels = 50'000'000;

    // Prepares what the sheet shows of `original`. Any thread.
    static Body prepare(const MailContent& original);

    SourceView(AppModel& model, MailMessage message, QWidget* parent = nullptr);
    ~SourceView() override;

    void sync(Aspects aspects);
    const MailMessage& message() const { return message_; }
    bool isLoading() const { return loading_; }
    const std::optional<MailContent>& original() const { return original_; }
    const std::optional<std::string>& problem() const { return problem_; }
    MailHTMLView* htmlView() const { return html_; }
    QuietButton* spamButton() const { return spam_; }

    // The download ended (called by the download task). An original is
    // prepared on a worker before it shows.
    void loaded(std::optional<MailContent> original);
    void failed(std::string problem);
    // The original was prepared (called by the preparing task).
    void prepared(Body body);

private:
    void showContent();
    // The web view's renderer ended early: the text is shown instead.
    void htmlFailed();
    void startPreparing(MailContent content);

    AppModel& model_;
    MailMessage message_;
    std::optional<MailContent> original_;
    bool loading_ = true;
    std::optional<std::string> problem_;
    std::optional<Body> body_;
    // Why the HTML is not shown, when it was refused or its renderer failed.
    std::optional<QString> htmlProblem_;
    TaskHandle download_;
    TaskHandle prepare_;

    QuietButton* spam_;
    QWidget* loadingRow_;
    QWidget* content_;
    QVBoxLayout* contentLayout_;
    MailHTMLView* html_ = nullptr;
    QWidget* attachments_;
    QVBoxLayout* attachmentRows_;
};

} // namespace brevant::views
