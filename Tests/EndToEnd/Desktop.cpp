/*
 * Looks for the title among the root window's direct children, over an X connection opened and
 * closed within each call.
 */
#include "Desktop.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace brevant::testing {

bool moveWindow(const std::string& title, int x, int y) {
    Display* display = XOpenDisplay(nullptr);
    if (!display) return false;
    Window root = 0;
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    bool moved = false;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count)) {
        for (unsigned int index = 0; index < count; ++index) {
            char* name = nullptr;
            if (XFetchName(display, children[index], &name) && name) {
                // The search goes on after a match, so windows sharing the exact title all land on
                // the same spot.
                if (title == name) {
                    XMoveWindow(display, children[index], x, y);
                    moved = true;
                }
                XFree(name);
            }
        }
        // The list stays null when the root has no children.
        if (children) XFree(children);
    }
    XSync(display, False);
    XCloseDisplay(display);
    return moved;
}

} // namespace brevant::testing
