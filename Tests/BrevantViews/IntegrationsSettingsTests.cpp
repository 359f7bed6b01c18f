// The Integrations tab: adding (and the model's refusals), the cards in
// each state with their status lines, badges and tool switches, connecting
// with a pasted token against a scripted MCP server, disconnecting and the
// delete question.

#include "SettingsTestSupport.h"

#include "Components/Disclosure.h"
#include "Components/Palette.h"
#include "IntegrationsSettings.h"
#include "ScriptedHTTPServer.h"
#include "SettingsControls.h"

#include "Keychain.h"

#include <QLabel>
#include <QScrollArea>

#include <nlohmann/json.hpp>

#include <mutex>

using namespace brevant;
using namespace brevant::testing;
using namespace brevant::views;

namespace {

// Without a definition a tool gets 64 times 'a', so all tools made that way share one. A test in
// which approvals matter passes a different letter for each tool, since an approval counts only
// while it equals the tool's current definition.
MCPTool tool(std::string name, bool readOnly, bool destructive, std::string definition = "") {
    MCPTool made;
    made.name = name;
    made.readOnly = readOnly;
    made.destructive = destructive;
    made.definition = definition.empty() ? std::string(64, 'a') : definition;
    return made;
}

struct IntegrationsTabTest : SettingsFixture {
    // The servers go into the model before the settings open, so the tab is built with them there.
    // An empty list leaves the state untouched. startModel has to run first, because this uses the
    // model.
    IntegrationsSettings& integrationsTab(std::vector<MCPServer> servers = {}) {
        if (!servers.empty())
            model->updateState(Aspect::integrations,
                               [&](WorkspaceState& state) { state.mcpServers = servers; });
        openSettings();
        return tab<IntegrationsSettings>("integrations");
    }
    // Goes through the fields and the button as a user would and reports nothing back; callers
    // read the outcome from the error label or the card order.
    static void add(IntegrationsSettings& page, const QString& name, const QString& address) {
        type(page.nameField(), name);
        type(page.addressField(), address);
        click(page.addButton());
    }
};

// Follows the form through one success, three refusals and another success, to show that a refusal
// costs the user no typing and does not linger.
TEST_F(IntegrationsTabTest, AddingEmptiesTheFormOrShowsTheModelsRefusalAndKeepsTheText) {
    startModel();
    auto& page = integrationsTab();
    EXPECT_TRUE(page.cardOrder().empty());
    EXPECT_FALSE(page.addButton()->isEnabled());
    // The button asks only whether both fields hold any characters. A name of three spaces passes
    // that test once the address has its "x", and whether the values make sense is decided after
    // the press.
    type(page.nameField(), "   ");
    EXPECT_FALSE(page.addButton()->isEnabled());
    type(page.addressField(), "x");
    EXPECT_TRUE(page.addButton()->isEnabled()) << "spaces count as typed text";
    picture(window, "empty");

    add(page, "Trello", "https://mcp.trello.example/mcp");
    EXPECT_EQ(page.nameField()->text(), "");
    EXPECT_EQ(page.addressField()->text(), "");
    EXPECT_FALSE(page.addErrorLabel()->isVisible());
    ASSERT_EQ(page.cardOrder().size(), 1u);

    struct Case {
        QString name;
        QString address;
        QString refusal;
    };
    // Each row has one thing wrong, so the refusal can only be about that. " trello " is trimmed
    // and then matches the existing Trello despite the small letter, and the message repeats the
    // trimmed spelling as typed.
    const Case cases[] = {
        {"   ", "https://mcp.example.com/mcp",
         "Use 1–40 letters, numbers, spaces, dots, dashes, or underscores for the name."},
        {" trello ", "https://other.example.com/mcp", "You already have an integration named trello."},
        {"Notes", "http://mcp.example.com/mcp",
         "Enter the server's public https:// address, without a password, query, or port."},
    };
    for (const auto& c : cases) {
        // The fields still hold the text refused in the row before, so typing here has to replace
        // it; the checks below compare the whole field.
        add(page, c.name, c.address);
        ASSERT_TRUE(page.addErrorLabel()->isVisible()) << c.refusal.toStdString();
        EXPECT_EQ(page.addErrorLabel()->text(), c.refusal);
        EXPECT_EQ(page.nameField()->text(), c.name) << "the fields keep what was typed";
        EXPECT_EQ(page.addressField()->text(), c.address);
    }
    picture(window, "refused");
    // A later successful add clears the refusal; the new card comes last.
    add(page, "Notes", "https://mcp.notes.example/mcp");
    EXPECT_FALSE(page.addErrorLabel()->isVisible());
    ASSERT_EQ(page.cardOrder().size(), 2u);
    // cardOrder lists ids and card() turns an id into its card, so back() is the integration added
    // last.
    ServerCard* notes = page.card(page.cardOrder().back());
    EXPECT_EQ(notes->server().name, "Notes");
    EXPECT_EQ(notes->statusLabel()->text(), "Not connected");
    EXPECT_EQ(notes->connectButton()->text(), "Connect");
    EXPECT_FALSE(notes->disconnectButton()->isVisible());
    EXPECT_FALSE(notes->toolArea()->isVisible());
    EXPECT_FALSE(model->notice()) << "adding connects nothing and says nothing";
}

// The twenty servers are placed in the state directly and only the twenty-first goes through the
// form. Its name and address are both new, so it cannot be refused as a duplicate instead.
TEST_F(IntegrationsTabTest, TwentyIntegrationsAreTheLimit) {
    startModel();
    std::vector<MCPServer> many;
    for (int i = 0; i < 20; ++i)
        many.push_back(
            MCPServer::make("Server " + std::to_string(i), "https://s" + std::to_string(i) + ".example/mcp"));
    auto& page = integrationsTab(many);
    add(page, "One more", "https://more.example/mcp");
    EXPECT_EQ(page.addErrorLabel()->text(), "You can connect up to 20 integrations.");
}

// Both functions work on a plain record, so this test needs neither a model nor a window. It
// changes one record step by step and reads the status after each change.
TEST(IntegrationTexts, StatusAndBadgeFollowTheRecord) {
    MCPServer trello = MCPServer::make("Trello", "https://mcp.trello.example/mcp");
    // Each tool gets a definition of its own, from 64 times 'a' for tool0 to 64 times 'e' for
    // tool4.
    for (int i = 0; i < 5; ++i)
        trello.tools.push_back(tool("tool" + std::to_string(i), false, false, std::string(64, 'a' + i)));
    EXPECT_EQ(IntegrationsSettings::status(trello), "Not connected");
    trello.connected = true;
    EXPECT_EQ(IntegrationsSettings::status(trello), "Connected · turn on the tools the AI may use");
    // `enabled` maps a tool's name to the definition that was approved, not to a yes or no. Two
    // entries match their tools here, which gives "2 of 5".
    trello.enabled = {{"tool0", trello.tools[0].definition}, {"tool3", trello.tools[3].definition}};
    EXPECT_EQ(IntegrationsSettings::status(trello), "Connected · 2 of 5 tools on · tag @Trello in chat");
    // An approval of an older definition does not count.
    trello.enabled["tool4"] = std::string(64, 'z');
    // The map now has three entries, but tool4 is defined as 64 times 'e' and was approved as 64
    // times 'z'. The count compares definitions and stays at 2; the size of the map would have
    // given 3.
    EXPECT_EQ(IntegrationsSettings::status(trello), "Connected · 2 of 5 tools on · tag @Trello in chat");

    struct Case {
        bool readOnly;
        bool destructive;
        QString text;
        QColor colour;
    };
    // These are the four combinations of the two flags. The destructive flag decides first, then
    // the read-only one, and a tool with neither is taken to make changes.
    const Case cases[] = {
        {true, false, "Read-only", Palette::signal()},
        {false, true, "Can delete or overwrite", Palette::error()},
        {false, false, "Can make changes", Palette::violet()},
        // The server's flags are untrusted: claiming both shows the warning.
        {true, true, "Can delete or overwrite", Palette::error()},
    };
    for (const auto& c : cases) {
        auto badge = IntegrationsSettings::badge(tool("t", c.readOnly, c.destructive));
        EXPECT_EQ(badge.text, c.text);
        EXPECT_EQ(badge.colour, c.colour);
    }
}

// Walks one card through its life: shown with mixed approvals, a changed tool approved again, all
// tools on and off, and finally disconnected. After each press the test compares the stored
// approvals or the card's text, so the two cannot drift apart unnoticed.
TEST_F(IntegrationsTabTest, AConnectedCardShowsItsToolsAndTheSwitchesApproveThem) {
    startModel();
    MCPServer trello = MCPServer::make("Trello", "https://mcp.trello.example/mcp");
    trello.connected = true;
    MCPTool search = tool("search", true, false, std::string(64, 'b'));
    // Only this tool has a title. Its switch is found by the title, while toolRow and the stored
    // approvals go by the name "search".
    search.title = "Search cards";
    search.summary =
        "Finds cards on every board you can see, by their titles, descriptions, labels, members and "
        "due dates, and lists them with the board and list they are on, newest first, up to fifty at "
        "a time, with links that open each card in the browser.";
    MCPTool create = tool("create_card", false, false, std::string(64, 'c'));
    MCPTool archive = tool("archive", false, true, std::string(64, 'd'));
    MCPTool changed = tool("move", false, false, std::string(64, 'e'));
    MCPTool comment = tool("comment", false, false, std::string(64, 'f'));
    trello.tools = {search, create, archive, changed, comment};
    // "move" was approved as 64 times 'x' but is now 64 times 'e', so it counts as changed and
    // off. "create_card" and "comment" have no entry at all. That leaves search and archive, hence
    // "2 of 5" below.
    trello.enabled = {
        {"search", search.definition}, {"archive", archive.definition}, {"move", std::string(64, 'x')}};
    auto& page = integrationsTab({trello});
    ServerCard* card = page.card(trello.id);
    ASSERT_NE(card, nullptr);

    EXPECT_EQ(card->statusLabel()->text(), "Connected · 2 of 5 tools on · tag @Trello in chat");
    // The colour follows the tools and not the connection alone: signal while at least one is on,
    // and muted at the end of the switch checks, when the card is connected with none.
    EXPECT_EQ(card->statusLabel()->palette().color(QPalette::WindowText), Palette::signal());
    EXPECT_EQ(card->connectButton()->text(), "Refresh tools");
    EXPECT_TRUE(card->disconnectButton()->isVisible());
    // This pointer is used again after several presses, so the card has to keep the switch and
    // update it in place.
    auto* allowAll = find<ToggleSwitch>(card, "Allow all tools for Trello");
    ASSERT_NE(allowAll, nullptr);
    EXPECT_FALSE(allowAll->isChecked());
    EXPECT_TRUE(find<ToggleSwitch>(card, "Allow Search cards")->isChecked()) << "the title names the tool";
    EXPECT_FALSE(find<ToggleSwitch>(card, "Allow create_card")->isChecked());
    EXPECT_TRUE(shownTexts(card->toolRow("archive")).contains("Can delete or overwrite"));
    EXPECT_TRUE(shownTexts(card->toolRow("search")).contains("Read-only"));
    EXPECT_TRUE(shownTexts(card->toolRow("create_card")).contains("Can make changes"));
    EXPECT_TRUE(shownTexts(card->toolRow("move")).contains("Changed — turn on again"));
    EXPECT_FALSE(shownTexts(card->toolRow("search")).contains("Changed — turn on again"));
    // A changed tool looks off although the map still has an entry for it. The row's text tells it
    // apart from a tool that was not approved before.
    EXPECT_FALSE(find<ToggleSwitch>(card, "Allow move")->isChecked());
    picture(window, "connected");

    // Turning the changed tool on approves its new definition.
    click(find<ToggleSwitch>(card, "Allow move"));
    // The press replaces the stored value, 64 times 'x', with the current definition; leaving the
    // old entry would keep the tool off. at() throws if the entry is missing, which fails the test
    // too.
    EXPECT_EQ(model->state().mcpServers->at(0).enabled.at("move"), changed.definition);
    EXPECT_FALSE(shownTexts(card->toolRow("move")).contains("Changed — turn on again"));
    // The third tool is "move", now counted beside search and archive.
    EXPECT_EQ(card->statusLabel()->text(), "Connected · 3 of 5 tools on · tag @Trello in chat");
    // "Allow all" approves every listed tool, then none.
    click(allowAll);
    EXPECT_EQ(model->state().mcpServers->at(0).enabled.size(), 5u);
    // Takes one tool away so that four of five are on, the state in which the next press of "Allow
    // all" could go either way.
    click(find<ToggleSwitch>(card, "Allow create_card"));
    EXPECT_FALSE(model->state().mcpServers->at(0).enabled.count("create_card"));
    // With some tools off, "Allow all" turns the rest on. Only the press after this one, with all
    // five on, turns them all off.
    click(allowAll);
    EXPECT_EQ(model->state().mcpServers->at(0).enabled.size(), 5u);
    click(allowAll);
    EXPECT_TRUE(model->state().mcpServers->at(0).enabled.empty());
    EXPECT_EQ(card->statusLabel()->text(), "Connected · turn on the tools the AI may use");
    EXPECT_EQ(card->statusLabel()->palette().color(QPalette::WindowText), Palette::muted());
    // The file is read next, so the model gets time to finish saving first. Reading it straight
    // after the press could show the state before.
    idle();
    EXPECT_TRUE(savedState(personal()).mcpServers->at(0).enabled.empty());

    // Disconnect turns everything off at once, without asking.
    click(card->disconnectButton());
    EXPECT_EQ(card->statusLabel()->text(), "Not connected");
    // Only the tools disappear. The card stays in the list and can be connected again from the
    // same button.
    EXPECT_FALSE(card->toolArea()->isVisible());
    EXPECT_EQ(card->connectButton()->text(), "Connect");
    EXPECT_TRUE(card->tokenSection()->isVisible()) << "the token form shows in every state";
}

// A server may be connected and still offer nothing. The card then says so and leaves out the
// "Allow all" switch, which would have nothing to act on, while the status reads as for a server
// with no tool turned on.
TEST_F(IntegrationsTabTest, AServerWithoutToolsSaysSo) {
    startModel();
    MCPServer empty = MCPServer::make("Empty", "https://mcp.empty.example/mcp");
    empty.connected = true;
    auto& page = integrationsTab({empty});
    ServerCard* card = page.card(empty.id);
    EXPECT_TRUE(shownTexts(card).contains("This server lists no tools."));
    EXPECT_FALSE(shows(card, "Allow all tools for Empty"));
    EXPECT_EQ(card->statusLabel()->text(), "Connected · turn on the tools the AI may use");
}

TEST_F(IntegrationsTabTest, AToolWhoseNameCannotBeHandedToTheAIToolCannotBeTurnedOn) {
    startModel();
    MCPServer server = MCPServer::make("Odd", "https://mcp.odd.example/mcp");
    server.connected = true;
    // The two tools have the same flags and the same definition, so only the space in "odd name"
    // can be what disables its switch.
    server.tools = {tool("odd name", true, false), tool("fine", true, false)};
    auto& page = integrationsTab({server});
    ServerCard* card = page.card(server.id);
    EXPECT_FALSE(find<ToggleSwitch>(card, "Allow odd name")->isEnabled());
    EXPECT_TRUE(find<ToggleSwitch>(card, "Allow fine")->isEnabled());
}

// Goes through the ways out of the question. Cancel and Return must keep both servers; only Delete
// removes one, and only the one that was asked about.
TEST_F(IntegrationsTabTest, DeletingAsksWithTheCardsNameAndCancelKeepsIt) {
    startModel();
    MCPServer trello = MCPServer::make("Trello", "https://mcp.trello.example/mcp");
    MCPServer notes = MCPServer::make("Notes", "https://mcp.notes.example/mcp");
    // A sign-in is stored for Trello so that the last check has something to miss. With nothing
    // stored, a failed read would prove nothing.
    MailKeychain::save("stored-token", trello.id, "mcp", *secrets);
    auto& page = integrationsTab({trello, notes});
    click(page.card(trello.id)->trashButton());
    QMessageBox* box = confirmation(window);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->text(), "Delete Trello?");
    EXPECT_EQ(box->informativeText(),
              "Removes it and its saved sign-in from this computer. Revoke Brevant in the "
              "service too, if it lists connected apps.");
    picture(box, "question");
    answer(box, "Cancel");
    EXPECT_FALSE(page.deleting());
    EXPECT_EQ(model->state().mcpServers->size(), 2u);

    click(page.card(notes.id)->trashButton());
    // Asks about the other card after a cancelled question, so a name left over from Trello would
    // show up here.
    EXPECT_EQ(confirmation(window)->text(), "Delete Notes?");
    answer(confirmation(window), "Cancel");
    // Return takes Cancel.
    click(page.card(notes.id)->trashButton());
    // Return presses the default button of the question, so a hasty key press must not delete
    // anything. The missing dialog afterwards shows that the key did close it.
    pressReturn(confirmation(window));
    EXPECT_EQ(confirmation(window), nullptr);
    EXPECT_FALSE(page.deleting());
    EXPECT_EQ(model->state().mcpServers->size(), 2u);
    click(page.card(trello.id)->trashButton());
    answer(confirmation(window), "Delete");
    settle();
    // An ASSERT on the count: exactly one server went, and Notes is still there.
    ASSERT_EQ(model->state().mcpServers->size(), 1u);
    EXPECT_EQ(page.card(trello.id), nullptr);
    // The same read would have returned "stored-token" before. That it throws now shows the
    // sign-in was deleted together with the card.
    EXPECT_THROW(MailKeychain::read(trello.id, "mcp", *secrets), BrevantError);
}

// ---- Connecting with a pasted token ----

// An MCP endpoint that takes one bearer token and lists five tools.
struct TokenServer {
    // The handler holds this for the whole of a request, because all requests share the token, the
    // list of seen headers and the tools.
    std::mutex mutex;
    std::string token = "paste-123";
    std::vector<std::string> seen;
    // The entries differ in what they leave out. Only "search" has a title, so the others are
    // shown by name. "archive" has no hints at all, and "label" claims to be both read-only and
    // destructive, which the card has to show as the warning.
    nlohmann::json tools = nlohmann::json::array({
        {{"name", "search"}, {"title", "Search cards"}, {"annotations", {{"readOnlyHint", true}}}},
        {{"name", "create"}, {"description", "Makes a card."}, {"annotations", {{"destructiveHint", false}}}},
        {{"name", "archive"}},
        {{"name", "comment"}, {"annotations", {{"destructiveHint", false}}}},
        {{"name", "label"}, {"annotations", {{"readOnlyHint", true}, {"destructiveHint", true}}}},
    });
    // Declared last on purpose: the handler uses the members above, so they must exist before the
    // server starts and outlive it when it stops. It also captures `this`, so the object must stay
    // where it was built.
    ScriptedHTTPServer server{[this](const ScriptedHTTPServer::Request& request) {
        std::lock_guard lock(mutex);
        seen.push_back(request.header("Authorization").value_or(""));
        // A missing header is an empty optional and differs from any string, so a request without
        // a token gets the same 403 as one with a wrong token.
        if (request.header("Authorization") != "Bearer " + token)
            return ScriptedHTTPServer::Response{403, {}, "", {}, {}};
        // With the last argument false, a bad body gives a discarded value instead of an
        // exception. That is no object, so it is answered with 202, as is a notification, which in
        // JSON-RPC has no id and expects no result.
        auto message = nlohmann::json::parse(request.body, nullptr, false);
        if (!message.is_object() || !message.contains("id"))
            return ScriptedHTTPServer::Response{202, {}, "", {}, {}};
        std::string method = message.value("method", "");
        // Each request with an id that is not "initialize" gets the tool list, whatever its
        // method. A test that needs another method has to add its answer here.
        nlohmann::json result = method == "initialize" ? nlohmann::json{{"protocolVersion", "2025-11-25"}}
                                                       : nlohmann::json{{"tools", tools}};
        // The id goes back unchanged, because JSON-RPC matches an answer to its request by it.
        return ScriptedHTTPServer::Response::json(
            nlohmann::json{{"jsonrpc", "2.0"}, {"id", message["id"]}, {"result", result}}.dump());
    }};
};

// Takes a token from the field through the peer to the key store, then tests what a refresh and a
// disconnect do to the approvals. The token must end up in the key store and nowhere in the saved
// workspace.
TEST_F(IntegrationsTabTest, APastedTokenConnectsTheCardAndLeavesTheFieldAtOnce) {
    TokenServer peer;
    startModel();
    // The server is put in the state directly and not through the form, so the peer's local
    // address does not meet the form's address check.
    MCPServer trello = MCPServer::make("Trello", peer.server.url("/mcp"));
    auto& page = integrationsTab({trello});
    ServerCard* card = page.card(trello.id);
    // The token section starts closed, and its field is visible only after its header is pressed.
    // The cast is unchecked and relies on tokenSection() really being a DisclosureSection.
    click(static_cast<DisclosureSection*>(card->tokenSection())->header());
    ASSERT_TRUE(card->tokenField()->isVisible());
    EXPECT_EQ(card->tokenField()->placeholderText(), "Paste a token from the service");
    EXPECT_EQ(card->tokenField()->echoMode(), QLineEdit::Password);
    EXPECT_FALSE(card->saveTokenButton()->isEnabled());
    // The peer accepts only "Bearer paste-123", so the connection succeeds only if the spaces are
    // trimmed before the token is used. The stored token is compared without them too.
    type(card->tokenField(), "  paste-123  ");
    EXPECT_TRUE(card->saveTokenButton()->isEnabled());
    click(card->saveTokenButton());
    // Checked before any waiting, so the field has to be emptied by the press itself, whatever the
    // server answers later.
    EXPECT_EQ(card->tokenField()->text(), "") << "the token leaves the view on the press";
    // The page is disabled while the operation runs.
    if (model->busy()) {
        EXPECT_FALSE(page.scroll()->isEnabled());
    }
    ASSERT_TRUE(waitUntil([&] { return !model->busy(); }, 60));
    settle();
    ASSERT_FALSE(model->error()) << *model->error();
    EXPECT_TRUE(page.scroll()->isEnabled());
    EXPECT_EQ(model->notice(), "Connected Trello. Choose which of its 5 tools Brevant may use.");
    // The notice is checked twice, in the model and in the window's banner, because the user sees
    // only the second.
    EXPECT_EQ(window->bannerText()->textLabel()->text(),
              "Connected Trello. Choose which of its 5 tools Brevant may use.");
    EXPECT_EQ(card->statusLabel()->text(), "Connected · turn on the tools the AI may use");
    EXPECT_TRUE(card->toolArea()->isVisible());
    EXPECT_TRUE(shownTexts(card->toolRow("label")).contains("Can delete or overwrite"));
    EXPECT_TRUE(shownTexts(card->toolRow("create")).contains("Can make changes"));
    // The two checks belong together: the token is in the key store under the server's id, and the
    // workspace file does not contain it.
    EXPECT_EQ(MailKeychain::read(trello.id, "mcp", *secrets), "paste-123");
    EXPECT_EQ(readFile(personal() / "workspace.json").find("paste-123"), std::string::npos);

    // Two tools on, then Refresh keeps them.
    // Each switch is pressed once the card shows what the last one did.
    auto flip = [&](const QString& name, const QString& status) {
        // Looked up anew at each call, so a switch the card has replaced since the last press is
        // not used.
        auto* toggle = find<ToggleSwitch>(card, name);
        // A press on a hidden, disabled or not yet laid out switch would be lost, so the helper
        // waits for all three. A failed ASSERT in here leaves only this helper, not the whole
        // test.
        ASSERT_TRUE(waitUntil([&] {
            return toggle->isEnabled() && toggle->isVisible() && !toggle->size().isEmpty();
        })) << name.toStdString();
        click(toggle);
        // Waits for the exact count and not for any change, so the next press cannot start from a
        // half-updated card.
        ASSERT_TRUE(waitUntil([&] { return card->statusLabel()->text() == status; }))
            << card->statusLabel()->text().toStdString();
    };
    flip("Allow Search cards", "Connected · 1 of 5 tools on · tag @Trello in chat");
    flip("Allow comment", "Connected · 2 of 5 tools on · tag @Trello in chat");
    picture(window, "");
    // The same button that connects a card refreshes it once it is connected. The peer still sends
    // the same five tools, so both approvals still match and the count stays at 2.
    click(card->connectButton());
    ASSERT_TRUE(waitUntil([&] { return !model->busy(); }, 60));
    settle();
    EXPECT_EQ(model->notice(), "Refreshed Trello.");
    EXPECT_EQ(card->statusLabel()->text(), "Connected · 2 of 5 tools on · tag @Trello in chat");

    // After Disconnect a new connect starts with everything off.
    click(card->disconnectButton());
    // Puts the token in the key store by hand, so the next press can connect without going through
    // the token form.
    MailKeychain::save("paste-123", trello.id, "mcp", *secrets);
    click(card->connectButton());
    ASSERT_TRUE(waitUntil([&] { return !model->busy(); }, 60));
    settle();
    // The notice is that of a first connection and not "Refreshed Trello.", so after a disconnect
    // the user is asked to choose the tools again.
    EXPECT_EQ(model->notice(), "Connected Trello. Choose which of its 5 tools Brevant may use.");
}

} // namespace
