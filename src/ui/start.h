// Start-up of the tray program.
#pragma once

#include <string>

namespace tallyhawk {

class TrayModule;

// The start-up sequence up to the message loop, for an executable at exePath: locates the
// configuration file (configHome as locateConfig takes it), shows the tray icon before the
// file is touched, creates or stamps the file, reads the options, builds the menu, starts the
// check timer and runs the splash step. With "Remember" on, what was seen is read from the state
// file and news not seen before the last exit is shown again, quietly. With "CheckAtStart" on, a
// pass follows as soon as the message loop runs; else none runs until the timer's. A file that
// cannot be read is said so on standard error and in an "Attention" box that does not wait, and
// left alone. Returns false, having touched nothing, when another program runs on the same file.
bool startUp(TrayModule& m, const std::string& exePath, const std::string& configHome = "");

// Turns off core dumps and, on Linux, the reading of the process's memory by other programs of
// the same user (tracing, /proc/PID/mem): either would show the passwords it holds. The
// environment variable TALLYHAWK_ALLOW_CORE=1 leaves both on, for debugging. Returns whether it
// turned them off.
bool protectProcessMemory();

// The program: start-up for the running executable, then the message loop. It never returns
// while the program runs; the program ends from within an event.
int MAIN();

}  // namespace tallyhawk
