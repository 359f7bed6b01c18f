#include "AttachmentRow.h"

#include "AttachmentFiles.h"
#include "Components/Buttons.h"
#include "Components/Fonts.h"
#include "Components/Palette.h"
#include "Components/Surfaces.h"

#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QPdfDocument>
#include <QPdfView>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

namespace brevant::views {

namespace {

// A text preview shows at most this much of the file.
constexpr qint64 kTextPreviewBytes = 8 * 1024 * 1024;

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
            if (buttons) buttons->arrived(file);
        }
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
    QObject::connect(&model_, &AppModel::changed, this, [this](Aspects aspects) {
        if (aspects & Aspect::messages) sync();
    });
    sync();
}

AttachmentPreview* AttachmentButtons::preview() const {
    return preview_.data();
}

void AttachmentButtons::sync() {
    setEnabled(!working_ && !model_.isDemo());
    spinner_->setVisible(working_);
}

void AttachmentButtons::start(bool preview) {
    if (working_ || model_.isDemo()) return;
    working_ = true;
    sync();
    QPointer<AttachmentButtons> self(this);
    model_.spawn(ModelTask::make(), [model = &model_, self, message = message_, index = index_,
                                     loaded = loaded_, preview](TaskHandle task) {
        return withFile(model, self, message, index, loaded, preview, std::move(task));
    });
}

void AttachmentButtons::arrived(const MailFile& file) {
    loaded_ = file;
}

void AttachmentButtons::showPreview(const MailFile& file) {
    std::filesystem::path copy = model_.previewURL(file, message_);
    // Another preview of this row gives way (its copy goes with it).
    if (preview_) preview_->close();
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
    name_ = new ElidedLabel(name, Fonts::ui(12), Palette::ink(), Qt::ElideMiddle, this);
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
    size_->setVisible(loaded.has_value());
    if (loaded) {
        size_->setText(byteCount(loaded->data.size()));
        size_->setAccessibleName(size_->text());
    }
    row->addWidget(size_);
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
    return QLocale().formattedDataSize(static_cast<qint64>(bytes), 1, QLocale::DataSizeSIFormat);
}

// ---- The preview ----

AttachmentPreview::AttachmentPreview(AppModel& model, const MailFile& file, std::filesystem::path copy,
                                     QWidget* parent)
    : QDialog(parent), model_(model), copy_(std::move(copy)) {
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::NonModal);
    setObjectName("attachmentPreview");
    setWindowTitle(QString::fromStdString(file.name));
    setAccessibleName(QString::fromStdString(file.name));
    resize(760, 620);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    QString path = QString::fromStdString(copy_.string());
    switch (AppModel::previewKind(file)) {
    case attachments::PreviewKind::image: {
        auto* scroller = new QScrollArea(this);
        auto* image = new QLabel(scroller);
        image->setObjectName("previewImage");
        image->setPixmap(QPixmap(path));
        image->setAlignment(Qt::AlignCenter);
        scroller->setWidget(image);
        scroller->setWidgetResizable(true);
        column->addWidget(scroller);
        break;
    }
    case attachments::PreviewKind::pdf: {
        auto* document = new QPdfDocument(this);
        document->load(path);
        auto* view = new QPdfView(this);
        view->setObjectName("previewPDF");
        view->setPageMode(QPdfView::PageMode::MultiPage);
        view->setDocument(document);
        column->addWidget(view);
        break;
    }
    case attachments::PreviewKind::text: {
        auto* text = new QPlainTextEdit(this);
        text->setObjectName("previewText");
        text->setReadOnly(true);
        QFile source(path);
        if (source.open(QIODevice::ReadOnly))
            text->setPlainText(QString::fromUtf8(source.read(kTextPreviewBytes)));
        text->setFont(Fonts::mono(12));
        column->addWidget(text);
        break;
    }
    case attachments::PreviewKind::none: {
        // Any other kind: what it is, as a file.
        auto* about = new QWidget(this);
        auto* lines = new QVBoxLayout(about);
        lines->setAlignment(Qt::AlignCenter);
        lines->setSpacing(10);
        lines->addWidget(new SymbolView(Symbol{"paperclip"}, 48, Palette::muted(), about), 0,
                         Qt::AlignHCenter);
        lines->addWidget(
            makeLabel(QString::fromStdString(file.name), Fonts::ui(15, QFont::Medium), Palette::ink(), about),
            0, Qt::AlignHCenter);
        lines->addWidget(
            makeLabel(AttachmentRow::byteCount(file.data.size()), Fonts::ui(12), Palette::muted(), about), 0,
            Qt::AlignHCenter);
        column->addWidget(about);
        break;
    }
    }
}

AttachmentPreview::~AttachmentPreview() {
    model_.endPreview(copy_);
}

} // namespace brevant::views
