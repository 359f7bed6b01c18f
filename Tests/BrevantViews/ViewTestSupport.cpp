/*
 * Drives real widgets for the view tests. A fixture builds a model around recording fakes; free
 * functions find widgets by accessible name, send them synthetic input and read back text, focus
 * marks and pixels. The input helpers let the event loop settle after acting, so a test can check
 * the result on its next line. Windows have to go before the model they show, and the destructor
 * keeps that order for windows still open.
 */
#include "ViewTestSupport.h"

#include <QAbstractScrollArea>
#include <QImage>
#include <QLineEdit>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QPointer>
#include <QShortcut>
#include <QTextEdit>

#include <algorithm>

namespace brevant::testing {

// Replaces any earlier model, so references to it dangle after this call. The old model is
// destroyed before the next environment is built.
AppModel& ViewFixture::startModel(QStringList extraArguments) {
    if (model) idle();
    model.reset();
    auto made = environment(std::move(extraArguments));
    made.opener = opener;
    made.clipboard = clipboard;
    // The answer is read when the panel is asked for, so a test may set panelAnswer after the
    // model has started.
    made.savePanel = [this](const std::string& proposed) {
        panelProposals.push_back(proposed);
        return panelAnswer;
    };
    // Runs last, so a test's hook can override even the fakes set just above.
    if (adjustEnvironment) adjustEnvironment(made);
    model = std::make_unique<AppModel>(std::move(made));
    idle();
    return *model;
}

ViewFixture::~ViewFixture() {
    closeWindows();
    // The save panel below is the model's: it ends first.
    endModel();
}

// Deleting one window can delete others it owns. The guarded pointers turn null then, which keeps
// the second loop from touching a dead widget.
void ViewFixture::closeWindows() {
    // A top-level widget with a parent (a sheet, a combo box's pop-up) goes
    // with that parent.
    std::vector<QPointer<QWidget>> windows;
    for (QWidget* window : QApplication::topLevelWidgets())
        windows.emplace_back(window);
    for (const QPointer<QWidget>& window : windows)
        if (window && !window->parentWidget()) delete window.data();
    settle(20);
}

bool shows(QWidget* root, const QString& name) {
    for (QWidget* widget : root->findChildren<QWidget*>())
        if (widget->accessibleName() == name && widget->isVisibleTo(root->window())) return true;
    return false;
}

QStringList shownTexts(QWidget* root) {
    QStringList texts;
    for (QLabel* label : root->findChildren<QLabel*>())
        if (label->isVisibleTo(root->window()) && !label->text().isEmpty()) texts << label->text();
    return texts;
}

void click(QWidget* widget) {
    ASSERT_NE(widget, nullptr);
    QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
    settle(20);
}

bool press(QWidget* widget, const QKeySequence& keys) {
    for (QShortcut* shortcut : widget->window()->findChildren<QShortcut*>()) {
        if (shortcut->key() != keys || !shortcut->isEnabled()) continue;
        Q_EMIT shortcut->activated();
        settle(20);
        return true;
    }
    return false;
}

void pressReturn(QWidget* dialog) {
    ASSERT_NE(dialog, nullptr);
    // Where the key goes: the control that has the dialog's focus, else the
    // dialog itself (which hands Return to its default button).
    QWidget* target = dialog->focusWidget() ? dialog->focusWidget() : dialog;
    QTest::keyClick(target, Qt::Key_Return);
    settle(20);
}

void present(QWidget* widget, QSize size) {
    widget->resize(size);
    widget->show();
    // Keyboard shortcuts reach only the active window.
    if (widget->isWindow()) {
        widget->activateWindow();
        QApplication::setActiveWindow(widget);
        (void)QTest::qWaitForWindowActive(widget, 2000);
    }
    settle(60);
}

// A stop seen before ends the walk, as does losing the focus; 200 steps bound a window whose focus
// never repeats.
TabStops walkTabStops(QWidget* window) {
    TabStops stops;
    window->setFocus();
    settle();
    std::vector<QWidget*> visited;
    for (int step = 0; step < 200; ++step) {
        QWidget* from = QApplication::focusWidget() ? QApplication::focusWidget() : window;
        QTest::keyClick(from, Qt::Key_Tab);
        settle(20);
        QWidget* focused = QApplication::focusWidget();
        if (!focused || std::find(visited.begin(), visited.end(), focused) != visited.end()) break;
        visited.push_back(focused);
        if (qobject_cast<QLineEdit*>(focused) || qobject_cast<QTextEdit*>(focused) ||
            qobject_cast<QPlainTextEdit*>(focused) || qobject_cast<QAbstractScrollArea*>(focused))
            continue;
        // The control is drawn with and without focus, and equal images mean the focus is
        // invisible. Focus is then given back so that the next Tab goes on from here.
        QImage withFocus = focused->grab().toImage();
        focused->clearFocus();
        settle(20);
        QImage without = focused->grab().toImage();
        focused->setFocus(Qt::TabFocusReason);
        settle(20);
        if (withFocus == without)
            stops.unmarked
                << QString("%1 \"%2\"").arg(focused->metaObject()->className(), focused->accessibleName());
    }
    stops.count = static_cast<int>(visited.size());
    return stops;
}

std::filesystem::path picture(QWidget* widget, const std::string& name) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The test "Suite.Case" with the name "detail" gives Suite-Case-detail.png; an empty name
    // leaves out the last dash.
    std::string test = info ? std::string(info->test_suite_name()) + "-" + info->name() : "picture";
    std::filesystem::path folder = std::filesystem::path(BREVANT_BINARY_DIR) / "view-pictures";
    std::filesystem::create_directories(folder);
    std::filesystem::path file = folder / (test + (name.empty() ? "" : "-" + name) + ".png");
    QPixmap shot = widget->grab();
    EXPECT_TRUE(shot.save(QString::fromStdString(file.string()))) << file;
    return file;
}

QColor pixel(QWidget* widget, QPoint at) {
    QImage image = widget->grab().toImage();
    // A grab has device pixels: at ratio 2 the point (10, 5) is read at (20, 10).
    qreal ratio = image.devicePixelRatio();
    return image.pixelColor(QPoint(static_cast<int>(at.x() * ratio), static_cast<int>(at.y() * ratio)));
}

} // namespace brevant::testing
