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

class QImage;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QStackedLayout;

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
//
// Nothing from the file is read, decoded or laid out on the main thread: text
// is cut to its first kTextPreviewBytes and broken into short lines, images
// are decoded at the size shown, both on a worker; PDF pages are drawn one at
// a time by the page helper (a child process with memory, CPU and time
// limits). What cannot be shown is said in a sentence. Closing the preview
// stops its work and kills the helper.
class AttachmentPreview final : public QDialog {
    Q_OBJECT

public:
    // The most of a text file shown, in bytes, and the longest line shown
    // (longer lines are broken), in characters.
    static constexpr qint64 kTextPreviewBytes = 256 * 1024;
    static constexpr int kTextLineCharacters = 1000;
    // The largest image decoded (in pixels, before scaling), and the box an
    // image is scaled into while it is decoded.
    static constexpr qint64 kImagePixelLimit = 200'000'000;
    static constexpr int kImageSide = 2000;

    AttachmentPreview(AppModel& model, const MailFile& file, std::filesystem::path copy,
                      QWidget* parent = nullptr);
    ~AttachmentPreview() override;

    const std::filesystem::path& copy() const { return copy_; }
    // The work of this preview; stopped when it closes.
    const TaskHandle& task() const { return task_; }
    // The PDF page shown (from 0) and the number of pages, once known.
    int page() const { return page_; }
    int pageCount() const { return pageCount_; }
    // Shows another page of a PDF (from 0).
    void showPage(int index);

    // The text shown for a text file: at most kTextPreviewBytes of `head`
    // (the file's first bytes) with invalid UTF-8 replaced, every line
    // longer than kTextLineCharacters broken, and a last line saying the rest
    // was left out when the file (`size` bytes) is longer. Any thread.
    static QString previewText(const QByteArray& head, qint64 size);
    // The image at `path` scaled into kImageSide × kImageSide while it is
    // decoded; a null image when it cannot be decoded or is larger than
    // kImagePixelLimit. Any thread.
    static QImage previewImage(const QString& path);

    // Called by the preview's work with its results.
    void textReady(const std::optional<QString>& text);
    void imageReady(const QImage& image);
    void pagesReady(std::optional<int> count);
    void pageReady(int index, const QImage& image);

private:
    void showProblem(const QString& sentence);
    void syncPageBar();

    AppModel& model_;
    std::filesystem::path copy_;
    TaskHandle task_;
    TaskHandle pageTask_;
    int page_ = 0;
    int pageCount_ = 0;
    QStackedLayout* stack_ = nullptr;
    QWidget* content_ = nullptr;
    QLabel* problem_ = nullptr;
    Spinner* spinner_ = nullptr;
    QLabel* pageImage_ = nullptr;
    QLabel* pageLabel_ = nullptr;
    QPushButton* previous_ = nullptr;
    QPushButton* next_ = nullptr;
    QPlainTextEdit* text_ = nullptr;
    QLabel* image_ = nullptr;
};

} // namespace brevant::views
