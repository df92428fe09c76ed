#pragma once
// The desk's one window and its web view, made by the window module
// (tarvel-window.so), which these open on first use.

#include "result.hpp"
#include "running.hpp"

// Builds the window and runs its event loop on the calling (main) thread.
// Closing the window ends the process with status 0; this comes back only when
// the window module, the window or its web view could not be had, with the reason.
Error open_window(state::Running& running);

// Asks the window of the desk already running on this configuration directory
// to come to the front; false when there is no such window (a headless desk,
// no display, no session bus) or no window module.
bool raise_running_window();
