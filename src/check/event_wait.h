// Waiting on the GUI thread while window events go on being handled.
#pragma once

#include <functional>
#include <memory>

class QEventLoop;

namespace tallyhawk {

// Waits nSeconds on a monotonic clock while window events go on being handled. Never returns
// early; 0 or less returns at once.
void SYSWAIT(double nSeconds = 2);

// Lets the GUI thread wait for the visits while window events go on being handled: a visit's
// thread posts a wake-up, which ends the innermost wait of this pass so it looks again.
class Waiter {
  public:
    // What a visit's thread calls to make the waiting thread look again; any thread may call
    // it.
    std::function<void()> waker() const;
    // Handles window events until ready() holds; ready is asked on this thread after each
    // wake-up.
    void waitUntil(const std::function<bool()>& ready);

  private:
    struct State {
        QEventLoop* loop = nullptr;  // GUI thread only
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace tallyhawk
