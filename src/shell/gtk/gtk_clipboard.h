#pragma once
// The desktop clipboard behind the shell's clipboard_read/clipboard_write.
#include "platform/shell.h"

namespace zarn {

// Prepares the desktop toolkit for clipboard use on the calling thread, which must be the one
// that runs the main loop. Answers false when there is no display; the shell then has no
// clipboard, so reads are empty and writes are ignored.
bool open_desktop_clipboard();

// Installs the clipboard functions into `shell`. Call on the main thread after the toolkit is
// initialised (by open_desktop_clipboard or by a shell that initialises it itself), and after
// shell.post_to_main is set: calls from other threads are posted to the main thread and waited
// for, because the toolkit may only be used there.
void install_desktop_clipboard(Shell& shell);

}  // namespace zarn
