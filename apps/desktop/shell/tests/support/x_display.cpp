/*
 * Acts on an X display as a second client beside the program: it finds windows by title, hides or
 * covers them, sends input and reads pixels. The methods share one connection and the window ids
 * kept in Parts. find_window has to succeed before the methods that work on the program's window,
 * and find_dialog before press_keys, because those use the stored id. Methods that send input or
 * change windows finish with XSync, so the server has processed their requests on return. X errors
 * are swallowed, so a failure shows just in return values.
 */
#include "support/x_display.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <stdexcept>
#include <vector>

// Last: Xlib's macros (None, Bool, Status) would change the headers above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

namespace shell_test {
namespace {

// A window that goes away while it is looked at is no failure of the test.
int ignore_x_error(Display*, XErrorEvent*) { return 0; }

// A window of the test's own that no window manager places: it stays where it is put.
Window own_window(Display* x, int left, int top, unsigned width, unsigned height) {
    // The server reads just the fields named in the value mask of XCreateWindow. The new window is
    // not mapped yet; the caller decides when it appears.
    XSetWindowAttributes attrs{};
    attrs.override_redirect = True;
    attrs.background_pixel = 0x404040;
    return XCreateWindow(x, DefaultRootWindow(x), left, top, width, height, 0, CopyFromParent, InputOutput,
                         CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
}

// The code points of UTF-8 text; the test's own texts are well formed.
std::vector<std::uint32_t> code_points(const std::string& text) {
    std::vector<std::uint32_t> points;
    for (std::size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // The lead byte gives the length, and 0x7f >> length masks its payload. For E4 B8 AD the
        // length is 3 and the mask 0x0f, which leaves 4; the two following bytes add six bits
        // each, giving 0x4E2D.
        const std::size_t length = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
        std::uint32_t point = length == 1 ? lead : lead & (0x7f >> length);
        // The second condition keeps a sequence cut off at the end of the text from being read
        // past it.
        for (std::size_t k = 1; k < length && i + k < text.size(); ++k)
            point = (point << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
        points.push_back(point);
        i += length;
    }
    return points;
}

// The key symbol of a character: Latin-1 ones are their own code, the rest Unicode symbols.
KeySym keysym_of(std::uint32_t point) { return point < 0x100 ? point : 0x1000000 + point; }

}  // namespace

std::string name_of(WindowAway away) {
    switch (away) {
        case WindowAway::covered: return "covered";
        case WindowAway::unmapped: return "unmapped";
        case WindowAway::unfocused: return "unfocused";
    }
    return "?";
}

// Kept out of the header so that its users do not get Xlib's macros. An id of 0 means no window.
// cover and other belong to this client; shown and dialog are the program's windows and can vanish
// at any time.
struct XDisplay::Parts {
    Display* x = nullptr;
    Window shown = 0;   // the program's window
    Window cover = 0;   // as large as the screen
    Window other = 0;   // a small one in a corner, to take the keyboard focus
    Window dialog = 0;  // a box over the program's window
};

namespace {

// The viewable top-level windows with this title.
std::vector<Window> titled(Display* x, const std::string& title) {
    // Just the root's direct children are looked at, so a window that a window manager had put
    // into a frame would not be found. They come bottom first, and the result keeps that order.
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count);
    std::vector<Window> found;
    for (unsigned i = 0; i < count; ++i) {
        char* name = nullptr;
        if (!XFetchName(x, children[i], &name) || !name) continue;
        XWindowAttributes attrs;
        if (title == name && XGetWindowAttributes(x, children[i], &attrs) && attrs.map_state == IsViewable) {
            found.push_back(children[i]);
        }
        XFree(name);
    }
    if (children) XFree(children);
    return found;
}

// XTEST events go to whichever window holds the focus, not to w, so the focus is set and synced
// before the first key.
void press_keys_in(Display* x, Window w, const std::vector<std::string>& keys) {
    XSetInputFocus(x, w, RevertToParent, CurrentTime);
    XSync(x, False);
    for (const auto& key : keys) {
        // XTEST takes key codes, so a name becomes a symbol and then a code. No modifier is held,
        // so a name should stand for a key's unshifted symbol.
        const KeyCode code = XKeysymToKeycode(x, XStringToKeysym(key.c_str()));
        XTestFakeKeyEvent(x, code, True, CurrentTime);
        XTestFakeKeyEvent(x, code, False, CurrentTime);
        XSync(x, False);
    }
}

// The WM_TRANSIENT_FOR hint tells a box shown over another window from a window that stands alone.
bool is_transient(Display* x, Window w) {
    Window owner = 0;
    return XGetTransientForHint(x, w, &owner) && owner != 0;
}

}  // namespace

XDisplay::XDisplay(const std::string& display) : parts_(std::make_unique<Parts>()) {
    parts_->x = XOpenDisplay(display.c_str());
    if (!parts_->x) throw std::runtime_error("cannot open the X display " + display);
    // The handler holds for every Xlib connection of the process and replaces the default one,
    // which would end the test program at the first error.
    XSetErrorHandler(&ignore_x_error);
    Display* x = parts_->x;
    const int screen = DefaultScreen(x);
    const auto width = static_cast<unsigned>(DisplayWidth(x, screen));
    const auto height = static_cast<unsigned>(DisplayHeight(x, screen));
    // The cover stays unmapped until send_away needs it. The small window is mapped at once, since
    // X gives the focus to viewable windows only. On a 1600x1200 screen it sits at 1580, 1180.
    parts_->cover = own_window(x, 0, 0, width, height);
    parts_->other = own_window(x, static_cast<int>(width) - 20, static_cast<int>(height) - 20, 20, 20);
    XMapWindow(x, parts_->other);
    XSync(x, False);
}

XDisplay::~XDisplay() {
    // A test may have left the window unmapped. It belongs to the program, so it is shown again
    // and not destroyed.
    if (parts_->shown) XMapWindow(parts_->x, parts_->shown);
    XDestroyWindow(parts_->x, parts_->cover);
    XDestroyWindow(parts_->x, parts_->other);
    XCloseDisplay(parts_->x);
}

// Unlike titled, this accepts windows that are not viewable, so an unmapped one can still be
// found. A failed search leaves no window stored, even if an earlier search had found one.
bool XDisplay::find_window(const std::string& title) {
    Display* x = parts_->x;
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count);
    // GTK names a small unmapped window of its own after the program too: the largest one it is.
    parts_->shown = 0;
    long largest = 0;
    for (unsigned i = 0; i < count; ++i) {
        char* name = nullptr;
        if (!XFetchName(x, children[i], &name) || !name) continue;
        XWindowAttributes attrs;
        if (title == name && XGetWindowAttributes(x, children[i], &attrs) &&
            static_cast<long>(attrs.width) * attrs.height > largest) {
            largest = static_cast<long>(attrs.width) * attrs.height;
            parts_->shown = children[i];
        }
        XFree(name);
    }
    if (children) XFree(children);
    return parts_->shown != 0;
}

void XDisplay::send_away(WindowAway away) {
    Display* x = parts_->x;
    switch (away) {
        case WindowAway::covered: XMapRaised(x, parts_->cover); break;
        case WindowAway::unmapped: XUnmapWindow(x, parts_->shown); break;
        case WindowAway::unfocused: XSetInputFocus(x, parts_->other, RevertToParent, CurrentTime); break;
    }
    XSync(x, False);
}

// Undoes send_away for the same value. Mapping the window again does not by itself give it the
// keyboard.
void XDisplay::bring_back(WindowAway away) {
    Display* x = parts_->x;
    switch (away) {
        case WindowAway::covered: XUnmapWindow(x, parts_->cover); break;
        case WindowAway::unmapped: XMapWindow(x, parts_->shown); break;
        case WindowAway::unfocused: XSetInputFocus(x, parts_->shown, RevertToParent, CurrentTime); break;
    }
    XSync(x, False);
}

bool XDisplay::in_front() {
    Display* x = parts_->x;
    if (!parts_->shown) return false;
    Window root, parent, *children = nullptr;
    unsigned count = 0;
    XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count);
    // The root's children come bottom first.
    int shown_at = -1, cover_at = -1;
    for (unsigned i = 0; i < count; ++i) {
        if (children[i] == parts_->shown) shown_at = static_cast<int>(i);
        if (children[i] == parts_->cover) cover_at = static_cast<int>(i);
    }
    if (children) XFree(children);
    XWindowAttributes cover;
    // The cover exists for the object's whole life, so its place in the stack matters only while
    // it is viewable.
    const bool covered = XGetWindowAttributes(x, parts_->cover, &cover) && cover.map_state == IsViewable;
    if (shown_at < 0 || (covered && cover_at > shown_at)) return false;
    // The focus may lie on a window inside the program's own.
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(x, &focus, &revert);
    // Climbs from the focus through the parents until it meets the program's window or the root. 0
    // and PointerRoot are special focus values, not windows to climb from.
    for (Window w = focus; w != 0 && w != PointerRoot && w != DefaultRootWindow(x);) {
        if (w == parts_->shown) return true;
        Window* kids = nullptr;
        if (!XQueryTree(x, w, &root, &parent, &kids, &count)) return false;
        if (kids) XFree(kids);
        w = parent;
    }
    return false;
}

std::size_t XDisplay::pixels_of(const ScreenRect& rect, std::uint32_t rgb) {
    Display* x = parts_->x;
    XWindowAttributes attrs;
    if (!parts_->shown || !XGetWindowAttributes(x, parts_->shown, &attrs) || attrs.map_state != IsViewable) return 0;
    // XGetImage fails for an area reaching outside the window, so the right and bottom are cut: x
    // 700 with width 200 in a window 800 wide leaves 100.
    const int width = std::min(rect.width, attrs.width - rect.x);
    const int height = std::min(rect.height, attrs.height - rect.y);
    if (width <= 0 || height <= 0) return 0;
    XImage* image = XGetImage(x, parts_->shown, rect.x, rect.y, static_cast<unsigned>(width),
                              static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!image) return 0;
    std::size_t count = 0;
    for (int py = 0; py < height; py += 2) {
        // The mask drops what lies above the 24 colour bits. With a step of 2 both ways, a 100x100
        // area filled with the colour counts 2500.
        for (int px = 0; px < width; px += 2) count += (XGetPixel(image, px, py) & 0xffffff) == rgb;
    }
    XDestroyImage(image);
    return count;
}

void XDisplay::click_middle() {
    Display* x = parts_->x;
    XWindowAttributes attrs;
    if (!parts_->shown || !XGetWindowAttributes(x, parts_->shown, &attrs)) return;
    int left = 0, top = 0;
    Window child = 0;
    // XTEST moves the pointer in screen coordinates. A window of 800x600 at 100, 50 is clicked at
    // 500, 350.
    XTranslateCoordinates(x, parts_->shown, DefaultRootWindow(x), attrs.width / 2, attrs.height / 2, &left, &top,
                          &child);
    XTestFakeMotionEvent(x, DefaultScreen(x), left, top, CurrentTime);
    XTestFakeButtonEvent(x, 1, True, CurrentTime);
    XTestFakeButtonEvent(x, 1, False, CurrentTime);
    XSync(x, False);
}

bool XDisplay::find_dialog(const std::string& title) {
    parts_->dialog = 0;
    // When several boxes match, the last one wins, which is the topmost.
    for (Window w : titled(parts_->x, title)) {
        if (is_transient(parts_->x, w)) parts_->dialog = w;
    }
    return parts_->dialog != 0;
}

void XDisplay::press_keys(const std::vector<std::string>& keys) { press_keys_in(parts_->x, parts_->dialog, keys); }

void XDisplay::type_keys(const std::vector<std::string>& keys) { press_keys_in(parts_->x, parts_->shown, keys); }

bool XDisplay::close_other_window(const std::string& title) {
    Display* x = parts_->x;
    for (Window w : titled(x, title)) {
        if (w == parts_->shown || is_transient(x, w)) continue;
        // A window manager asks for a close with this message, whose format 32 means an array of
        // longs. The program decides what to do with it, so true means asked, not closed.
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = w;
        event.xclient.message_type = XInternAtom(x, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(x, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(x, w, False, NoEventMask, &event);
        XSync(x, False);
        return true;
    }
    return false;
}

void XDisplay::bind_keys_for(const std::string& text) {
    Display* x = parts_->x;
    int min_code = 0, max_code = 0;
    XDisplayKeycodes(x, &min_code, &max_code);
    const int count = max_code - min_code + 1;
    int per_key = 0;
    KeySym* map = XGetKeyboardMapping(x, static_cast<KeyCode>(min_code), count, &per_key);
    if (!map) throw std::runtime_error("cannot read the keyboard mapping");
    // Searches the local copy of the mapping, which also receives each new binding, so a character
    // that comes twice uses one key.
    const auto carried = [&](KeySym symbol) {
        return std::find(map, map + count * per_key, symbol) != map + count * per_key;
    };
    const auto spare = [&](int code) {
        const KeySym* syms = map + (code - min_code) * per_key;
        return std::all_of(syms, syms + per_key, [](KeySym s) { return s == NoSymbol; });
    };
    // Goes down from the highest code and never back up: the codes above are in use or were bound
    // just before.
    int next = max_code;
    for (const auto point : code_points(text)) {
        // é is 0xE9 and its own symbol; 中 is 0x4E2D and becomes 0x1004E2D.
        KeySym symbol = keysym_of(point);
        if (carried(symbol)) continue;
        while (next >= min_code && !spare(next)) --next;
        if (next < min_code) {
            XFree(map);
            throw std::runtime_error("no spare key left for the text's characters");
        }
        // The same symbol with and without Shift, so the state of Shift does not change what the
        // key types.
        KeySym both[2] = {symbol, symbol};
        XChangeKeyboardMapping(x, next, 2, both, 1);
        // The copy is not read again from the server; this entry makes the symbol count as carried
        // and the key as no longer spare.
        map[(next - min_code) * per_key] = symbol;
    }
    XFree(map);
    XSync(x, False);
}

}  // namespace shell_test
