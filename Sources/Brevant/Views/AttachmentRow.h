#pragma once

// One attachment of a message (`AttachmentRow`: a paperclip, its name with an
// optional second line, its size when the file is at hand) with its "View"
// and "Download" controls (`AttachmentButtons`), and the in-app preview View
// opens (`AttachmentPreview`: images, PDF and text; attachments are never
// handed to another program). Without the file at hand the controls fetch
// the original again and pick the file by its number (and name).
//
// The fetch is not tied to the row: a failure or the save panel still takes
// effect when the row is gone (a preview, which needs the row, is then not
// made).

#include "Screen.h"

#include <QDialog>
#include <QPointer>

#include <filesystem>
#include <optional>

class QLabel;
class QPushButton;

namespace brevant::views {

class ElidedLabel;
class Spinner;

class AttachmentButtons final : public QWidget {
    Q_OBJECT

public:
    AttachmentButtons(AppModel& model, MailMessage message, std::int64_t index,
                      std::optional<MailFile> loaded, QWidget* parent = nullptr);

    // An action of these buttons runs.
    bool working() const { return working_; }
    QPushButton* viewButton() const { return view_; }
    QPushButton* downloadButton() const { return download_; }
    // The preview shown now, if any.
    class AttachmentPreview* preview() const;

    // Brings the enabled state up to date (the sample workspace allows neither action).
    void sync();

    // Called by the fetch: the file is at hand (kept for later actions), its
    // preview is to be shown (throws when its copy cannot be written), the
    // action ended.
    void arrived(const MailFile& file);
    void showPreview(const MailFile& file);
    void finished();

private:
    void start(bool preview);

    AppModel& model_;
    MailMessage message_;
    std::int64_t index_;
    std::optional<MailFile> loaded_;
    bool working_ = false;
    QPointer<AttachmentPreview> preview_;
    Spinner* spinner_;
    QPushButton* view_;
    QPushButton* download_;
};

class AttachmentRow final : public QWidget {
    Q_OBJECT

public:
    AttachmentRow(AppModel& model, MailMessage message, std::int64_t index, QString name,
                  std::optional<QString> detail, std::optional<MailFile> loaded, QWidget* parent = nullptr);

    AttachmentButtons* buttons() const { return buttons_; }
    QPushButton* viewButton() const;
    QPushButton* downloadButton() const;
    ElidedLabel* nameLabel() const { return name_; }
    // The size line, shown only with the file at hand.
    QLabel* sizeLabel() const { return size_; }

    // The size of a file as the file byte count in the user's locale.
    static QString byteCount(std::size_t bytes);

private:
    ElidedLabel* name_;
    QLabel* size_;
    AttachmentButtons* buttons_;
};

// The preview of one file from its private copy: an image, a PDF, text, or
// for any other kind its name and size. Closing it removes the copy's folder.
class AttachmentPreview final : public QDialog {
    Q_OBJECT

public:
    AttachmentPreview(AppModel& model, const MailFile& file, std::filesystem::path copy,
                      QWidget* parent = nullptr);
    ~AttachmentPreview() override;

    const std::filesystem::path& copy() const { return copy_; }

private:
    AppModel& model_;
    std::filesystem::path copy_;
};

} // namespace brevant::views
