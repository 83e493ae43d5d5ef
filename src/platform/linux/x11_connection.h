#pragma once
// A private Xlib connection per operation. Every connection opened here is registered with one
// process-wide error handler that records protocol errors instead of ending the process (Xlib's
// default), so a window that vanishes mid-query is just a failed read.
#include <X11/Xlib.h>

#include <string>
#include <vector>

namespace zarn::x11 {

class Connection {
  public:
    Connection();  // opens the display named by DISPLAY
    ~Connection();
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    explicit operator bool() const { return display_ != nullptr; }
    Display* get() const { return display_; }
    Window root() const { return DefaultRootWindow(display_); }

    // The first protocol error seen since the last call (0 when none); syncs first.
    int take_error();

    Atom atom(const char* name) const { return XInternAtom(display_, name, False); }

    // A 32-bit-format property as a list of values (window ids, cardinals).
    std::vector<unsigned long> cardinals(Window w, const char* property, Atom type) const;
    // A text property in the given encoding type; nullopt-like empty with found = false.
    bool text(Window w, const char* property, Atom type, std::string& out) const;

    // Why the display could not be opened, for error texts.
    static std::string open_failure();

  private:
    Display* display_ = nullptr;
};

}  // namespace zarn::x11
