#pragma once

// The sheet that shows one indexed message as the mail server holds it. It
// downloads the original when it opens and shows its HTML in the mail HTML
// view, or its text with live links and its inline images; it lists the
// attachments, and offers "Mark as spam" behind a confirmation. Closing it
// stops the download; the root view writes `source` back.

#include "Screen.h"

#include <QDialog>
#include <QPointer>

#include <optional>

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
    SourceView(AppModel& model, MailMessage message, QWidget* parent = nullptr);
    ~SourceView() override;

    void sync(Aspects aspects);
    const MailMessage& message() const { return message_; }
    bool isLoading() const { return loading_; }
    const std::optional<MailContent>& original() const { return original_; }
    const std::optional<std::string>& problem() const { return problem_; }
    MailHTMLView* htmlView() const { return html_; }
    QuietButton* spamButton() const { return spam_; }

    // The download ended (called by the download task).
    void loaded(std::optional<MailContent> original);
    void failed(std::string problem);

private:
    void showContent();

    AppModel& model_;
    MailMessage message_;
    std::optional<MailContent> original_;
    bool loading_ = true;
    std::optional<std::string> problem_;
    TaskHandle download_;

    QuietButton* spam_;
    QWidget* loadingRow_;
    QWidget* content_;
    QVBoxLayout* contentLayout_;
    MailHTMLView* html_ = nullptr;
    QWidget* attachments_;
    QVBoxLayout* attachmentRows_;
};

} // namespace brevant::views
