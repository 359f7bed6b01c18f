#pragma once

// The Integrations tab: remote MCP servers the user adds under a name (the
// tag written after "@") and a public https address, signs in to (through
// the browser or with a pasted access token), whose tools the AI may use
// once switched on here, and which can be refreshed, disconnected and
// deleted. Every change is a model call; the page keeps only what is being
// typed and which integration awaits deletion. Outcomes of connecting show
// as the Settings window's banner. The whole page is disabled while a
// foreground operation runs.

#include "Components/KeyedRows.h"
#include "Screen.h"

#include <QMessageBox>
#include <QPointer>

#include <optional>
#include <string>

class QAbstractButton;
class QLabel;
class QLineEdit;

class QScrollArea;
class QVBoxLayout;

namespace brevant::views {

class ServerCard;

class IntegrationsSettings final : public Screen {
    Q_OBJECT

public:
    explicit IntegrationsSettings(AppModel& model, QWidget* parent = nullptr);
    ~IntegrationsSettings() override;

    void sync(Aspects aspects) override;

    QLineEdit* nameField() const { return name_; }
    QLineEdit* addressField() const { return url_; }
    QAbstractButton* addButton() const { return add_; }
    QLabel* addErrorLabel() const { return addErrorLabel_; }
    const std::optional<std::string>& addError() const { return addError_; }
    ServerCard* card(const UUID& id) const { return cards_.row(id); }
    const std::vector<UUID>& cardOrder() const { return cards_.keys(); }
    QMessageBox* deletion() const { return deletion_; }
    const std::optional<MCPServer>& deleting() const { return deleting_; }
    QScrollArea* scroll() const { return scroll_; }

    // Asks whether to delete the integration.
    void askToDelete(const MCPServer& server);

    // A tool's status line and badge.
    static QString status(const MCPServer& server);
    struct Badge {
        QString text;
        QColor colour;
    };
    static Badge badge(const MCPTool& tool);

private:
    void add();
    void refreshAdd();

    QScrollArea* scroll_;
    QLineEdit* name_;
    QLineEdit* url_;
    QAbstractButton* add_;
    QLabel* addErrorLabel_;
    std::optional<std::string> addError_;
    std::optional<MCPServer> deleting_;
    QPointer<QMessageBox> deletion_;
    QVBoxLayout* cardsLayout_;
    KeyedRows<UUID, ServerCard> cards_;
};

// One integration: its tag, address and status; Connect or Refresh tools,
// Disconnect and the trash; the pasted-token form; and, while connected, its
// tools with their switches.
class ServerCard final : public QWidget {
    Q_OBJECT

public:
    ServerCard(AppModel& model, IntegrationsSettings* page, QWidget* parent = nullptr);
    void present(const MCPServer& server);

    const MCPServer& server() const { return server_; }
    QLabel* statusLabel() const { return status_; }
    QAbstractButton* connectButton() const { return connect_; }
    QAbstractButton* disconnectButton() const { return disconnect_; }
    QAbstractButton* trashButton() const { return trash_; }
    QLineEdit* tokenField() const { return token_; }
    QAbstractButton* saveTokenButton() const { return saveToken_; }
    QWidget* tokenSection() const;
    QWidget* toolArea() const { return tools_; }
    QWidget* toolRow(const std::string& name) const { return toolRows_.row(name); }

private:
    AppModel& model_;
    IntegrationsSettings* page_;
    MCPServer server_;
    QLabel* name_;
    QWidget* address_;
    QLabel* status_;
    QAbstractButton* connect_;
    QAbstractButton* disconnect_;
    QAbstractButton* trash_;
    QWidget* tokenSection_;
    QLineEdit* token_;
    QAbstractButton* saveToken_;
    QWidget* tools_;
    QLabel* noTools_;
    QWidget* allowAll_;
    QAbstractButton* allowAllSwitch_;
    QVBoxLayout* toolsLayout_;
    KeyedRows<std::string> toolRows_;
};

} // namespace brevant::views
