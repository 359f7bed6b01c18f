#pragma once

// One attachment of a message with its View and Download controls, and the
// in-app preview View opens (images, PDF and text; attachments are never
// handed to another program). Without a downloaded file the controls fetch
// the original again and pick the file by its number (and name).

#include "Screen.h"

#include <QDialog>

#include <optional>

class QPushButton;

namespace brevant::views {

class AttachmentRow final : public QWidget {
    Q_OBJECT

public:
    AttachmentRow(AppModel& model, MailMessage message, std::int64_t index, QString name,
                  std::optional<QString> detail, std::optional<MailFile> loaded, QWidget* parent = nullptr);
    ~AttachmentRow() override;

    QPushButton* viewButton() const { return view_; }
    QPushButton* downloadButton() const { return download_; }

    // The file arrived for an action (called by the fetch).
    void fetched(MailFile file, bool preview);
    void fetchFailed(std::string problem);

private:
    void act(bool preview);
    void showPreview(const MailFile& file);

    AppModel& model_;
    MailMessage message_;
    std::int64_t index_;
    QString name_;
    std::optional<MailFile> loaded_;
    TaskHandle fetch_;
    QPushButton* view_;
    QPushButton* download_;
};

// The preview of one file: an image, a PDF or text, in a window of its own.
// Closing it removes the private copy it was made from.
class AttachmentPreview final : public QDialog {
    Q_OBJECT

public:
    AttachmentPreview(AppModel& model, const MailFile& file, const MailMessage& message, QWidget* parent = nullptr);
    ~AttachmentPreview() override;

private:
    AppModel& model_;
    std::filesystem::path copy_;
};

} // namespace brevant::views
