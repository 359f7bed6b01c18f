#pragma once

// Drives the real app the way assistive technology does: through the
// accessibility bus (AT-SPI) of the desktop session the test runs in. Controls
// are found by role and accessible name among what is showing on screen,
// buttons are pressed through their "Press" action, fields are clicked and
// typed into with synthesized key strokes (so the app sees the same edits a
// person makes), and labels are read by their names.
//
//   Accessibility bus;
//   Control app = bus.application("Brevant", 60s);
//   bus.press(bus.waitFor(app, Role::button, "Continue"));
//   bus.typeInto(bus.waitFor(app, Role::field, "Email address"), "ann@example.com");

#include <atspi/atspi.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brevant::testing {

// The roles the scenario looks for (Qt's mapping of its widgets).
enum class Role {
    any,
    button,
    label,
    field,
    text,
    checkBox,
    menuItem,
    dialog,
    frame,
    comboBox,
    link,
    progress,
    filler
};

// One accessible object of the app; holds a reference while it lives.
class Control {
public:
    Control() = default;
    explicit Control(AtspiAccessible* object); // takes over the reference
    explicit operator bool() const { return object_ != nullptr; }
    AtspiAccessible* object() const { return object_.get(); }

    std::string name() const;
    // What is said after the name (a banner's sentence, for example).
    std::string description() const;
    std::string roleName() const;
    Role role() const;
    bool showing() const;
    bool enabled() const;
    bool checked() const;
    // The text of a field or text view (empty when it has none).
    std::string text() const;
    std::vector<Control> children() const;
    // The control that holds this one (empty at the top).
    Control parent() const;
    // The on-screen rectangle: x, y, width, height.
    struct Rect {
        int x = 0, y = 0, width = 0, height = 0;
    };
    Rect extents() const;

private:
    std::shared_ptr<AtspiAccessible> object_;
};

class Accessibility {
public:
    using Clock = std::chrono::steady_clock;
    using Predicate = std::function<bool(const Control&)>;

    Accessibility();
    ~Accessibility();
    Accessibility(const Accessibility&) = delete;
    Accessibility& operator=(const Accessibility&) = delete;

    // The control that last took the keyboard focus, as the app announced it.
    // Popup menus and popovers are not among the application's children:
    // a screen reader, and this driver, meet them through the focus.
    Control focused();
    // Waits until a popup window (a menu, a popover) that the app showed
    // holds a control of that role and name, and returns it; the newest
    // popup is searched first.
    Control waitInPopup(Role role, const std::string& name,
                        std::chrono::seconds deadline = std::chrono::seconds(60));

    // The running application of that name on the bus, once it has shown up.
    Control application(const std::string& name, std::chrono::seconds deadline);
    // Whether an application of that name is on the bus now.
    bool hasApplication(const std::string& name);

    // Every showing control below `root` (depth first, in screen order) that
    // satisfies `match`; hidden subtrees are skipped.
    std::vector<Control> findAll(const Control& root, const Predicate& match);
    std::vector<Control> findAll(const Control& root, Role role, const std::string& name);
    Control find(const Control& root, Role role, const std::string& name);
    // The first showing control whose name or description contains `part`.
    Control findContaining(const Control& root, Role role, const std::string& part);

    // Waits (polling, up to `deadline`) until `match` finds a control; an
    // empty control when none came.
    Control waitFor(const Control& root, const Predicate& match,
                    std::chrono::seconds deadline = std::chrono::seconds(60));
    Control waitFor(const Control& root, Role role, const std::string& name,
                    std::chrono::seconds deadline = std::chrono::seconds(60));
    Control waitForContaining(const Control& root, Role role, const std::string& part,
                              std::chrono::seconds deadline = std::chrono::seconds(60));
    // Waits until `ready` holds; false after `deadline`.
    bool waitUntil(const std::function<bool()>& ready,
                   std::chrono::seconds deadline = std::chrono::seconds(60));

    // Runs the control's action of that name ("Press", "Toggle", ...).
    bool act(const Control& control, const std::string& action = "Press");
    // Presses a button, or toggles a check box (what a click does).
    bool press(const Control& control) { return act(control, "Press") || act(control, "Toggle"); }
    // Clicks the middle of the control with the pointer (or the point
    // `fromLeft` pixels in from its left edge).
    bool click(const Control& control, std::optional<int> fromLeft = std::nullopt);
    // Clicks the field and types `text` into it key by key.
    bool typeInto(const Control& control, const std::string& text);
    // Types into whatever has the keyboard focus.
    bool type(const std::string& text);
    // Presses one key by its X key symbol name ("Return", "End", "w", ...).
    bool key(const std::string& symbol);
    // Presses a key with Control held ("w" for Ctrl+W).
    bool control(const std::string& symbol);
    // Presses a key with Shift held ("Tab" for Shift+Tab).
    bool shifted(const std::string& symbol);

    // All names and roles below `root`, indented: what a failure prints.
    std::string describe(const Control& root);

private:
    static void focusChanged(AtspiEvent* event, void* self);
    static void shown(AtspiEvent* event, void* self);

    AtspiEventListener* focusListener_ = nullptr;
    AtspiEventListener* showListener_ = nullptr;
    Control focused_;
    // The windows without a place among the application's children that
    // were shown, newest last.
    std::vector<Control> popups_;

    void pump();
    bool withModifier(long mask, const std::string& symbol);
    void collect(const Control& node, const Predicate& match, std::vector<Control>& out, int depth);
    void describe(const Control& node, std::string& out, int depth);
};

} // namespace brevant::testing
