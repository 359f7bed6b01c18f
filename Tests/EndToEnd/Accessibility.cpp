/*
 * Reads and operates another program's user interface over AT-SPI, and sends it synthesized mouse
 * and key input. Control wraps one accessible object and asks the app again for each name, state
 * or rectangle. Accessibility builds its searches on one walk, collect, which passes over controls
 * that are not showing; the waiting calls repeat a search until it succeeds or time runs out. Two
 * listeners record the last focused control and recently shown popups in focused_ and popups_, and
 * pump gives them their turn, so the waiting and searching calls run it before they look.
 */
#include "Accessibility.h"

#include <map>
#include <thread>

namespace brevant::testing {

namespace {

// Takes ownership of a string the library allocated: copies it, then frees the original. Null,
// which the getters return on failure, becomes an empty string.
std::string taken(gchar* text) {
    if (!text) return {};
    std::string out(text);
    g_free(text);
    return out;
}

// Drops the error and resets the caller's pointer, which is why it is passed by reference. GLib
// expects a null error at the start of a call, so a variable that is used for several calls must
// pass through here after each one.
void forget(GError*& error) {
    if (error) g_error_free(error);
    error = nullptr;
}

} // namespace

namespace {

// Whether the control plays the role; `field` takes in every editable text
// (Qt gives a line edit the role of a text view, a password field its own).
bool plays(const Control& control, Role role) {
    // Asking for Role::any accepts every control. The reverse does not hold: a control whose own
    // role maps to any is found only by asking for any.
    if (role == Role::any) return true;
    Role own = control.role();
    return own == role || (role == Role::field && own == Role::text);
}

// Matches a case-sensitive substring of either text, so a sentence given only as the description
// is found too.
bool mentions(const Control& control, const std::string& part) {
    return control.name().find(part) != std::string::npos ||
           control.description().find(part) != std::string::npos;
}

} // namespace

// ---- Control ----

Control::Control(AtspiAccessible* object)
    : object_(object, [](AtspiAccessible* held) {
          // A shared_ptr built from a pointer and a deleter runs the deleter even when the pointer
          // is null, hence the test. Copies of a Control share this one reference, and the last
          // copy to go releases it.
          if (held) g_object_unref(held);
      }) {}

// An empty result can mean an empty name, an empty Control or a failed call; the caller cannot
// tell these apart. description and roleName work the same way.
std::string Control::name() const {
    if (!object_) return {};
    GError* error = nullptr;
    std::string out = taken(atspi_accessible_get_name(object_.get(), &error));
    forget(error);
    return out;
}

std::string Control::description() const {
    if (!object_) return {};
    GError* error = nullptr;
    std::string out = taken(atspi_accessible_get_description(object_.get(), &error));
    forget(error);
    return out;
}

std::string Control::roleName() const {
    if (!object_) return {};
    GError* error = nullptr;
    std::string out = taken(atspi_accessible_get_role_name(object_.get(), &error));
    forget(error);
    return out;
}

// Folds the many AT-SPI roles into the few that searches use, so a toggle button counts as a
// button and a radio button as a check box.
Role Control::role() const {
    if (!object_) return Role::any;
    GError* error = nullptr;
    AtspiRole role = atspi_accessible_get_role(object_.get(), &error);
    forget(error);
    switch (role) {
    case ATSPI_ROLE_PUSH_BUTTON:
    case ATSPI_ROLE_TOGGLE_BUTTON:
        return Role::button;
    case ATSPI_ROLE_LABEL:
    case ATSPI_ROLE_STATIC:
        return Role::label;
    case ATSPI_ROLE_ENTRY:
    case ATSPI_ROLE_PASSWORD_TEXT:
        return Role::field;
    case ATSPI_ROLE_TEXT:
    case ATSPI_ROLE_PARAGRAPH:
        return Role::text;
    case ATSPI_ROLE_CHECK_BOX:
    case ATSPI_ROLE_RADIO_BUTTON:
        return Role::checkBox;
    case ATSPI_ROLE_MENU_ITEM:
    case ATSPI_ROLE_MENU:
        return Role::menuItem;
    case ATSPI_ROLE_DIALOG:
        return Role::dialog;
    case ATSPI_ROLE_FRAME:
    case ATSPI_ROLE_WINDOW:
        return Role::frame;
    case ATSPI_ROLE_COMBO_BOX:
        return Role::comboBox;
    case ATSPI_ROLE_LINK:
        return Role::link;
    case ATSPI_ROLE_PROGRESS_BAR:
        return Role::progress;
    case ATSPI_ROLE_FILLER:
    case ATSPI_ROLE_PANEL:
        return Role::filler;
    // Unlisted roles, and usually failed queries, end up as any, the same value an empty Control
    // gives.
    default:
        return Role::any;
    }
}

namespace {

// The object must not be null; callers check that first. The state set is a new reference,
// released here after the one lookup.
bool hasState(AtspiAccessible* object, AtspiStateType state) {
    AtspiStateSet* states = atspi_accessible_get_state_set(object);
    if (!states) return false;
    bool out = atspi_state_set_contains(states, state);
    g_object_unref(states);
    return out;
}

} // namespace

bool Control::showing() const {
    return object_ && hasState(object_.get(), ATSPI_STATE_SHOWING);
}

bool Control::enabled() const {
    return object_ && hasState(object_.get(), ATSPI_STATE_ENABLED);
}

bool Control::checked() const {
    return object_ && hasState(object_.get(), ATSPI_STATE_CHECKED);
}

std::string Control::text() const {
    if (!object_) return {};
    AtspiText* text = atspi_accessible_get_text_iface(object_.get());
    if (!text) return {};
    GError* error = nullptr;
    gint count = atspi_text_get_character_count(text, &error);
    forget(error);
    // Offsets count characters, not bytes, so 0 to count covers the whole text. A failed count is
    // negative and gives an empty string without a second call.
    std::string out = count > 0 ? taken(atspi_text_get_text(text, 0, count, &error)) : std::string();
    forget(error);
    g_object_unref(text);
    return out;
}

std::vector<Control> Control::children() const {
    std::vector<Control> out;
    if (!object_) return out;
    GError* error = nullptr;
    gint count = atspi_accessible_get_child_count(object_.get(), &error);
    forget(error);
    // A failed count is negative, so the loop does not run at all.
    for (gint index = 0; index < count; ++index) {
        AtspiAccessible* child = atspi_accessible_get_child_at_index(object_.get(), index, &error);
        forget(error);
        // Each child arrives with its own reference, which the new Control takes over. A child
        // that vanished since the count comes back null and is left out.
        if (child) out.emplace_back(child);
    }
    return out;
}

Control Control::parent() const {
    if (!object_) return {};
    GError* error = nullptr;
    AtspiAccessible* parent = atspi_accessible_get_parent(object_.get(), &error);
    forget(error);
    return parent ? Control(parent) : Control();
}

Control::Rect Control::extents() const {
    // Starts as all zeros, and stays so when there is no object, no component interface or no
    // answer. click relies on this to refuse such controls.
    Rect out;
    if (!object_) return out;
    AtspiComponent* component = atspi_accessible_get_component_iface(object_.get());
    if (!component) return out;
    GError* error = nullptr;
    AtspiRect* rect = atspi_component_get_extents(component, ATSPI_COORD_TYPE_SCREEN, &error);
    forget(error);
    if (rect) {
        out = {rect->x, rect->y, rect->width, rect->height};
        g_free(rect);
    }
    g_object_unref(component);
    return out;
}

// ---- The bus ----

Accessibility::Accessibility() {
    atspi_init();
    // The listener receives a bare pointer to this object. That pointer stays valid because the
    // class cannot be copied and the destructor deregisters both listeners.
    focusListener_ = atspi_event_listener_new(&Accessibility::focusChanged, this, nullptr);
    GError* error = nullptr;
    atspi_event_listener_register(focusListener_, "object:state-changed:focused", &error);
    forget(error);
    showListener_ = atspi_event_listener_new(&Accessibility::shown, this, nullptr);
    atspi_event_listener_register(showListener_, "object:state-changed:showing", &error);
    forget(error);
}

Accessibility::~Accessibility() {
    GError* error = nullptr;
    // Deregistering comes before the references are dropped, and uses the same event names as the
    // constructor, since a registration is matched by listener and name.
    atspi_event_listener_deregister(focusListener_, "object:state-changed:focused", &error);
    forget(error);
    atspi_event_listener_deregister(showListener_, "object:state-changed:showing", &error);
    forget(error);
    g_object_unref(focusListener_);
    g_object_unref(showListener_);
}

void Accessibility::focusChanged(AtspiEvent* event, void* self) {
    // detail1 is 1 when a control gains the focus and 0 when it loses it. Losses are ignored, so
    // focused_ keeps the last control that gained it. The extra reference is needed because
    // freeing the event releases the event's own.
    if (event->detail1 == 1 && event->source)
        static_cast<Accessibility*>(self)->focused_ =
            Control(static_cast<AtspiAccessible*>(g_object_ref(event->source)));
    g_boxed_free(ATSPI_TYPE_EVENT, event);
}

Control Accessibility::focused() {
    pump();
    return focused_;
}

Control Accessibility::waitInPopup(Role role, const std::string& name, std::chrono::seconds deadline) {
    auto end = Clock::now() + deadline;
    do {
        pump();
        for (auto popup = popups_.rbegin(); popup != popups_.rend(); ++popup)
            if (popup->showing())
                if (Control found = find(*popup, role, name)) return found;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (Clock::now() < end);
    return {};
}

// Records windows as they appear. Nothing is removed when a window hides again, so readers of
// popups_ must ask whether an entry is showing.
void Accessibility::shown(AtspiEvent* event, void* self) {
    if (event->detail1 == 1 && event->source) {
        GError* error = nullptr;
        AtspiAccessible* parent = atspi_accessible_get_parent(event->source, &error);
        forget(error);
        // A popup's parent is the application, which does not list it.
        if (parent && atspi_accessible_get_role(parent, nullptr) == ATSPI_ROLE_APPLICATION) {
            auto& popups = static_cast<Accessibility*>(self)->popups_;
            popups.emplace_back(static_cast<AtspiAccessible*>(g_object_ref(event->source)));
            // Keeps the newest 32 entries: adding a 33rd drops the oldest, at the front.
            if (popups.size() > 32) popups.erase(popups.begin());
        }
        // Released outside the role test, because the parent was fetched whether or not it is an
        // application.
        if (parent) g_object_unref(parent);
    }
    g_boxed_free(ATSPI_TYPE_EVENT, event);
}

void Accessibility::pump() {
    // Lets the library read the app's change signals, so that what it
    // remembers of names and children is current.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
}

bool Accessibility::hasApplication(const std::string& name) {
    pump();
    Control desktop(atspi_get_desktop(0));
    for (const Control& application : desktop.children())
        if (application.name() == name) return true;
    return false;
}

Control Accessibility::application(const std::string& name, std::chrono::seconds deadline) {
    auto end = Clock::now() + deadline;
    // The time is checked before the first look, so a deadline of zero returns an empty Control
    // without searching.
    while (Clock::now() < end) {
        pump();
        Control desktop(atspi_get_desktop(0));
        for (const Control& application : desktop.children())
            if (application.name() == name) {
                // Every question goes to the app itself: nothing it said earlier is taken as still true.
                atspi_accessible_set_cache_mask(application.object(), ATSPI_CACHE_NONE);
                return application;
            }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
}

// Walks below the node in preorder: a match is added before its own descendants, so the front of
// the result is the outermost, earliest one. The starting node itself is never tested.
void Accessibility::collect(const Control& node, const Predicate& match, std::vector<Control>& out,
                            int depth) {
    // Bounds the recursion in case the tree is very deep or loops back on itself. The root's
    // children are at depth 0.
    if (depth > 60) return;
    for (const Control& child : node.children()) {
        // Skipping here also skips everything below the hidden child.
        if (!child.showing()) continue;
        if (match(child)) out.push_back(child);
        collect(child, match, out, depth + 1);
    }
}

std::vector<Control> Accessibility::findAll(const Control& root, const Predicate& match) {
    pump();
    std::vector<Control> out;
    collect(root, match, out, 0);
    return out;
}

// The name must match exactly; findContaining accepts a part of it.
std::vector<Control> Accessibility::findAll(const Control& root, Role role, const std::string& name) {
    return findAll(root,
                   [&](const Control& control) { return plays(control, role) && control.name() == name; });
}

Control Accessibility::find(const Control& root, Role role, const std::string& name) {
    auto all = findAll(root, role, name);
    return all.empty() ? Control() : all.front();
}

Control Accessibility::findContaining(const Control& root, Role role, const std::string& part) {
    auto all = findAll(
        root, [&](const Control& control) { return plays(control, role) && mentions(control, part); });
    return all.empty() ? Control() : all.front();
}

Control Accessibility::waitFor(const Control& root, const Predicate& match, std::chrono::seconds deadline) {
    auto end = Clock::now() + deadline;
    // The search runs before the clock is checked, so even a zero deadline gets one look. A slow
    // walk can end after the deadline, and its match still counts.
    do {
        auto all = findAll(root, match);
        if (!all.empty()) return all.front();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (Clock::now() < end);
    return {};
}

Control Accessibility::waitFor(const Control& root, Role role, const std::string& name,
                               std::chrono::seconds deadline) {
    return waitFor(
        root, [&](const Control& control) { return plays(control, role) && control.name() == name; },
        deadline);
}

Control Accessibility::waitForContaining(const Control& root, Role role, const std::string& part,
                                         std::chrono::seconds deadline) {
    return waitFor(
        root, [&](const Control& control) { return plays(control, role) && mentions(control, part); },
        deadline);
}

// Unlike waitFor, the condition can be anything. Events are pumped before each check, so a
// condition on state kept by the listeners sees fresh values.
bool Accessibility::waitUntil(const std::function<bool()>& ready, std::chrono::seconds deadline) {
    auto end = Clock::now() + deadline;
    do {
        pump();
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    } while (Clock::now() < end);
    return false;
}

// Returns false when the control has no such action, which is what lets press try "Press" and then
// "Toggle".
bool Accessibility::act(const Control& control, const std::string& action) {
    if (!control) return false;
    AtspiAction* actions = atspi_accessible_get_action_iface(control.object());
    if (!actions) return false;
    GError* error = nullptr;
    gint count = atspi_action_get_n_actions(actions, &error);
    forget(error);
    bool done = false;
    for (gint index = 0; index < count && !done; ++index) {
        if (taken(atspi_action_get_action_name(actions, index, &error)) == action) {
            // The name query may have set the error, so it is cleared before the same variable
            // goes into the action call.
            forget(error);
            done = atspi_action_do_action(actions, index, &error);
        }
        forget(error);
    }
    g_object_unref(actions);
    return done;
}

bool Accessibility::click(const Control& control, std::optional<int> fromLeft) {
    auto rect = control.extents();
    if (rect.width <= 0 || rect.height <= 0) return false;
    GError* error = nullptr;
    // The offset replaces only the horizontal middle. With x = 100 and width = 80 the click lands
    // at 140, or at 105 when fromLeft is 5.
    int x = rect.x + (fromLeft ? *fromLeft : rect.width / 2);
    // "b1c" is AT-SPI's name for a click, press and release, of mouse button 1.
    bool done = atspi_generate_mouse_event(x, rect.y + rect.height / 2, "b1c", &error);
    forget(error);
    return done;
}

bool Accessibility::type(const std::string& text) {
    GError* error = nullptr;
    // With ATSPI_KEY_STRING the text is what gets typed, and the key value of 0 is unused. The
    // result tells whether the input was generated, not whether a field received it.
    bool done = atspi_generate_keyboard_event(0, text.c_str(), ATSPI_KEY_STRING, &error);
    forget(error);
    pump();
    return done;
}

bool Accessibility::typeInto(const Control& control, const std::string& text) {
    // An empty Control has a zero-sized rectangle, so click fails and the code below can rely on a
    // real object.
    if (!click(control)) return false;
    AtspiComponent* component = atspi_accessible_get_component_iface(control.object());
    if (component) {
        GError* error = nullptr;
        atspi_component_grab_focus(component, &error);
        forget(error);
        g_object_unref(component);
    }
    // The click gives the field the keyboard before the first key arrives.
    waitUntil([&] { return hasState(control.object(), ATSPI_STATE_FOCUSED); }, std::chrono::seconds(10));
    return type(text);
}

bool Accessibility::key(const std::string& symbol) {
    static const std::map<std::string, long> symbols = {
        {"Return", 0xff0d}, {"Tab", 0xff09},       {"Escape", 0xff1b}, {"End", 0xff57},
        {"Home", 0xff50},   {"BackSpace", 0xff08}, {"Delete", 0xffff}, {"space", 0x20},
        {"Up", 0xff52},     {"Down", 0xff54},      {"Left", 0xff51},   {"Right", 0xff53}};
    // Named keys are looked up first, then single printable characters from 0x21 to 0x7e: "w"
    // becomes 0x77. A space must be given as "space", and any other string returns false without
    // sending a key.
    long keysym = 0;
    if (auto found = symbols.find(symbol); found != symbols.end())
        keysym = found->second;
    else if (symbol.size() == 1 && symbol[0] > 0x20 && symbol[0] < 0x7f)
        keysym = symbol[0]; // Latin-1 key symbols are their characters
    else
        return false;
    GError* error = nullptr;
    bool done = atspi_generate_keyboard_event(keysym, nullptr, ATSPI_KEY_SYM, &error);
    forget(error);
    pump();
    return done;
}

bool Accessibility::withModifier(long mask, const std::string& symbol) {
    GError* error = nullptr;
    bool held = atspi_generate_keyboard_event(mask, nullptr, ATSPI_KEY_LOCKMODIFIERS, &error);
    forget(error);
    // The key is sent only if the modifier was accepted; otherwise it would arrive as a plain
    // keystroke.
    bool done = held && key(symbol);
    // Sent even when key failed, for instance on an unknown symbol, so that the modifier does not
    // stay down for later input.
    atspi_generate_keyboard_event(mask, nullptr, ATSPI_KEY_UNLOCKMODIFIERS, &error);
    forget(error);
    pump();
    return done;
}

bool Accessibility::control(const std::string& symbol) {
    // Bit 2 is Control in the X modifier mask, and bit 0 is Shift, so the masks are 4 and 1.
    constexpr long kControlMask = 1 << 2;
    return withModifier(kControlMask, symbol);
}

bool Accessibility::shifted(const std::string& symbol) {
    constexpr long kShiftMask = 1 << 0;
    return withModifier(kShiftMask, symbol);
}

std::string Accessibility::describe(const Control& root) {
    pump();
    std::string out;
    describe(root, out, 0);
    return out;
}

// Follows the same rules as collect, including the depth limit and skipped hidden subtrees, so the
// printout shows the controls a search could have reached.
void Accessibility::describe(const Control& node, std::string& out, int depth) {
    if (depth > 60) return;
    for (const Control& child : node.children()) {
        if (!child.showing()) continue;
        // Two spaces per level: a button at depth 2 is indented by four.
        out += std::string(static_cast<std::size_t>(depth) * 2, ' ') + child.roleName() + ": \"" +
               child.name() + "\"";
        std::string description = child.description();
        if (!description.empty()) out += " (" + description + ")";
        // Text content is requested only for fields and text views, and at most its first 80 bytes
        // are printed.
        std::string text =
            child.role() == Role::field || child.role() == Role::text ? child.text() : std::string();
        if (!text.empty()) out += " [" + text.substr(0, 80) + "]";
        out += "\n";
        describe(child, out, depth + 1);
    }
}

} // namespace brevant::testing
