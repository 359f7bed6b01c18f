#pragma once

// What the screens' tests share: a real model with the model tests' fakes
// plus a recording URL opener, clipboard and save panel; finding widgets by
// their accessible names; clicking and typing; and writing the picture a
// test checked into view-pictures/ in the build folder.

#include "ModelTestSupport.h"

#include <QAbstractButton>
#include <QApplication>
#include <QLabel>
#include <QTest>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace brevant::testing {

class RecordingOpener final : public URLOpener {
public:
    bool open(const std::string& url) override {
        opened.push_back(url);
        return true;
    }
    std::vector<std::string> opened;
};

class RecordingClipboard final : public Clipboard {
public:
    void setText(const std::string& text) override { texts.push_back(text); }
    std::vector<std::string> texts;
};

struct ViewFixture : ModelFixture {
    std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
    std::shared_ptr<RecordingClipboard> clipboard = std::make_shared<RecordingClipboard>();
    std::vector<std::string> panelProposals;
    std::optional<std::filesystem::path> panelAnswer;
    // Changes the model's environment before each start (a test's AI seam, transport).
    std::function<void(AppModel::Environment&)> adjustEnvironment;

    // A model over this test's data folder with the recording services.
    AppModel& startModel(QStringList extraArguments = {});
    // Deletes every window and sheet: they go before the model they show.
    // The test's own widgets it holds elsewhere go before this.
    void closeWindows();
    ~ViewFixture() override;
};

// The first widget under `root` of type T whose accessible name is `name`,
// preferring one that is shown.
template <class T = QWidget> T* find(QWidget* root, const QString& name) {
    T* hidden = nullptr;
    for (T* widget : root->findChildren<T*>()) {
        if (widget->accessibleName() != name) continue;
        if (widget->isVisibleTo(root->window())) return widget;
        if (!hidden) hidden = widget;
    }
    return hidden;
}

// Whether a widget under `root` with that accessible name is shown.
bool shows(QWidget* root, const QString& name);
// The texts of the labels shown under `root`, in no particular order.
QStringList shownTexts(QWidget* root);

void click(QWidget* widget);
// Triggers the keyboard shortcut `keys` of the window `widget` is in (the
// offscreen platform delivers no shortcuts, so the shortcut is found and
// activated as the desktop's key press would); false when there is none
// that is enabled.
bool press(QWidget* widget, const QKeySequence& keys);
// Presses Return in a dialog as the keyboard would: to its focused control.
void pressReturn(QWidget* dialog);
// Shows a top-level widget at a size and lets it lay out and paint.
void present(QWidget* widget, QSize size);
// Presses Tab in `window` from its first control until the focus comes
// back round, and names every control reached that looks the same with and
// without the focus (text fields and scroll areas aside: a text cursor or
// the arrow keys' scrolling shows where they are).
struct TabStops {
    int count = 0;
    QStringList unmarked;
};
TabStops walkTabStops(QWidget* window);

// Writes what `widget` shows as a PNG named after the running test and
// `name`, and returns its path.
std::filesystem::path picture(QWidget* widget, const std::string& name);

// The colour at a point of what the widget shows.
QColor pixel(QWidget* widget, QPoint at);

} // namespace brevant::testing
