/*
 * Builds the settings page for remote MCP servers: a heading card with the add form, then one card
 * per server, each with a row per tool. Data moves down from the model: sync hands each server to
 * ServerCard::present, which hands each tool to ToolRow::present, and both keep a copy so that a
 * later click knows its target. Clicks travel the other way as model calls, and the widgets leave
 * the server data itself alone. Deleting goes from a card up to the page, which holds the one
 * confirmation dialog.
 */
#include "IntegrationsSettings.h"

#include "Components/Buttons.h"
#include "Components/Confirm.h"
#include "Components/Disclosure.h"
#include "Components/Fonts.h"
#include "Components/Palette.h"
#include "Components/Surfaces.h"
#include "SettingsControls.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QScrollArea>
#include <QTextLayout>
#include <QVBoxLayout>

namespace brevant::views {

namespace {

// Falls back to the tool's own name when the server gave no title. Only the label uses this;
// lookups and switching go by the name.
QString displayName(const MCPTool& tool) {
    return QString::fromStdString(tool.title ? *tool.title : tool.name);
}

// The enabled map keeps, under each tool's name, the definition it had when it was allowed. A tool
// is on only while that stored definition equals the current one, so a tool allowed as A and now
// listed as B reads as off without its entry being removed. A name that cannot be called also
// keeps it off.
bool isOn(const MCPServer& server, const MCPTool& tool) {
    auto found = server.enabled.find(tool.name);
    return found != server.enabled.end() && found->second == tool.definition &&
           MCPTool::callableName(tool.name);
}

// True only when an entry exists and its definition differs. A tool with no entry is simply off,
// not changed, so the row shows no warning for it.
bool isChanged(const MCPServer& server, const MCPTool& tool) {
    auto found = server.enabled.find(tool.name);
    return found != server.enabled.end() && found->second != tool.definition;
}

// A text of at most two lines, the second cut with an ellipsis.
class TwoLineLabel final : public QWidget {
public:
    TwoLineLabel(QFont font, QColor color, QWidget* parent) : QWidget(parent), font_(font), color_(color) {
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    }
    // A new text may wrap to a different number of lines, so the layout has to ask heightForWidth
    // again; update() alone would repaint inside the old height. The accessible name is set by
    // hand because the text is painted here and not held by a label.
    void setText(const QString& text) {
        text_ = text;
        setAccessibleName(text);
        setToolTip(text);
        updateGeometry();
        update();
    }
    bool hasHeightForWidth() const override { return true; }
    // Counts the same lines that paintEvent draws, so the reserved height and the drawing agree.
    // Any change to the wrapping belongs in lines(), where both pick it up.
    int heightForWidth(int width) const override {
        return static_cast<int>(lines(width).size()) * lineHeight();
    }
    QSize sizeHint() const override { return {300, heightForWidth(500)}; }
    QSize minimumSizeHint() const override { return {40, lineHeight()}; }
    // The lines as drawn at a width.
    QStringList lines(int width) const {
        QStringList out;
        QTextLayout layout(text_, font_);
        layout.beginLayout();
        // createLine returns an invalid line once the text is used up, which ends the loop for a
        // text that fits on one line. Otherwise the second pass ends it.
        while (true) {
            QTextLine line = layout.createLine();
            if (!line.isValid()) break;
            // The width may be zero before the first layout, so it is raised to 1. The line has to
            // be given its width before textLength is read, as that is what decides where it
            // breaks.
            line.setLineWidth(std::max(1, width));
            // With one line stored, this is the second and last. It takes everything from its
            // start to the end of the text, not just what would wrap onto it, so that the ellipsis
            // appears when a third line would have been needed. simplified() turns line breaks and
            // runs of spaces into single spaces, because the rest is drawn as one line.
            if (out.size() == 1) {
                out << QFontMetrics(font_).elidedText(text_.mid(line.textStart()).simplified(),
                                                      Qt::ElideRight, width);
                break;
            }
            out << text_.mid(line.textStart(), line.textLength()).trimmed();
        }
        layout.endLayout();
        return out;
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::TextAntialiasing);
        painter.setFont(font_);
        painter.setPen(color_);
        int y = 0;
        // Wrapped afresh at each paint for the current width, so no line list has to be kept in
        // step with resizing.
        for (const QString& line : lines(width())) {
            painter.drawText(QRect(0, y, width(), lineHeight()), Qt::AlignLeft | Qt::AlignVCenter, line);
            y += lineHeight();
        }
    }

private:
    // Both the height calculation and the painting step by this value; if they used different
    // ones, the second line would be clipped or leave a gap.
    int lineHeight() const { return QFontMetrics(font_).height() + 1; }

    QString text_;
    QFont font_;
    QColor color_;
};

// One tool with its badge and switch.
class ToolRow final : public QWidget {
public:
    // Builds the row without any tool in it; present() has to fill it before it is of use. The row
    // keeps a reference to the model in its switch handler, so the model must outlive it.
    ToolRow(AppModel& model, QWidget* parent) : QWidget(parent) {
        auto* line = new QHBoxLayout(this);
        line->setContentsMargins(0, 0, 0, 0);
        line->setSpacing(16);
        auto* texts = new QVBoxLayout();
        texts->setSpacing(3);
        auto* heading = new QHBoxLayout();
        heading->setSpacing(8);
        name_ = makeLabel({}, Fonts::ui(13, QFont::Medium), Palette::ink(), this);
        heading->addWidget(name_, 0, Qt::AlignVCenter);
        badge_ = new TintedBox({}, -1, this);
        auto* badgeLine = new QHBoxLayout(badge_);
        badgeLine->setContentsMargins(6, 2, 6, 2);
        badgeText_ = makeLabel({}, Fonts::ui(9, QFont::Medium), Palette::ink(), badge_);
        badgeLine->addWidget(badgeText_);
        heading->addWidget(badge_, 0, Qt::AlignVCenter);
        changed_ = makeLabel("Changed — turn on again", Fonts::ui(10), Palette::error(), this);
        heading->addWidget(changed_, 0, Qt::AlignVCenter);
        heading->addStretch(1);
        texts->addLayout(heading);
        summary_ = new TwoLineLabel(Fonts::ui(11), Palette::muted(), this);
        texts->addWidget(summary_);
        line->addLayout(texts, 1);
        switch_ = new ToggleSwitch({}, this);
        line->addWidget(switch_, 0, Qt::AlignVCenter);
        // tool_ and serverID_ are read when the switch flips, not when it is connected, so a row
        // that has been given another definition of its tool sends the latest one.
        QObject::connect(switch_, &ToggleSwitch::flipped, this,
                         [this, &model](bool on) { model.setMCPTool(tool_, on, serverID_); });
    }

    // Can be called again and again on the same row. It copies the tool and the server's id for
    // the switch handler, then derives each visible part from the arguments.
    void present(const MCPServer& server, const MCPTool& tool) {
        tool_ = tool;
        serverID_ = server.id;
        QString shown = displayName(tool);
        name_->setText(shown);
        auto badge = IntegrationsSettings::badge(tool);
        badgeText_->setText(badge.text);
        setTextColor(badgeText_, badge.colour);
        // badge_ is declared as a plain QWidget, but the constructor puts a TintedBox in it, which
        // is what makes this cast valid. The fill is the text colour at a tenth of its strength.
        static_cast<TintedBox*>(badge_)->setFill(Palette::at(badge.colour, 0.1));
        changed_->setVisible(isChanged(server, tool));
        summary_->setText(QString::fromStdString(tool.summary));
        summary_->setVisible(!tool.summary.empty());
        switch_->setAccessibleName("Allow " + shown);
        // The position comes from the server data each time, not from the last click, so a flip
        // that the model did not take up is corrected at the next present().
        switch_->setOn(isOn(server, tool));
        // A tool whose name the AI tool cannot be given is listed but can
        // never be turned on.
        switch_->setEnabled(MCPTool::callableName(tool.name));
        setAccessibleName(shown);
    }

private:
    MCPTool tool_;
    UUID serverID_;
    QLabel* name_;
    QWidget* badge_;
    QLabel* badgeText_;
    QLabel* changed_;
    TwoLineLabel* summary_;
    ToggleSwitch* switch_;
};

} // namespace

// ---- The page ----

QString IntegrationsSettings::status(const MCPServer& server) {
    // The connection is tested first, so tools remembered from an earlier connection are not
    // counted while disconnected. With 2 of 3 tools enabled on a server named Trello, the result
    // is "Connected · 2 of 3 tools on · tag @Trello in chat"; with none enabled, the hint to turn
    // some on replaces the count.
    if (!server.connected) return "Not connected";
    std::size_t on = server.enabledTools().size();
    if (on == 0) return "Connected · turn on the tools the AI may use";
    return "Connected · " + QString::number(on) + " of " + QString::number(server.tools.size()) +
           " tools on · tag @" + QString::fromStdString(server.name) + " in chat";
}

IntegrationsSettings::Badge IntegrationsSettings::badge(const MCPTool& tool) {
    // The server's own flags are not trusted: when it claims both, the
    // warning wins.
    if (tool.destructive) return {"Can delete or overwrite", Palette::error()};
    if (tool.readOnly) return {"Read-only", Palette::signal()};
    // A tool that declares neither flag lands here, so a server that says nothing about a tool
    // does not get it shown as read-only.
    return {"Can make changes", Palette::violet()};
}

// Builds the frame and the add form, and leaves the server cards to sync(). cards_ starts with a
// null layout because the real one does not exist until the body runs.
IntegrationsSettings::IntegrationsSettings(AppModel& model, QWidget* parent)
    : Screen(model, parent), cardsLayout_(nullptr), cards_(nullptr) {
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    scroll_ = new QScrollArea(this);
    scroll_->setWidgetResizable(true);
    scroll_->setFrameShape(QFrame::NoFrame);
    // The scroll area resizes the page to its viewport, so the content follows the window's width
    // and wraps instead of scrolling sideways.
    scroll_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll_->viewport()->setAutoFillBackground(false);
    outer->addWidget(scroll_);
    auto* page = new QWidget();
    page->setAutoFillBackground(false);
    auto* centre = new QHBoxLayout(page);
    centre->setContentsMargins(0, 0, 0, 0);
    centre->addStretch(1);
    auto* columnWidget = new QWidget(page);
    columnWidget->setMaximumWidth(1000);
    cardsLayout_ = new QVBoxLayout(columnWidget);
    cardsLayout_->setContentsMargins(32, 32, 32, 32);
    cardsLayout_->setSpacing(26);
    cardsLayout_->setAlignment(Qt::AlignTop);
    // The stretch factors 1, 1000 and 1 give the column almost all the width until it reaches its
    // maximum of 1000. Beyond that the two side stretches share the rest equally: a page 1400 wide
    // leaves about 200 on each side.
    centre->addWidget(columnWidget, 1000);
    centre->addStretch(1);
    scroll_->setWidget(page);

    // The heading card with the add form.
    auto* heading = new SurfaceCard(columnWidget);
    auto* column = heading->content();
    column->setSpacing(14);
    column->addWidget(sectionTitle(Symbol{"point.3.connected.trianglepath.dotted"}, "Integrations", heading));
    column->addWidget(
        paragraph("Connect MCP servers such as Asana or Trello, then tag one in chat, like “Add this to "
                  "@Trello.” The AI can use only the tools you turn on here, and only in messages where "
                  "you tag that integration.",
                  Fonts::ui(13), Palette::muted(), 5, heading));
    auto* form = new QHBoxLayout();
    form->setSpacing(10);
    name_ = formField("Name you’ll tag", "Trello", false, heading);
    auto* nameColumn = captioned("Name you’ll tag", name_, heading);
    nameColumn->setFixedWidth(170);
    form->addWidget(nameColumn, 0, Qt::AlignBottom);
    url_ = formField("Server address", "https://mcp.example.com/mcp", false, heading);
    form->addWidget(captioned("Server address", url_, heading), 1, Qt::AlignBottom);
    auto* addButton = new PrimaryButton("Add", heading);
    addButton->setAccessibleName("Add");
    add_ = addButton;
    form->addWidget(addButton, 0, Qt::AlignBottom);
    column->addLayout(form);
    addErrorLabel_ = makeLabel({}, Fonts::ui(11), Palette::error(), heading);
    addErrorLabel_->setWordWrap(true);
    column->addWidget(addErrorLabel_);
    column->addWidget(
        paragraph("Tools that make changes run without asking each time you tag the integration. Chat "
                  "requests include email, which could try to steer the AI, so turn on change-making "
                  "tools only for services you’d trust it to act in.",
                  Fonts::ui(11), Palette::muted(), 3, heading));
    cardsLayout_->addWidget(heading);
    // Assigned once the layout exists and the heading card is its first entry. This has to happen
    // before the first sync(), which would otherwise work on the null layout from the initialiser
    // list.
    cards_ = KeyedRows<UUID, ServerCard>(cardsLayout_, 1);

    QObject::connect(name_, &QLineEdit::textChanged, this, [this] { refreshAdd(); });
    QObject::connect(url_, &QLineEdit::textChanged, this, [this] { refreshAdd(); });
    QObject::connect(addButton, &QAbstractButton::clicked, this, [this] { add(); });
    // No textChanged has fired yet, so this first call is what disables Add and hides the empty
    // error label.
    refreshAdd();
}

// The dialog can still be open when the page goes, and its finished handler writes to deleting_.
// Cutting the connection here keeps that handler from running after the members are destroyed.
IntegrationsSettings::~IntegrationsSettings() {
    if (deletion_) QObject::disconnect(deletion_, nullptr, this, nullptr);
}

// Only asks that both fields hold some text; judging the name and address is left to the model
// when Add is clicked. An error from the last attempt stays visible while the user types, since
// typing does not reset addError_.
void IntegrationsSettings::refreshAdd() {
    add_->setEnabled(!name_->text().isEmpty() && !url_->text().isEmpty());
    addErrorLabel_->setVisible(addError_.has_value());
    addErrorLabel_->setText(addError_ ? QString::fromStdString(*addError_) : QString());
    addErrorLabel_->setAccessibleName(addErrorLabel_->text());
}

// The model returns an error text, or nothing on success. After an error the fields keep what was
// typed, so it can be corrected.
void IntegrationsSettings::add() {
    addError_ = model_.addMCPServer(name_->text().toStdString(), url_->text().toStdString());
    if (!addError_) {
        // Each clear() fires textChanged and so already runs refreshAdd(), by which time addError_
        // is up to date. The call at the end is needed for the failed case, where no text changes.
        name_->clear();
        url_->clear();
    }
    refreshAdd();
}

void IntegrationsSettings::askToDelete(const MCPServer& server) {
    // One question at a time: while a dialog exists, a click on any card's trash is ignored, so
    // deleting_ cannot switch to another server under an open question.
    if (deletion_) return;
    // A copy, because the argument is the card's own server_, which a sync() may overwrite while
    // the dialog is open.
    deleting_ = server;
    deletion_ = confirm(
        this, "Delete " + QString::fromStdString(server.name) + "?",
        "Removes it and its saved sign-in from this computer. Revoke Brevant in the service too, if it "
        "lists connected apps.",
        "Delete",
        [this] {
            if (deleting_) model_.deleteMCPServer(deleting_->id);
            deleting_.reset();
        },
        ConfirmRole::destructive);
    // QDialog emits finished however the dialog is closed, so a cancelled question also leaves
    // deleting_ empty.
    QObject::connect(deletion_, &QDialog::finished, this, [this] { deleting_.reset(); });
}

void IntegrationsSettings::sync(Aspects) {
    // Disabling the scroll area disables everything inside it, the add form and all cards
    // included.
    scroll_->setEnabled(!model_.busy());
    // A state without a server list is treated as an empty one, so the same path runs in both
    // cases.
    static const std::vector<MCPServer> none;
    const auto& servers = model_.state().mcpServers ? *model_.state().mcpServers : none;
    // Cards are keyed by the server's id, not by its name or place in the list. The second
    // function makes a blank card and the third fills it through present().
    cards_.sync(
        servers, [](const MCPServer& server) { return server.id; },
        [this](const MCPServer&) { return new ServerCard(model_, this); },
        [](ServerCard* card, const MCPServer& server) { card->present(server); });
}

// ---- One integration ----

ServerCard::ServerCard(AppModel& model, IntegrationsSettings* page, QWidget* parent)
    : QWidget(parent), model_(model), page_(page), toolsLayout_(nullptr), toolRows_(nullptr) {
    // Builds the whole card once, with the tool area included; present() later decides what is
    // shown. The handlers below read server_ at the time of the click, so they act on the server
    // presented last.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* card = new SurfaceCard(this);
    outer->addWidget(card);
    auto* column = card->content();
    column->setSpacing(14);

    // Header.
    auto* header = new QHBoxLayout();
    header->setSpacing(10);
    auto* texts = new QVBoxLayout();
    texts->setSpacing(4);
    name_ = makeLabel({}, Fonts::ui(16, QFont::Medium), Palette::ink(), card);
    texts->addWidget(name_);
    address_ = new ElidedLabel({}, Fonts::mono(11), Palette::muted(), Qt::ElideMiddle, card);
    texts->addWidget(address_);
    status_ = makeLabel({}, Fonts::ui(11), Palette::muted(), card);
    texts->addWidget(status_);
    header->addLayout(texts, 1);
    auto* connect = new QuietButton("Connect", card);
    connect_ = connect;
    header->addWidget(connect, 0, Qt::AlignTop);
    auto* disconnect = new QuietButton("Disconnect", card);
    disconnect->setAccessibleName("Disconnect");
    disconnect_ = disconnect;
    header->addWidget(disconnect, 0, Qt::AlignTop);
    auto* trash = new PlainButton(Symbol{"trash"}, {}, Fonts::ui(14), Palette::muted(), card);
    trash->setSymbolPixels(16);
    trash->setToolTip("Delete this integration");
    trash->setAccessibleName("Delete this integration");
    trash_ = trash;
    header->addWidget(trash, 0, Qt::AlignTop);
    column->addLayout(header);
    // One handler serves both captions of this button, "Connect" and "Refresh tools". The nullopt
    // says that no token was pasted.
    QObject::connect(connect, &QAbstractButton::clicked, this,
                     [this] { model_.connectMCPServer(server_.id, std::nullopt); });
    QObject::connect(disconnect, &QAbstractButton::clicked, this,
                     [this] { model_.disconnectMCPServer(server_.id); });
    QObject::connect(trash, &QAbstractButton::clicked, this, [this] { page_->askToDelete(server_); });

    // The pasted token.
    auto* tokenContent = new QWidget();
    auto* tokenLine = new QHBoxLayout(tokenContent);
    tokenLine->setContentsMargins(0, 8, 0, 0);
    tokenLine->setSpacing(10);
    token_ = formField("Access token", "Paste a token from the service", true, tokenContent);
    tokenLine->addWidget(token_, 1, Qt::AlignVCenter);
    auto* save = new QuietButton("Save & connect", tokenContent);
    save->setAccessibleName("Save & connect");
    saveToken_ = save;
    tokenLine->addWidget(save, 0, Qt::AlignVCenter);
    auto* tokenDisclosure = new DisclosureSection(
        makeLabel("Use an access token instead of signing in", Fonts::ui(11), Palette::muted()), tokenContent,
        false, card);
    tokenDisclosure->header()->setAccessibleName("Use an access token instead of signing in");
    tokenSection_ = tokenDisclosure;
    column->addWidget(tokenDisclosure);
    QObject::connect(tokenDisclosure, &DisclosureSection::toggled, this,
                     [tokenDisclosure](bool expanded) { tokenDisclosure->setExpanded(expanded); });
    // Also fires when the field is cleared from code, which is how Save goes back to disabled
    // after a token has been submitted.
    QObject::connect(token_, &QLineEdit::textChanged, this,
                     [this] { saveToken_->setEnabled(!token_->text().isEmpty()); });
    QObject::connect(save, &QAbstractButton::clicked, this, [this] {
        // The token leaves the view at once.
        std::string pasted = token_->text().toStdString();
        token_->clear();
        model_.connectMCPServer(server_.id, std::move(pasted));
    });
    // An empty new field has not fired textChanged, so the starting state is set by hand.
    saveToken_->setEnabled(false);

    // The tools, while connected.
    tools_ = new QWidget(card);
    auto* tools = new QVBoxLayout(tools_);
    tools->setContentsMargins(0, 0, 0, 0);
    tools->setSpacing(14);
    tools->addWidget(new Divider(Qt::Horizontal, 1, tools_));
    noTools_ = makeLabel("This server lists no tools.", Fonts::ui(12), Palette::muted(), tools_);
    tools->addWidget(noTools_);
    allowAll_ = new QWidget(tools_);
    auto* allowColumn = new QVBoxLayout(allowAll_);
    allowColumn->setContentsMargins(0, 0, 0, 0);
    allowColumn->setSpacing(14);
    auto* allowLine = new QHBoxLayout();
    allowLine->setSpacing(16);
    auto* allowTexts = new QVBoxLayout();
    allowTexts->setSpacing(3);
    allowTexts->addWidget(makeLabel("Allow all", Fonts::ui(13, QFont::Medium), Palette::ink(), allowAll_));
    allowTexts->addWidget(makeLabel("Applies to the tools listed below. New or changed tools stay off.",
                                    Fonts::ui(11), Palette::muted(), allowAll_));
    allowLine->addLayout(allowTexts, 1);
    auto* allowSwitch = new ToggleSwitch({}, allowAll_);
    allowAllSwitch_ = allowSwitch;
    allowLine->addWidget(allowSwitch, 0, Qt::AlignVCenter);
    allowColumn->addLayout(allowLine);
    allowColumn->addWidget(new Divider(Qt::Horizontal, 1, allowAll_));
    tools->addWidget(allowAll_);
    auto* rows = new QWidget(tools_);
    toolsLayout_ = new QVBoxLayout(rows);
    toolsLayout_->setContentsMargins(0, 0, 0, 0);
    toolsLayout_->setSpacing(14);
    tools->addWidget(rows);
    column->addWidget(tools_);
    // Rows are keyed by tool name. As with the page's cards, the null layout from the initialiser
    // list is replaced here, before any present() can sync.
    toolRows_ = KeyedRows<std::string>(toolsLayout_);
    QObject::connect(allowSwitch, &ToggleSwitch::flipped, this,
                     [this](bool on) { model_.setAllMCPTools(on, server_.id); });
}

QWidget* ServerCard::tokenSection() const {
    return tokenSection_;
}

// Fills the card from the server and may be called repeatedly. server_ is replaced first because
// the buttons' handlers take their target from it.
void ServerCard::present(const MCPServer& server) {
    server_ = server;
    QString name = QString::fromStdString(server.name);
    name_->setText("@" + name);
    setAccessibleName("@" + name);
    static_cast<ElidedLabel*>(address_)->setText(QString::fromStdString(server.url));
    // The label cuts a long address in the middle, so the tooltip carries it in full.
    address_->setToolTip(QString::fromStdString(server.url));
    status_->setText(IntegrationsSettings::status(server));
    setTextColor(status_, server.isUsable() ? Palette::signal() : Palette::muted());
    QString action = server.connected ? "Refresh tools" : "Connect";
    connect_->setText(action);
    connect_->setAccessibleName(action);
    // The two captions differ in length, so the layout is told to ask for the button's size again.
    connect_->updateGeometry();
    disconnect_->setVisible(server.connected);

    tools_->setVisible(server.connected);
    // While disconnected the tool area is hidden as a whole, so its rows are left as they were and
    // brought up to date at the next present() with a connection.
    if (!server.connected) return;
    noTools_->setVisible(server.tools.empty());
    allowAll_->setVisible(!server.tools.empty());
    auto* allow = static_cast<ToggleSwitch*>(allowAllSwitch_);
    allow->setAccessibleName("Allow all tools for " + name);
    // On only when the enabled tools are as many as the listed ones: 4 of 5 shows as off. Without
    // the test for an empty list, 0 of 0 would count as all on.
    allow->setOn(!server.tools.empty() && server.enabledTools().size() == server.tools.size());
    // The rows are stored as plain QWidgets; the cast in the last function holds because the one
    // before it makes nothing but ToolRow.
    toolRows_.sync(
        server.tools, [](const MCPTool& tool) { return tool.name; },
        [this](const MCPTool&) { return new ToolRow(model_, nullptr); },
        [&server](QWidget* row, const MCPTool& tool) { static_cast<ToolRow*>(row)->present(server, tool); });
}

} // namespace brevant::views
