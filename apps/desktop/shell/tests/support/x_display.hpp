#pragma once
// The test's own client of the X display the window runs on: what a desktop does to a window
// beside the program itself. It covers the window with another one, unmaps it (as a window
// manager does when it is minimised), or gives the keyboard focus to another window, then brings
// it back; and it reads what the window shows on the screen, and whether it is in front. It also
// types into a box the program shows over its window (real key events, through the XTEST
// extension), closes another window of the program as a window manager's close button does, and
// gives the keyboard the keys that text typed at it needs.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace shell_test {

enum class WindowAway {
    covered,    // another window lies over all of it
    unmapped,   // it is not on the screen at all
    unfocused,  // it is on the screen, another window has the keyboard
};

std::string name_of(WindowAway away);

struct ScreenRect {
    int x = 0, y = 0, width = 0, height = 0;
};

class XDisplay {
public:
    explicit XDisplay(const std::string& display);  // throws when the display cannot be opened
    ~XDisplay();
    XDisplay(const XDisplay&) = delete;
    XDisplay& operator=(const XDisplay&) = delete;

    // The top-level window with this title; false while there is none.
    bool find_window(const std::string& title);
    void send_away(WindowAway away);
    void bring_back(WindowAway away);
    // The window lies above the test's cover (or nothing covers it) and holds the keyboard focus.
    bool in_front();
    // Binds every character of the text (UTF-8) that no key of the keyboard carries to a spare key,
    // so that typing it, as xdotool does, is a press of a key the keyboard has from the start.
    void bind_keys_for(const std::string& text);
    // Pixels of the colour (0xRRGGBB) within rect of the window, as the screen shows it (one in
    // four: every second pixel of every second row); 0 while it is not on the screen.
    std::size_t pixels_of(const ScreenRect& rect, std::uint32_t rgb);

    // Clicks the middle of the window that find_window found, with the pointer's first button.
    void click_middle();
    // Gives that window the keyboard and presses each key (X key names: "Return", "Escape", "a").
    void type_keys(const std::vector<std::string>& keys);
    // A box with this title that the program shows over a window of its own; false while there is none.
    bool find_dialog(const std::string& title);
    // The same for the box.
    void press_keys(const std::vector<std::string>& keys);
    // Asks a viewable window with this title, other than the one find_window found and any box, to
    // close (WM_DELETE_WINDOW); false when there is none.
    bool close_other_window(const std::string& title);

private:
    struct Parts;
    std::unique_ptr<Parts> parts_;
};

}  // namespace shell_test
