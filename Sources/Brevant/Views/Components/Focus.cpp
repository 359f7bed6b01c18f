#include "Focus.h"

#include <QApplication>
#include <QFocusEvent>
#include <QPointer>
#include <QStackedWidget>
#include <QTimer>
#include <QWidget>

namespace brevant::views {

namespace {

bool fromKeyboard(Qt::FocusReason reason) {
    return reason == Qt::TabFocusReason || reason == Qt::BacktabFocusReason ||
           reason == Qt::ShortcutFocusReason;
}

// A control that Tab could reach now, outside the control that leaves.
bool canTake(QWidget* widget, QWidget* window, QWidget* leaving) {
    return widget != leaving && !leaving->isAncestorOf(widget) && widget->window() == window &&
           (widget->focusPolicy() & Qt::TabFocus) && widget->isEnabled() && widget->isVisibleTo(window);
}

// A page of a stack (a screen, a settings tab): the focus does not wander
// from it into the sidebar or another page.
bool isPage(QWidget* group) {
    return qobject_cast<QStackedWidget*>(group->parentWidget()) != nullptr;
}

QWidget* neighbourOf(QWidget* leaving, QWidget* focused) {
    QWidget* window = leaving->window();
    for (QWidget* group = leaving->parentWidget(); group; group = group->parentWidget()) {
        // The chain goes round through the window: each way ends there.
        for (QWidget* next = focused->nextInFocusChain(); next && next != focused && next != window;
             next = next->nextInFocusChain())
            if (group->isAncestorOf(next) && canTake(next, window, leaving)) return next;
        for (QWidget* before = focused->previousInFocusChain();
             before && before != focused && before != window; before = before->previousInFocusChain())
            if (group->isAncestorOf(before) && canTake(before, window, leaving)) return before;
        if (group->isWindow() || isPage(group)) break;
    }
    // Nothing left to reach: the container keeps the focus, so that Tab goes
    // on from where the control was.
    for (QWidget* container = leaving->parentWidget(); container; container = container->parentWidget()) {
        if (container->isEnabled() && container->isVisibleTo(window) &&
            (container->isWindow() || !container->isHidden()))
            return container;
        if (container->isWindow()) break;
    }
    return nullptr;
}

void handFocusOn(QWidget* leaving, QWidget* focused) {
    QWidget* target = neighbourOf(leaving, focused);
    // A programmatic move: no scrolling into view, and the ring stays as it
    // was (on after the keyboard, off after a click).
    if (target)
        target->setFocus(Qt::OtherFocusReason);
    else
        focused->clearFocus();
}

class FocusTracker final : public QObject {
public:
    explicit FocusTracker(QApplication* app) : QObject(app) {
        QObject::connect(app, &QApplication::focusChanged, this,
                         [this](QWidget*, QWidget* now) { focused_ = now; });
        focused_ = QApplication::focusWidget();
    }

    // Whether the focus shows its ring.
    bool keyboard = false;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        switch (event->type()) {
        case QEvent::FocusIn: {
            auto reason = static_cast<QFocusEvent*>(event)->reason();
            // The toolkit also says "Tab" when it passes the focus on from a
            // field disabled under a click: only a key makes it keyboard focus.
            if (fromKeyboard(reason) && !pointerLast_)
                keyboard = true;
            else if (reason == Qt::MouseFocusReason || fromKeyboard(reason))
                keyboard = false;
            // Other reasons (a window coming back, a popup closing, a move
            // made by the app) keep what the last input showed.
            break;
        }
        case QEvent::KeyPress:
        case QEvent::ShortcutOverride:
            pointerLast_ = false;
            break;
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
        case QEvent::TouchBegin:
            pointerLast_ = true;
            if (keyboard) {
                keyboard = false;
                if (QWidget* focused = QApplication::focusWidget()) focused->update();
            }
            break;
        case QEvent::Hide:
            // Sent before the toolkit would pass the focus on along the whole
            // window (scrolling to it): hand it to a neighbour first.
            if (!event->spontaneous()) {
                if (QWidget* widget = holdingFocus(watched); widget && !widget->isWindow() &&
                                                             widget->parentWidget() &&
                                                             widget->parentWidget()->isVisible())
                    moveFocusOutOf(widget);
            }
            break;
        case QEvent::DeferredDelete:
            if (QWidget* widget = holdingFocus(watched); widget && !widget->isWindow())
                moveFocusOutOf(widget);
            break;
        case QEvent::FocusOut:
            // A row or card holding the focus was disabled: the toolkit drops
            // the focus altogether. Give it to a neighbour once that is done.
            // (Sent before the toolkit says the focus changed, so the widget
            // kept is still the one that loses it.)
            if (static_cast<QFocusEvent*>(event)->reason() == Qt::OtherFocusReason && focused_ &&
                watched == focused_.data()) {
                QWidget* widget = focused_;
                if (!widget->isEnabled() && !widget->isWindow() && widget->isVisible()) {
                    QPointer<QWidget> window = widget->window();
                    QTimer::singleShot(0, widget, [widget, window] {
                        if (window && !window->focusWidget() && widget->isVisible() && !widget->isEnabled())
                            handFocusOn(widget, widget);
                    });
                }
            }
            break;
        default:
            break;
        }
        return false;
    }

private:
    // The focused widget, or the one of its parents that `object` is; null
    // when `object` holds no focus. Found by address alone: the filter sees
    // every object of the app, also those of the web engine's browser core,
    // which are built without type information, so it asks nothing of an
    // object before it knows it is a widget.
    QWidget* holdingFocus(QObject* object) const {
        for (QWidget* widget = focused_; widget; widget = widget->parentWidget())
            if (widget == object) return widget;
        return nullptr;
    }

    // The last input was the mouse's (or a touch), not a key.
    bool pointerLast_ = false;
    // The focus as the application last reported it.
    QPointer<QWidget> focused_;
};

FocusTracker* tracker() {
    static QPointer<FocusTracker> instance;
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    if (!instance && app) {
        instance = new FocusTracker(app);
        app->installEventFilter(instance);
    }
    return instance;
}

} // namespace

void trackKeyboardFocus() {
    tracker();
}

bool showsFocusRing(const QWidget* widget) {
    if (!widget->hasFocus()) return false;
    FocusTracker* focus = tracker();
    return focus && focus->keyboard;
}

bool moveFocusOutOf(QWidget* leaving) {
    if (!leaving || leaving->isWindow()) return false;
    QWidget* focused = leaving->window()->focusWidget();
    if (!focused || (focused != leaving && !leaving->isAncestorOf(focused))) return false;
    handFocusOn(leaving, focused);
    return true;
}

} // namespace brevant::views
