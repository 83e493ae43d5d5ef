#include <X11/Xlib.h>

#include "platform/startup.h"

namespace zarn {

void prepare_platform() {
    // The screen, input and window-query facilities open their X connections on whichever
    // thread runs a command or a tool; Xlib's shared state needs its locks for that.
    XInitThreads();
}

}  // namespace zarn
