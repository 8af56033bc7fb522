// The check pass over all accounts, and what the user's having seen its news does.
#pragma once

#include "check/main_module.h"

namespace tallyhawk {

// Starts a pass over aAccounts and returns as soon as it waits for a server; lChecking is true
// until its report. Does nothing while a pass is under way. The visits of all enabled accounts
// run side by side, each on a thread of its own; the pass (pass.h) takes their results in
// account order as they come, from the event loop.
void STARTCHECK(MainModule& m);

// The user has seen the reported news (a click on the tray icon): it is no longer shown, and
// the tray shows what the last pass found apart from it. Does nothing while there is none.
void newsSeen(MainModule& m);

}  // namespace tallyhawk
