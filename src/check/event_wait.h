// Waiting on the GUI thread while window events go on being handled.
#pragma once

#include <functional>

namespace tallyhawk {

// Waits nSeconds on a monotonic clock while window events go on being handled. Never returns
// early; 0 or less returns at once.
void SYSWAIT(double nSeconds = 2);

// Lets the GUI thread wait for the visits while window events go on being handled: a visit's
// thread posts a wake-up, which ends the waits in progress so each looks again.
class Waiter {
  public:
    // What a visit's thread calls to make the waiting thread look again; any thread may call
    // it. Asked for on the GUI thread.
    std::function<void()> waker() const;
    // Handles window events until ready() holds; ready is asked on this thread after each
    // wake-up. tick, when given, runs on this thread about four times a second meanwhile.
    void waitUntil(const std::function<bool()>& ready, const std::function<void()>& tick = {});
};

}  // namespace tallyhawk
