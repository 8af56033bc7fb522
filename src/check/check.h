// The check pass over all accounts, and what the user's having seen its news does.
#pragma once

#include "check/event_wait.h"
#include "check/main_module.h"

namespace tallyhawk {

// One pass over aAccounts. Callers test lChecking first. The visits of all enabled accounts
// run side by side, each on a thread of its own; the pass takes their results in account order
// and handles window events while it waits for them.
void STARTCHECK(MainModule& m);

// The user has seen the reported news (a click on the tray icon): it is no longer shown, and
// the tray shows what the last pass found apart from it. Does nothing while there is none.
void newsSeen(MainModule& m);

}  // namespace tallyhawk
