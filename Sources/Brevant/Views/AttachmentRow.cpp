#include "AttachmentRow.h"

#include "AttachmentFiles.h"
#include "Components/Buttons.h"
#include "Components/Fonts.h"
#include "Components/Palette.h"
#include "Components/Surfaces.h"

#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QPdfDocument>
#include <QPdfView>
#include <QPlainTextEdit>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

namespace brevant::views {

namespace {

QCoro::Task<void> fetchFile(AppModel* model, QPointer<AttachmentRow> row, std::int64_t index, MailMessage message,
                            bool preview, TaskHandle task) {
    try {
        MailFile file = co_await model->attachment(index, std::move(message), task);
        if (row && !task->isCancelled()) row->fetched(std::move(file), preview);
    } catch (const Cancelled&) {
    } catch (const std::exception& failure) {
        if (row && !task->isCancelled()) row->fetchFailed(failure.what());
    }
}

} // namespace

AttachmentRow::AttachmentRow(AppModel& model, MailMessage message, std::int64_t index, QString name,
                             std::optional<QString> detail, std::optional<MailFile> loaded, QWidget* parent)
    : QWidget(parent), model_(model), message_(std::move(message)), index_(index), name_(std::move(name)),
      loaded_(std::move(loaded)) {
    setAccessibleName(name_);
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(10);
    row->addWidget(new SymbolView(Symbol{"paperclip"}, 14, Palette::muted(), this));
    auto* lines = new QVBoxLayout();
    lines->setSpacing(2);
    auto* title = new ElidedLabel(name_, Fonts::ui(12, QFont::Medium), Palette::ink(), Qt::ElideMiddle, this);
    title->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    lines->addWidget(title);
    if (detail) lines->addWidget(makeLabel(*detail, Fonts::ui(11), Palette::muted(), this));
    row->addLayout(lines, 1);
    view_ = new QuietButton("View", this);
    view_->setAccessibleName("View " + name_);
    download_ = new QuietButton("Download", this);
    download_->setAccessibleName("Download " + name_);
    row->addWidget(view_);
    row->addWidget(download_);
    if (loaded_) view_->setEnabled(AppModel::previewKind(*loaded_) != attachments::PreviewKind::none);
    QObject::connect(view_, &QPushButton::clicked, this, [this] { act(true); });
    QObject::connect(download_, &QPushButton::clicked, this, [this] { act(false); });
}

AttachmentRow::~AttachmentRow() {
    if (fetch_) fetch_->cancel();
}

void AttachmentRow::act(bool preview) {
    if (loaded_) {
        fetched(*loaded_, preview);
        return;
    }
    if (fetch_) return;
    view_->setEnabled(false);
    download_->setEnabled(false);
    fetch_ = ModelTask::make();
    QPointer<AttachmentRow> self(this);
    model_.spawn(fetch_, [model = &model_, self, index = index_, message = message_, preview](TaskHandle task) {
        return fetchFile(model, self, index, message, preview, std::move(task));
    });
}

void AttachmentRow::fetched(MailFile file, bool preview) {
    fetch_.reset();
    loaded_ = file;
    bool previewable = AppModel::previewKind(file) != attachments::PreviewKind::none;
    view_->setEnabled(previewable);
    download_->setEnabled(true);
    if (!preview)
        model_.save(file, message_);
    else if (previewable)
        showPreview(file);
}

void AttachmentRow::fetchFailed(std::string problem) {
    fetch_.reset();
    view_->setEnabled(true);
    download_->setEnabled(true);
    model_.setError(std::move(problem));
}

void AttachmentRow::showPreview(const MailFile& file) {
    try {
        auto* preview = new AttachmentPreview(model_, file, message_, window());
        preview->open();
    } catch (const std::exception& failure) {
        model_.setError("The attachment couldn’t be shown: " + std::string(failure.what()));
    }
}

AttachmentPreview::AttachmentPreview(AppModel& model, const MailFile& file, const MailMessage& message,
                                     QWidget* parent)
    : QDialog(parent), model_(model) {
    copy_ = model_.previewURL(file, message);
    setAttribute(Qt::WA_DeleteOnClose);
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
        view->setPageMode(QPdfView::PageMode::MultiPage);
        view->setDocument(document);
        column->addWidget(view);
        break;
    }
    case attachments::PreviewKind::text: {
        auto* text = new QPlainTextEdit(this);
        text->setReadOnly(true);
        QFile source(path);
        if (source.open(QIODevice::ReadOnly)) text->setPlainText(QString::fromUtf8(source.read(8 * 1024 * 1024)));
        text->setFont(Fonts::mono(12));
        column->addWidget(text);
        break;
    }
    case attachments::PreviewKind::none:
        break;
    }
}

AttachmentPreview::~AttachmentPreview() {
    model_.endPreview(copy_);
}

} // namespace brevant::views
