#pragma once

// What the tests of the chat, the draft card and the compose sheet share: the
// main window's content over a real model whose AI requests are answered by
// the assistant tests' scripted stand-in, a workspace written before the model
// starts, and finding buttons by what they read.

#include "ViewTestSupport.h"

#include "AssistantTestSupport.h"

#include "ChatView.h"
#include "RootView.h"
#include "UpdateNotice.h"

#include "Database.h"

#include <memory>
#include <vector>

namespace brevant::testing {

struct ChatViewFixture : ViewFixture {
    ScriptedAI ai;
    views::UpdateNotice notice;
    std::unique_ptr<views::RootView> root;
    // A window of the test's own (a card on its own), gone before the model.
    std::unique_ptr<QWidget> holder;

    ChatViewFixture() {
        adjustEnvironment = [this](AppModel::Environment& environment) { environment.answerAI = ai.seam(); };
    }
    // The model's workers call the seam: the views go, held requests go on,
    // and the model ends before the seam does.
    ~ChatViewFixture() override {
        holder.reset();
        root.reset();
        closeWindows();
        ai.release();
        endModel();
    }

    // Starts the model over this workspace (the sample when `demo`) with
    // `messages` stored in its knowledge base.
    AppModel& startWith(const WorkspaceState& state, const std::vector<MailMessage>& messages = {},
                        bool demo = false) {
        // The views of an earlier model go first.
        holder.reset();
        root.reset();
        std::filesystem::path workspace = demo ? sample() : personal();
        writeState(workspace, state);
        if (!messages.empty()) {
            MailDatabase database(workspace);
            database.upsert(messages);
        }
        return startModel(demo ? QStringList{"--demo"} : QStringList{});
    }

    // The main window's content on Ask anything, and its chat page.
    views::ChatView& showChat(QSize size = {1320, 880}) {
        root = std::make_unique<views::RootView>(*model, notice, [] {});
        model->setDestination(Destination::ask);
        present(root.get(), size);
        auto* chat = dynamic_cast<views::ChatView*>(root->screen());
        EXPECT_NE(chat, nullptr);
        return *chat;
    }

    void waitForAnswer() {
        EXPECT_TRUE(waitUntil([&] { return !model->asking(); }, 60));
        idle();
        settle();
    }
};

// The first button under `root` that reads `text` (or is named so), preferring a shown one.
inline QAbstractButton* button(QWidget* root, const QString& text) {
    QAbstractButton* hidden = nullptr;
    for (QAbstractButton* each : root->findChildren<QAbstractButton*>()) {
        if (each->text() != text && each->accessibleName() != text) continue;
        if (each->isVisibleTo(root->window())) return each;
        if (!hidden) hidden = each;
    }
    return hidden;
}

// Whether a button reading `text` is shown under `root`.
inline bool showsButton(QWidget* root, const QString& text) {
    QAbstractButton* found = button(root, text);
    return found && found->isVisibleTo(root->window());
}

// A message in the knowledge base with a subject and a body.
inline MailMessage mail(std::string id, std::string sender, std::string subject, std::string body, Date date,
                        std::string recipients = "me@example.com") {
    MailMessage made = message(std::move(id), std::move(sender), date, std::move(recipients));
    made.senderName = "Ann Lee";
    made.subject = std::move(subject);
    made.body = std::move(body);
    return made;
}

} // namespace brevant::testing
