#include "SourceView.h"

#include "AttachmentRow.h"
#include "MailHTMLView.h"
#include "Components/Buttons.h"
#include "Components/Confirm.h"
#include "Components/DateFormats.h"
#include "Components/Fonts.h"
#include "Components/Links.h"
#include "Components/Palette.h"
#include "Components/Surfaces.h"

#include "MIMEParser.h"
#include "MIMEParser/HTMLDepth.h"
#include "MailLinks.h"

#include <QBuffer>
#include <QHBoxLayout>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QTextLayout>
#include <QToolTip>
#include <QVBoxLayout>
#include <QWebEnginePage>

#include <algorithm>
#include <cctype>

namespace brevant::views {

QString linkedBody(const std::string& text) {
    QString html;
    for (const auto& segment : MailLinks::segments(text)) {
        QString shown = QString::fromStdString(segment.text).toHtmlEscaped();
        if (segment.url && Links::isOpenable(QString::fromStdString(*segment.url)))
            html += "<a href=\"" + QString::fromStdString(*segment.url).toHtmlEscaped() + "\">" + shown + "</a>";
        else
            html += shown;
    }
    html.replace("\n", "<br>");
    return html;
}

namespace {

// The download of the original, bound to the sheet: it ends when the sheet's
// task is stopped, and writes only into a sheet that still exists.
QCoro::Task<void> download(AppModel* model, QPointer<SourceView> sheet, MailMessage message, TaskHandle task) {
    try {
        auto original = co_await model->original(std::move(message), task);
        if (sheet && !task->isCancelled()) sheet->loaded(std::move(original));
    } catch (const Cancelled&) {
    } catch (const std::exception& failure) {
        if (sheet && !task->isCancelled()) sheet->failed(failure.what());
    }
}

// The original made ready to show, on a worker: nothing of it is parsed,
// decoded or cleaned on the main thread.
QCoro::Task<void> prepareBody(QPointer<SourceView> sheet, std::shared_ptr<const MailContent> original,
                              TaskHandle task) {
    try {
        auto prepare = [original](std::stop_token) { return SourceView::prepare(*original); };
        SourceView::Body body = co_await onWorker(task, prepare);
        if (sheet && !task->isCancelled()) sheet->prepared(std::move(body));
    } catch (const Cancelled&) {
    }
}

const char* const kHTMLRefused =
    "This message is too large or too deeply nested to show as it was formatted, so "
    "its text is shown instead.";
const char* const kHTMLFailed =
    "This message couldn’t be shown as it was formatted, so its text is shown instead.";

// A subject of at most two lines, cut at the end with an ellipsis.
class SubjectLabel final : public QWidget {
public:
    SubjectLabel(const QString& text, QWidget* parent) : QWidget(parent), text_(text) {
        font_ = Fonts::ui(28, QFont::Medium, -0.6);
        setToolTip(text);
        setAccessibleName(text);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override { return static_cast<int>(lines(width).size()) * lineHeight(); }
    QSize sizeHint() const override { return {400, heightForWidth(640)}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::TextAntialiasing);
        painter.setFont(font_);
        painter.setPen(Palette::ink());
        int y = 0;
        for (const QString& line : lines(width())) {
            painter.drawText(QRect(0, y, width(), lineHeight()), Qt::AlignLeft | Qt::AlignVCenter, line);
            y += lineHeight();
        }
    }

private:
    int lineHeight() const { return QFontMetrics(font_).height() + 2; }
    QStringList lines(int width) const {
        QTextLayout layout(text_, font_);
        layout.beginLayout();
        QStringList out;
        while (true) {
            QTextLine line = layout.createLine();
            if (!line.isValid()) break;
            line.setLineWidth(std::max(1, width));
            if (out.size() == 1) {
                QString rest = text_.mid(line.textStart());
                out << QFontMetrics(font_).elidedText(rest.simplified(), Qt::ElideRight, width);
                break;
            }
            out << text_.mid(line.textStart(), line.textLength()).trimmed();
        }
        layout.endLayout();
        if (out.isEmpty()) out << QString();
        return out;
    }

    QString text_;
    QFont font_;
};

// An inline image of the original, as wide as it is at most, kept in proportion.
class InlineImage final : public QWidget {
public:
    InlineImage(QImage image, const QString& name, QWidget* parent) : QWidget(parent), image_(std::move(image)) {
        setToolTip(name);
        setAccessibleName(name);
        setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        setMaximumWidth(image_.width());
    }
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override {
        int shown = std::min(width, image_.width());
        return image_.width() > 0 ? shown * image_.height() / image_.width() : 0;
    }
    QSize sizeHint() const override { return image_.size(); }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        int shown = std::min(width(), image_.width());
        painter.drawImage(QRect(0, 0, shown, heightForWidth(shown)), image_);
    }

private:
    QImage image_;
};

// The HTML view clipped to rounded corners of radius 6.
class RoundedFrame final : public QWidget {
public:
    explicit RoundedFrame(QWidget* parent) : QWidget(parent) {}

protected:
    void resizeEvent(QResizeEvent*) override {
        QPainterPath shape;
        shape.addRoundedRect(QRectF(rect()), 6, 6);
        setMask(QRegion(shape.toFillPolygon().toPolygon()));
    }
};

std::string lowered(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

} // namespace

SourceView::Body SourceView::prepare(const MailContent& original) {
    Body body;
    if (original.html) {
        std::string safe = MIMEParser::safeHTML(*original.html);
        if (safe.size() > kMaxHTMLBytes || MIMEParser::htmlNestingDepth(safe) > kMaxHTMLDepth)
            body.refused = true;
        else
            body.html = QString::fromStdString(MIMEParser::inlineImages(safe, original.images));
    }
    if (!original.html || body.refused) {
        for (const MailImage& image : original.images) {
            QByteArray bytes =
                QByteArray::fromRawData(image.data.data(), static_cast<qsizetype>(image.data.size()));
            QBuffer buffer(&bytes);
            buffer.open(QIODevice::ReadOnly);
            QImageReader reader(&buffer);
            reader.setAutoTransform(true);
            const QSize size = reader.size();
            if (!size.isValid() || size.isEmpty() || qint64(size.width()) * size.height() > kMaxImagePixels)
                continue;
            if (size.width() > kImageSide)
                reader.setScaledSize(QSize(
                    kImageSide, std::max<int>(1, int(qint64(size.height()) * kImageSide / size.width()))));
            QImage decoded = reader.read();
            if (decoded.isNull()) continue;
            if (decoded.width() > kImageSide)
                decoded = decoded.scaledToWidth(kImageSide, Qt::SmoothTransformation);
            body.images.emplace_back(std::move(decoded), QString::fromStdString(image.name));
        }
    }
    return body;
}

SourceView::SourceView(AppModel& model, MailMessage message, QWidget* parent)
    : QDialog(parent), model_(model), message_(std::move(message)) {
    setObjectName("sourceSheet");
    setWindowTitle("Source");
    setAccessibleName("Source");
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowModality(Qt::WindowModal);
    setFixedSize(720, 640);
    setAutoFillBackground(true);
    QPalette colours = palette();
    colours.setColor(QPalette::Window, Palette::background());
    colours.setColor(QPalette::WindowText, Palette::ink());
    colours.setColor(QPalette::Text, Palette::ink());
    colours.setColor(QPalette::Link, Palette::accent());
    colours.setColor(QPalette::Highlight, Palette::at(Palette::accent(), 0.35));
    setPalette(colours);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(30, 30, 30, 30);
    column->setSpacing(18);

    auto* header = new QHBoxLayout();
    header->addWidget(new Eyebrow("Source", this));
    header->addStretch(1);
    spam_ = new QuietButton(Symbol{"xmark.bin"}, "Mark as spam", this);
    spam_->setAccessibleName("Mark as spam");
    header->addWidget(spam_);
    auto* done = new QuietButton("Done", this);
    done->setAccessibleName("Done");
    header->addWidget(done);
    column->addLayout(header);
    // Nothing under the keyboard when the sheet opens: the sheet itself holds
    // the focus, and no button is the default, so typing, Space or Return
    // right after opening a message never marks it as spam (Tab reaches the
    // buttons, Escape closes).
    spam_->setAutoDefault(false);
    done->setAutoDefault(false);
    setFocusPolicy(Qt::StrongFocus);
    setFocus(Qt::OtherFocusReason);
    QObject::connect(done, &QPushButton::clicked, this, &QDialog::accept);
    QObject::connect(spam_, &QPushButton::clicked, this, [this] {
        bool junk = model_.state().preferences.moveSpamToJunk.value_or(false);
        QString detail = junk ? "Hides it in Brevant and moves it to the server’s Junk folder. To hide everything "
                                "from this sender, use Mark as spam on their profile."
                              : "Hides it in Brevant. Your mail server isn’t changed; turn on moving to Junk in "
                                "Settings → Automation.";
        confirm(this, "Mark this email as spam?", detail, "Mark as spam",
                [this, message = message_] { model_.markSpam(message); });
    });

    column->addWidget(new SubjectLabel(QString::fromStdString(message_.subject), this));

    auto* meta = new QVBoxLayout();
    meta->setSpacing(5);
    QString sender = QString::fromStdString(message_.senderName.empty() ? message_.sender : message_.senderName);
    QStringList lines{sender + " <" + QString::fromStdString(message_.sender) + ">",
                      "To: " + QString::fromStdString(message_.recipients),
                      DateFormats::longDateShortTime(message_.date)};
    for (const QString& line : lines) {
        auto* label = makeLabel(line, Fonts::ui(12), Palette::muted(), this);
        label->setTextInteractionFlags(Qt::TextSelectableByMouse);
        label->setAccessibleName(line);
        meta->addWidget(label);
    }
    column->addLayout(meta);
    column->addWidget(new Divider(Qt::Horizontal, 1, this));

    loadingRow_ = new QWidget(this);
    auto* loadingLayout = new QHBoxLayout(loadingRow_);
    loadingLayout->addStretch(1);
    loadingLayout->addWidget(new Spinner(14, loadingRow_));
    auto* downloading =
        makeLabel("Downloading the original from your mail server…", Fonts::ui(12), Palette::muted(), loadingRow_);
    downloading->setAccessibleName("Downloading the original from your mail server…");
    loadingLayout->addWidget(downloading);
    loadingLayout->addStretch(1);
    column->addWidget(loadingRow_, 1);

    content_ = new QWidget(this);
    contentLayout_ = new QVBoxLayout(content_);
    contentLayout_->setContentsMargins(0, 0, 0, 0);
    contentLayout_->setSpacing(18);
    content_->hide();
    column->addWidget(content_, 1);

    attachments_ = new QWidget(this);
    auto* attachmentsLayout = new QVBoxLayout(attachments_);
    attachmentsLayout->setContentsMargins(0, 0, 0, 0);
    attachmentsLayout->setSpacing(18);
    attachmentsLayout->addWidget(new Divider(Qt::Horizontal, 1, attachments_));
    auto* scroller = new QScrollArea(attachments_);
    scroller->setObjectName("attachmentList");
    scroller->setFrameShape(QFrame::NoFrame);
    scroller->setWidgetResizable(true);
    scroller->setMaximumHeight(110);
    scroller->setStyleSheet("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }");
    auto* rows = new QWidget();
    attachmentRows_ = new QVBoxLayout(rows);
    attachmentRows_->setContentsMargins(0, 0, 0, 0);
    attachmentRows_->setSpacing(8);
    scroller->setWidget(rows);
    attachmentsLayout->addWidget(scroller);
    attachments_->hide();
    column->addWidget(attachments_);

    sync(kAllAspects);
    download_ = ModelTask::make();
    // Closing the sheet stops the download at once (nothing retries).
    QObject::connect(this, &QDialog::finished, this, [task = download_] { task->cancel(); });
    QPointer<SourceView> self(this);
    model_.spawn(download_, [model = &model_, self, message = message_](TaskHandle task) {
        return download(model, self, message, std::move(task));
    });
}

SourceView::~SourceView() {
    if (prepare_) prepare_->cancel();
    if (download_) download_->cancel();
}

void SourceView::sync(Aspects) {
    bool mine = model_.ownAddresses().count(lowered(message_.sender)) > 0 ||
                model_.ownAddresses().count(message_.sender) > 0;
    spam_->setVisible(!model_.isDemo() && !mine);
    spam_->setEnabled(!model_.busy());
}

void SourceView::loaded(std::optional<MailContent> original) {
    original_ = std::move(original);
    body_.reset();
    htmlProblem_.reset();
    if (prepare_) prepare_->cancel();
    if (!original_) {
        loading_ = false;
        showContent();
        return;
    }
    // The download's indicator stays while the original is made ready.
    loading_ = true;
    startPreparing(*original_);
}

void SourceView::startPreparing(MailContent content) {
    if (prepare_) prepare_->cancel();
    prepare_ = download_->child();
    QPointer<SourceView> self(this);
    auto shared = std::make_shared<const MailContent>(std::move(content));
    model_.spawn(prepare_,
                 [self, shared](TaskHandle task) { return prepareBody(self, shared, std::move(task)); });
}

void SourceView::prepared(Body body) {
    body_ = std::move(body);
    if (body_->refused) htmlProblem_ = kHTMLRefused;
    loading_ = false;
    showContent();
}

void SourceView::htmlFailed() {
    if (!body_ || !body_->html || !original_) return;
    htmlProblem_ = kHTMLFailed;
    // The text and the inline images take the HTML's place, decoded on a worker.
    MailContent withoutHTML = *original_;
    withoutHTML.html.reset();
    startPreparing(std::move(withoutHTML));
}

void SourceView::failed(std::string problem) {
    problem_ = std::move(problem);
    loading_ = false;
    showContent();
}

void SourceView::showContent() {
    loadingRow_->hide();
    content_->show();
    // Whatever an earlier result showed goes (the last result wins).
    for (QLayout* layout : {static_cast<QLayout*>(contentLayout_), static_cast<QLayout*>(attachmentRows_)})
        while (QLayoutItem* item = layout->takeAt(0)) {
            delete item->widget();
            delete item;
        }
    html_ = nullptr;
    if (original_ && body_ && body_->html) {
        auto* frame = new RoundedFrame(content_);
        auto* frameLayout = new QVBoxLayout(frame);
        frameLayout->setContentsMargins(0, 0, 0, 0);
        html_ = new MailHTMLView(
            *body_->html, [this](const QUrl& url) { Links::open(model_, url.toString(QUrl::FullyEncoded)); },
            frame);
        // A renderer that crashes or is killed leaves the text in its place.
        QObject::connect(html_->page(), &QWebEnginePage::renderProcessTerminated, this,
                         [this](QWebEnginePage::RenderProcessTerminationStatus status, int) {
                             if (status == QWebEnginePage::NormalTerminationStatus) return;
                             QMetaObject::invokeMethod(
                                 this, [this] { htmlFailed(); }, Qt::QueuedConnection);
                         });
        frameLayout->addWidget(html_);
        contentLayout_->addWidget(frame, 1);
    } else {
        if (htmlProblem_) {
            auto* note = makeLabel(*htmlProblem_, Fonts::ui(11), Palette::muted(), content_);
            note->setObjectName("htmlProblem");
            note->setWordWrap(true);
            note->setAccessibleName(note->text());
            contentLayout_->addWidget(note);
        }
        if (problem_) {
            auto* note = makeLabel("Showing the saved text. " + QString::fromStdString(*problem_), Fonts::ui(11),
                                   Palette::muted(), content_);
            note->setWordWrap(true);
            note->setAccessibleName(note->text());
            contentLayout_->addWidget(note);
        }
        auto* scroller = new QScrollArea(content_);
        scroller->setObjectName("bodyScroller");
        scroller->setFrameShape(QFrame::NoFrame);
        scroller->setWidgetResizable(true);
        scroller->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
        scroller->setStyleSheet("QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }");
        auto* inner = new QWidget();
        auto* body = new QVBoxLayout(inner);
        body->setContentsMargins(0, 0, 8, 0);
        body->setSpacing(14);
        const std::string& text = original_ ? original_->text : message_.body;
        auto* label = new QLabel(inner);
        label->setObjectName("body");
        label->setFont(Fonts::ui(14));
        label->setWordWrap(true);
        label->setTextFormat(Qt::RichText);
        label->setText(QString("<html><head><style>a { color: %1; text-decoration: underline; }</style></head>"
                               "<body><div style=\"line-height: 135%\">%2</div></body></html>")
                           .arg(Palette::accent().name(), linkedBody(text)));
        label->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::LinksAccessibleByMouse |
                                       Qt::LinksAccessibleByKeyboard);
        label->setAccessibleName(QString::fromStdString(text));
        setTextColor(label, Palette::ink());
        QObject::connect(label, &QLabel::linkActivated, this,
                         [this](const QString& address) { Links::open(model_, address); });
        QObject::connect(label, &QLabel::linkHovered, label, [label](const QString& address) {
            label->setToolTip(address);
            if (address.isEmpty()) QToolTip::hideText();
        });
        body->addWidget(label);
        if (original_ && body_) {
            for (const auto& [image, name] : body_->images)
                body->addWidget(new InlineImage(image, name, inner));
        }
        body->addStretch(1);
        scroller->setWidget(inner);
        contentLayout_->addWidget(scroller, 1);
    }

    // The attachments: the original's files when it came, else the stored names.
    if (original_) {
        for (const MailFile& file : original_->files)
            attachmentRows_->addWidget(
                new AttachmentRow(model_, message_, file.index, QString::fromStdString(file.name), std::nullopt, file));
    } else {
        for (std::size_t i = 0; i < message_.attachments.size(); ++i)
            attachmentRows_->addWidget(new AttachmentRow(model_, message_, static_cast<std::int64_t>(i),
                                                         QString::fromStdString(message_.attachments[i]),
                                                         std::nullopt, std::nullopt));
    }
    attachments_->setVisible(attachmentRows_->count() > 0);
}

} // namespace brevant::views
