// qorLumoraMeter's start-up and end: the single-instance rule, the tray
// program's start when the system is not running, the frame and the
// shutdown watcher around the main thread's loop.
#pragma once

namespace console {

// The program; its result is the process's exit code.
int run(int argc, char** argv);

}  // namespace console
