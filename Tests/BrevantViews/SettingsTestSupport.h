#pragma once

// What the tests of the Settings window, the account editor and the first-run
// sheet share: the window over a real model, a foreground operation held
// until released (or stopped), typing as the user types, and the workspace
// file as written.

#include "ViewTestSupport.h"

#include "ConnectionsView/SettingsView.h"

#include <QLineEdit>
#include <QMessageBox>

#include <memory>
#include <string>

namespace brevant::testing {

struct SettingsFixture : ViewFixture {
    views::SettingsView* window = nullptr;

    // The Settings window over a started model, shown.
    views::SettingsView& openSettings() {
        window = new views::SettingsView(*model);
        present(window, window->size());
        return *window;
    }

    // The page of a tab, chosen as the user chooses it.
    template <class Page> Page& tab(const QString& tag) {
        click(window->tabButton(tag));
        settle();
        auto* page = dynamic_cast<Page*>(window->page(tag));
        EXPECT_NE(page, nullptr) << tag.toStdString();
        return *page;
    }

    // A foreground operation that runs until released, or until stopped.
    struct Hold {
        std::shared_ptr<Wakeup> wakeup;
        void release() {
            if (wakeup) wakeup->fire();
        }
    };
    // With `stopsAtOnce` false a stop is noticed only at the release (so
    // the "Stopping…" state can be looked at), and then ends it as stopped.
    std::shared_ptr<Hold> holdOperation(std::string title, bool stopsAtOnce = true) {
        auto hold = std::make_shared<Hold>();
        model->run(std::move(title), [hold, stopsAtOnce](TaskHandle task) -> QCoro::Task<void> {
            auto wakeup = std::make_shared<Wakeup>(stopsAtOnce ? task->stopToken() : std::stop_token());
            hold->wakeup = wakeup;
            co_await wakeup->wait();
            if (task->isCancelled()) throw Cancelled();
        });
        settle();
        return hold;
    }
    // Releases the operation and waits for its end.
    void release(const std::shared_ptr<Hold>& hold) {
        hold->release();
        EXPECT_TRUE(waitUntil([&] { return !model->busy(); }));
        settle();
    }

    // Types into a field as the user does (replacing what it held).
    static void type(QLineEdit* field, const QString& text) {
        ASSERT_NE(field, nullptr);
        field->setFocus();
        field->selectAll();
        if (text.isEmpty())
            QTest::keyClick(field, Qt::Key_Backspace);
        else
            QTest::keyClicks(field, text);
        settle(10);
    }

    // The open confirmation under a window, or null.
    static QMessageBox* confirmation(QWidget* window) {
        for (QMessageBox* box : window->findChildren<QMessageBox*>())
            if (box->isVisible()) return box;
        return nullptr;
    }
    // Presses a confirmation's button by its label (Cancel included).
    static void answer(QMessageBox* box, const QString& label) {
        ASSERT_NE(box, nullptr);
        for (QAbstractButton* button : box->buttons())
            if (button->text() == label || button->accessibleName() == label) {
                button->click();
                settle();
                return;
            }
        ADD_FAILURE() << "no button " << label.toStdString();
    }

    // The preferences as last written to the workspace file.
    Preferences writtenPreferences() {
        idle();
        return savedState(personal()).preferences;
    }
};

} // namespace brevant::testing
