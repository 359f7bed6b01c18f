/*
 * Shows one attachment of a message as a row with its name, size and two buttons, and previews it
 * in a dialog. A click spawns a task on the model that gets the file, at hand or fetched, and then
 * opens the preview or passes the file to the model to save. The preview picks one content widget
 * by the kind of file, loads it on a worker and swaps it in for a waiting page when the result
 * arrives. Tasks hold widgets through guarded pointers, because a row or dialog may go while they
 * run.
 */
#include "AttachmentRow.h"

#include "AttachmentFiles.h"
#include "Components/Buttons.h"
#include "Components/Fonts.h"
#include "Components/Palette.h"
#include "Components/Surfaces.h"

#include <QFile>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>
#include <QStackedLayout>
#include <QVBoxLayout>

#include "PDFPages.h"
#include "ProcessRunner.h"

#include <algorithm>
#include <cstring>

namespace brevant::views {

namespace {

// One action of a row's buttons: the file (at hand, or from a fresh original),
// then the preview or the save panel. It is not stopped when the row goes.
QCoro::Task<void> withFile(AppModel* model, QPointer<AttachmentButtons> buttons, MailMessage message,
                           std::int64_t index, std::optional<MailFile> loaded, bool preview,
                           TaskHandle task) {
    try {
        MailFile file;
        if (loaded) {
            file = std::move(*loaded);
        } else {
            file = co_await model->attachment(index, message, task);
            // Handing the file back lets the next click on this row use it instead of fetching it
            // again.
            if (buttons) buttons->arrived(file);
        }
        // A preview needs the buttons, which open it and keep track of it, so it is dropped when
        // they are gone. Saving needs only the model and goes ahead without them.
        if (preview) {
            if (buttons) buttons->showPreview(file);
        } else {
            model->save(file, message);
        }
    } catch (const Cancelled&) {
        // Only when the app ends.
    } catch (const std::exception& failure) {
        model->setError(failure.what());
    }
    // Reached after a failure or a cancellation too, since both are caught above; otherwise the
    // buttons would stay disabled with the spinner showing.
    if (buttons) buttons->finished();
}

QPushButton* actionButton(const QString& text, QWidget* parent) {
    // A borderless text button in the accent colour.
    auto* button = new QPushButton(text, parent);
    button->setAccessibleName(text);
    button->setFlat(true);
    button->setCursor(Qt::PointingHandCursor);
    button->setFont(Fonts::ui(11, QFont::Medium));
    button->setStyleSheet(
        QString("QPushButton { border: none; padding: 0; color: %1; background: transparent; }"
                "QPushButton:disabled { color: %2; }")
            .arg(Palette::accent().name(QColor::HexArgb),
                 Palette::at(Palette::accent(), 0.4).name(QColor::HexArgb)));
    return button;
}

} // namespace

// ---- The buttons ----

AttachmentButtons::AttachmentButtons(AppModel& model, MailMessage message, std::int64_t index,
                                     std::optional<MailFile> loaded, QWidget* parent)
    : QWidget(parent), model_(model), message_(std::move(message)), index_(index),
      loaded_(std::move(loaded)) {
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(12);
    spinner_ = new Spinner(12, this);
    spinner_->setVisible(false);
    row->addWidget(spinner_);
    view_ = actionButton("View", this);
    download_ = actionButton("Download", this);
    row->addWidget(view_);
    row->addWidget(download_);
    QObject::connect(view_, &QPushButton::clicked, this, [this] { start(true); });
    QObject::connect(download_, &QPushButton::clicked, this, [this] { start(false); });
    // The demo state is asked again whenever the messages change, since it decides whether the
    // buttons can be used.
    QObject::connect(&model_, &AppModel::changed, this, [this](Aspects aspects) {
        if (aspects & Aspect::messages) sync();
    });
    sync();
}

AttachmentPreview* AttachmentButtons::preview() const {
    return preview_.data();
}

void AttachmentButtons::sync() {
    // Disabling the whole widget covers both buttons, so View and Download cannot run side by side
    // for one row.
    setEnabled(!working_ && !model_.isDemo());
    spinner_->setVisible(working_);
}

void AttachmentButtons::start(bool preview) {
    if (working_ || model_.isDemo()) return;
    working_ = true;
    sync();
    // The task may outlive this widget, so it gets a guarded pointer to it and its own copies of
    // the message, the index and the file. It takes a fresh ModelTask that the widget does not
    // keep, so destroying the row cancels nothing.
    QPointer<AttachmentButtons> self(this);
    model_.spawn(ModelTask::make(), [model = &model_, self, message = message_, index = index_,
                                     loaded = loaded_, preview](TaskHandle task) {
        return withFile(model, self, message, index, loaded, preview, std::move(task));
    });
}

void AttachmentButtons::arrived(const MailFile& file) {
    loaded_ = file;
}

// Called by the running task once the file is there. The model supplies the path of the copy that
// the dialog reads; the dialog gives that path back to the model when it is destroyed.
void AttachmentButtons::showPreview(const MailFile& file) {
    std::filesystem::path copy = model_.previewURL(file, message_);
    // Another preview of this row gives way (its copy goes with it).
    if (preview_) preview_->close();
    // The window is the parent, not this row, so the preview stays open when the row is removed.
    preview_ = new AttachmentPreview(model_, file, copy, window());
    preview_->open();
}

void AttachmentButtons::finished() {
    working_ = false;
    sync();
}

// ---- The row ----

AttachmentRow::AttachmentRow(AppModel& model, MailMessage message, std::int64_t index, QString name,
                             std::optional<QString> detail, std::optional<MailFile> loaded, QWidget* parent)
    : QWidget(parent) {
    setAccessibleName(name);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    row->addWidget(new SymbolView(Symbol{"paperclip"}, 11, Palette::muted(), this));
    auto* lines = new QVBoxLayout();
    lines->setSpacing(2);
    // Eliding in the middle keeps the end of a long name, and with it the file extension, in
    // sight; the tooltip has the full name.
    name_ = new ElidedLabel(name, Fonts::ui(12), Palette::ink(), Qt::ElideMiddle, this);
    // With the Ignored policy the label's width hint does not count, so a long name shortens
    // instead of pushing the buttons out of the row.
    name_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    name_->setToolTip(name);
    lines->addWidget(name_);
    if (detail) {
        auto* second = new ElidedLabel(*detail, Fonts::ui(10), Palette::muted(), Qt::ElideRight, this);
        second->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
        second->setObjectName("attachmentDetail");
        lines->addWidget(second);
    }
    row->addLayout(lines, 1);
    row->addSpacing(12);
    size_ = makeLabel({}, Fonts::ui(10), Palette::muted(), this);
    // The size is taken from the bytes themselves, so the label stays hidden while they have not
    // been fetched.
    size_->setVisible(loaded.has_value());
    if (loaded) {
        size_->setText(byteCount(loaded->data.size()));
        size_->setAccessibleName(size_->text());
    }
    row->addWidget(size_);
    // The file is moved away here, so the size label has to be filled before this.
    buttons_ = new AttachmentButtons(model, std::move(message), index, std::move(loaded), this);
    row->addWidget(buttons_);
}

QPushButton* AttachmentRow::viewButton() const {
    return buttons_->viewButton();
}

QPushButton* AttachmentRow::downloadButton() const {
    return buttons_->downloadButton();
}

QString AttachmentRow::byteCount(std::size_t bytes) {
    // SI units count in thousands: 1,500,000 bytes read as 1.5 MB in an English locale, not as 1.4
    // MiB.
    return QLocale().formattedDataSize(static_cast<qint64>(bytes), 1, QLocale::DataSizeSIFormat);
}

// ---- The preview ----

namespace {

const char* const kPDFProblem = "This PDF couldn’t be shown. It may be damaged, or too large or complex to "
                                "preview; you can still download it.";
const char* const kImageProblem = "This image couldn’t be shown. It may be damaged, too large, or of a kind "
                                  "Brevant can’t show; you can still download it.";
const char* const kTextProblem = "This file couldn’t be read for the preview; you can still download it.";

// The first bytes of a text file, read on a worker.
QCoro::Task<void> loadText(QPointer<AttachmentPreview> preview, QString path, qint64 size, TaskHandle task) {
    try {
        auto read = [path, size](std::stop_token) -> std::optional<QString> {
            // This lambda runs on the worker, so it captures only values and touches no widget. No
            // more than kTextPreviewBytes are read, however large the file is; the full size
            // travels along so that previewText can tell whether something was left out.
            QFile source(path);
            // No value means the file could not be opened and leads to the problem sentence; an
            // empty file gives an empty text and is shown as such.
            if (!source.open(QIODevice::ReadOnly)) return std::nullopt;
            return AttachmentPreview::previewText(source.read(AttachmentPreview::kTextPreviewBytes), size);
        };
        std::optional<QString> text = co_await onWorker(task, read);
        // Closing the dialog cancels the task and later destroys the dialog, so both are checked
        // before the result is handed over.
        if (preview && !task->isCancelled()) preview->textReady(text);
    } catch (const Cancelled&) {
    }
}

QCoro::Task<void> loadImage(QPointer<AttachmentPreview> preview, QString path, TaskHandle task) {
    try {
        // Decoding and scaling run on the worker, so a large picture does not hold up the window.
        // A null image stands for every failure and becomes the problem sentence in imageReady.
        auto decode = [path](std::stop_token) { return AttachmentPreview::previewImage(path); };
        QImage image = co_await onWorker(task, decode);
        if (preview && !task->isCancelled()) preview->imageReady(image);
    } catch (const Cancelled&) {
    }
}

QImage pageImage(const PDFPages::PageImage& page) {
    QImage image(page.width, page.height, QImage::Format_ARGB32);
    // An image is null when a side is not positive or its memory cannot be had; copying rows into
    // it would write through a null pointer.
    if (image.isNull()) return {};
    // The pixels are packed rows of 4 bytes each, so at a width of 800 row 2 starts at byte 6,400.
    // The buffer has to hold width × height × 4 bytes.
    for (int y = 0; y < page.height; ++y)
        std::memcpy(image.scanLine(y), page.pixels.data() + std::size_t(y) * std::size_t(page.width) * 4,
                    std::size_t(page.width) * 4);
    return image;
}

QCoro::Task<void> countPages(QPointer<AttachmentPreview> preview, std::string path, TaskHandle task) {
    try {
        auto count = [path](std::stop_token stop) {
            // The stop token goes on to the helper process's run, so that cancelling the task can
            // end a count under way.
            return PDFPages::pageCount(ProcessRunner::shared(), path, stop);
        };
        std::optional<int> pages = co_await onWorker(task, count);
        if (preview && !task->isCancelled()) preview->pagesReady(pages);
    } catch (const Cancelled&) {
    }
}

QCoro::Task<void> drawPage(QPointer<AttachmentPreview> preview, std::string path, int index, int width,
                           TaskHandle task) {
    try {
        auto draw = [path, index, width](std::stop_token stop) -> QImage {
            auto page = PDFPages::page(ProcessRunner::shared(), path, index, width, stop);
            // A page that could not be drawn and one whose image could not be made both become a
            // null image, which pageReady treats as a problem.
            return page ? pageImage(*page) : QImage();
        };
        QImage image = co_await onWorker(task, draw);
        // The index goes back with the image, so that pageReady can tell whether this page is
        // still the wanted one.
        if (preview && !task->isCancelled()) preview->pageReady(index, image);
    } catch (const Cancelled&) {
    }
}

} // namespace

// Turns the head of a text file into what the preview shows: an incomplete last character is
// removed, very long lines are broken up, and a closing sentence says how much is shown when
// `size`, the length of the whole file, is larger than the head.
QString AttachmentPreview::previewText(const QByteArray& head, qint64 size) {
    const QByteArray shown = head.left(kTextPreviewBytes);
    // Whole characters only: a sequence cut at the end is left out.
    qsizetype end = shown.size();
    if (shown.size() < size) {
        qsizetype lead = end;
        // Steps back over continuation bytes (10xxxxxx) to the byte that leads them. A head ending
        // in "a" E2 82 passes 82, finds the lead byte E2 and ends after the "a"; a head ending in
        // ASCII stays as it is. The limit of four keeps a run of stray continuation bytes from
        // being walked to its start.
        while (lead > 0 && end - lead < 4 && (static_cast<unsigned char>(shown[lead - 1]) & 0xC0) == 0x80)
            --lead;
        if (lead > 0 && static_cast<unsigned char>(shown[lead - 1]) >= 0xC0) end = lead - 1;
    }
    const QString decoded = QString::fromUtf8(shown.constData(), end);
    QString out;
    // Room for the decoded text, one added break per full line and the closing sentence.
    out.reserve(decoded.size() + decoded.size() / kTextLineCharacters + 200);
    int run = 0;
    for (qsizetype i = 0; i < decoded.size(); ++i) {
        const QChar c = decoded[i];
        if (c == u'\n') {
            // The file's own line breaks start the count again. With a limit of 4, "abcdefghij"
            // becomes "abcd", "efgh" and "ij". A low surrogate never starts a line, as that would
            // split its character in two; such a line runs one unit over.
            run = 0;
        } else if (run >= kTextLineCharacters && !c.isLowSurrogate()) {
            out += u'\n';
            run = 0;
        }
        if (c != u'\n') ++run;
        out += c;
    }
    if (shown.size() < size) {
        // Together with the break that opens the sentence, this leaves an empty line between the
        // text and the notice.
        if (!out.endsWith(u'\n')) out += u'\n';
        out += QString("\n… Only the first %1 of this %2 file are shown. Download it to see the rest.")
                   .arg(AttachmentRow::byteCount(static_cast<std::size_t>(shown.size())),
                        AttachmentRow::byteCount(static_cast<std::size_t>(size)));
    }
    return out;
}

// Decodes an image for display within kImageSide on both sides, or returns a null image when it is
// refused or cannot be read. It uses no widget, so loadImage can run it on a worker.
QImage AttachmentPreview::previewImage(const QString& path) {
    QImageReader reader(path);
    // Applies the orientation stored in the file, so that photos taken sideways stand upright.
    reader.setAutoTransform(true);
    const QSize size = reader.size();
    // The size is checked before any pixels are decoded, so a small file that declares a huge
    // picture is refused without the memory for it. An image whose size the reader cannot tell is
    // refused as well. The product needs 64 bits: 50,000 × 50,000 is 2,500,000,000, more than an
    // int holds.
    if (!size.isValid() || size.isEmpty() || qint64(size.width()) * size.height() > kImagePixelLimit)
        return {};
    // Asks the reader for the smaller size right away. With a limit of 1,000, 4000 × 2000 becomes
    // 1000 × 500. The bound is a square, so it also holds after the image is turned.
    if (size.width() > kImageSide || size.height() > kImageSide)
        reader.setScaledSize(size.scaled(kImageSide, kImageSide, Qt::KeepAspectRatio));
    QImage image = reader.read();
    if (image.isNull()) return {};
    // A reader that cannot scale while decoding leaves it to this.
    if (image.width() > kImageSide || image.height() > kImageSide)
        image = image.scaled(kImageSide, kImageSide, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image;
}

// Builds the waiting page and one content widget for the kind of file, then spawns the loader that
// calls back with the result. Only the members of the chosen kind are set, so each ...Ready method
// may be called only by the loader of its own kind. The dialog reads the copy, not `file`, which
// is not kept after the constructor.
AttachmentPreview::AttachmentPreview(AppModel& model, const MailFile& file, std::filesystem::path copy,
                                     QWidget* parent)
    : QDialog(parent), model_(model), copy_(std::move(copy)), task_(ModelTask::make()) {
    // Closing destroys the dialog, and the destructor gives up the copy. Whoever keeps a pointer
    // to the dialog has to guard it.
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::NonModal);
    setObjectName("attachmentPreview");
    // The name as it is safe to show on one line (no controls, no reordering).
    const QString name = QString::fromStdString(file.safeName());
    setWindowTitle(name);
    setAccessibleName(name);
    resize(760, 620);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* stackHolder = new QWidget(this);
    stack_ = new QStackedLayout(stackHolder);
    column->addWidget(stackHolder, 1);

    // The waiting state, and the sentence for what cannot be shown.
    auto* waiting = new QWidget(stackHolder);
    auto* waitingColumn = new QVBoxLayout(waiting);
    waitingColumn->setAlignment(Qt::AlignCenter);
    spinner_ = new Spinner(16, waiting);
    waitingColumn->addWidget(spinner_, 0, Qt::AlignHCenter);
    problem_ = makeLabel({}, Fonts::ui(13), Palette::muted(), waiting);
    problem_->setObjectName("previewProblem");
    problem_->setWordWrap(true);
    problem_->setAlignment(Qt::AlignCenter);
    problem_->setMaximumWidth(480);
    problem_->setVisible(false);
    waitingColumn->addWidget(problem_, 0, Qt::AlignHCenter);
    // Added first, so it is index 0 and the page shown until a loader reports; showProblem relies
    // on that index.
    stack_->addWidget(waiting);

    QString path = QString::fromStdString(copy_.string());
    QPointer<AttachmentPreview> self(this);
    switch (AppModel::previewKind(file)) {
    case attachments::PreviewKind::image: {
        auto* scroller = new QScrollArea(stackHolder);
        image_ = new QLabel(scroller);
        image_->setObjectName("previewImage");
        image_->setAlignment(Qt::AlignCenter);
        scroller->setWidget(image_);
        // The label fills the scroll area, so a small image sits in the middle and a large one can
        // be scrolled.
        scroller->setWidgetResizable(true);
        content_ = scroller;
        model_.spawn(task_, [self, path](TaskHandle task) { return loadImage(self, path, std::move(task)); });
        break;
    }
    case attachments::PreviewKind::pdf: {
        auto* pages = new QWidget(stackHolder);
        auto* pagesColumn = new QVBoxLayout(pages);
        pagesColumn->setContentsMargins(0, 0, 0, 0);
        pagesColumn->setSpacing(0);
        auto* scroller = new QScrollArea(pages);
        pageImage_ = new QLabel(scroller);
        pageImage_->setObjectName("previewPDF");
        pageImage_->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
        scroller->setWidget(pageImage_);
        scroller->setWidgetResizable(true);
        pagesColumn->addWidget(scroller, 1);
        auto* bar = new QHBoxLayout();
        bar->setContentsMargins(16, 8, 16, 8);
        previous_ = actionButton("Previous page", pages);
        next_ = actionButton("Next page", pages);
        pageLabel_ = makeLabel({}, Fonts::ui(11), Palette::muted(), pages);
        pageLabel_->setObjectName("previewPageNumber");
        bar->addWidget(previous_);
        bar->addStretch(1);
        bar->addWidget(pageLabel_);
        bar->addStretch(1);
        bar->addWidget(next_);
        pagesColumn->addLayout(bar);
        // showPage refuses an index outside the document, so neither button checks it here.
        QObject::connect(previous_, &QPushButton::clicked, this, [this] { showPage(page_ - 1); });
        QObject::connect(next_, &QPushButton::clicked, this, [this] { showPage(page_ + 1); });
        content_ = pages;
        std::string source = copy_.string();
        // Only the page count is asked for first; pagesReady then has page 0 drawn.
        model_.spawn(task_,
                     [self, source](TaskHandle task) { return countPages(self, source, std::move(task)); });
        break;
    }
    case attachments::PreviewKind::text: {
        text_ = new QPlainTextEdit(stackHolder);
        text_->setObjectName("previewText");
        text_->setReadOnly(true);
        text_->setFont(Fonts::mono(12));
        content_ = text_;
        // The length of the whole file, while loadText reads only its head; the difference decides
        // whether the notice is added.
        const qint64 size = static_cast<qint64>(file.data.size());
        model_.spawn(task_, [self, path, size](TaskHandle task) {
            return loadText(self, path, size, std::move(task));
        });
        break;
    }
    case attachments::PreviewKind::none: {
        // Any other kind: what it is, as a file.
        auto* about = new QWidget(stackHolder);
        auto* lines = new QVBoxLayout(about);
        lines->setAlignment(Qt::AlignCenter);
        lines->setSpacing(10);
        lines->addWidget(new SymbolView(Symbol{"paperclip"}, 48, Palette::muted(), about), 0,
                         Qt::AlignHCenter);
        lines->addWidget(makeLabel(name, Fonts::ui(15, QFont::Medium), Palette::ink(), about), 0,
                         Qt::AlignHCenter);
        lines->addWidget(
            makeLabel(AttachmentRow::byteCount(file.data.size()), Fonts::ui(12), Palette::muted(), about), 0,
            Qt::AlignHCenter);
        content_ = about;
        break;
    }
    }
    stack_->addWidget(content_);
    // Nothing is loaded for this kind, so no callback would ever replace the waiting page.
    if (AppModel::previewKind(file) == attachments::PreviewKind::none) stack_->setCurrentWidget(content_);
    // Closing stops the work at once; the helper of a PDF is killed.
    QObject::connect(this, &QDialog::finished, this, [task = task_] { task->cancel(); });
}

// Goes back to the waiting page with a sentence in place of the spinner. For a PDF this hides the
// page bar too, since the bar is part of the content widget.
void AttachmentPreview::showProblem(const QString& sentence) {
    spinner_->setVisible(false);
    problem_->setText(sentence);
    problem_->setAccessibleName(sentence);
    problem_->setVisible(true);
    stack_->setCurrentIndex(0);
}

void AttachmentPreview::textReady(const std::optional<QString>& text) {
    if (!text) return showProblem(kTextProblem);
    text_->setPlainText(*text);
    stack_->setCurrentWidget(content_);
}

void AttachmentPreview::imageReady(const QImage& image) {
    if (image.isNull()) return showProblem(kImageProblem);
    image_->setPixmap(QPixmap::fromImage(image));
    stack_->setCurrentWidget(content_);
}

void AttachmentPreview::pagesReady(std::optional<int> count) {
    if (!count) return showProblem(kPDFProblem);
    pageCount_ = *count;
    showPage(0);
}

// Makes `index` the current page and has it drawn; pageReady puts the picture in place. The page
// bar moves on at once, while the old page stays in view until the new one arrives.
void AttachmentPreview::showPage(int index) {
    if (pageCount_ <= 0 || index < 0 || index >= pageCount_) return;
    page_ = index;
    // Only the latest page is wanted, so quick clicks do not leave a line of drawings behind. The
    // new task is a child of the preview's own, which closing cancels.
    if (pageTask_) pageTask_->cancel();
    pageTask_ = task_->child();
    syncPageBar();
    // As wide as the window shows it, in device pixels.
    const int width = static_cast<int>(std::clamp(this->width() - 40, 300, 1600) * devicePixelRatioF());
    QPointer<AttachmentPreview> self(this);
    std::string source = copy_.string();
    model_.spawn(pageTask_, [self, source, index, width](TaskHandle task) {
        return drawPage(self, source, index, width, std::move(task));
    });
}

void AttachmentPreview::pageReady(int index, const QImage& image) {
    // A page the reader has already left is dropped; otherwise its picture could appear under
    // another page's number.
    if (index != page_) return;
    if (image.isNull()) return showProblem(kPDFProblem);
    QPixmap pixmap = QPixmap::fromImage(image);
    // Tells the label that the pixels are device pixels, so a page drawn 1,440 wide at ratio 2
    // takes up 720 in the window and stays sharp.
    pixmap.setDevicePixelRatio(devicePixelRatioF());
    pageImage_->setPixmap(pixmap);
    pageImage_->setAccessibleName(QString("Page %1").arg(index + 1));
    syncPageBar();
    stack_->setCurrentWidget(content_);
}

void AttachmentPreview::syncPageBar() {
    pageLabel_->setText(
        QString("Page %1 of %2").arg(QLocale().toString(page_ + 1), QLocale().toString(pageCount_)));
    pageLabel_->setAccessibleName(pageLabel_->text());
    // Pages count from 0 inside and from 1 on screen. With three pages, page_ 0 reads "Page 1 of
    // 3" with only Next enabled, and page_ 2 has only Previous, as 2 + 1 is not below 3.
    previous_->setEnabled(page_ > 0);
    next_->setEnabled(page_ + 1 < pageCount_);
}

AttachmentPreview::~AttachmentPreview() {
    // The dialog can also be destroyed with its parent window, without being closed first, so the
    // work is cancelled here too, before the copy is given up.
    task_->cancel();
    model_.endPreview(copy_);
}

} // namespace brevant::views
