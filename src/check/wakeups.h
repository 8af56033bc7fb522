// How a visit's thread tells the GUI thread that it has moved on, without the GUI thread
// waiting for it.
#pragma once

#include <cstdint>
#include <functional>

namespace tallyhawk {

// Runs onWake on the GUI thread, from its event loop, after a visit's thread called the
// function waker() gives. Made, used and ended on the GUI thread; once it has ended, a wake-up
// still on its way is dropped.
class VisitWakeups {
  public:
    explicit VisitWakeups(std::function<void()> onWake);
    ~VisitWakeups();
    VisitWakeups(const VisitWakeups&) = delete;
    VisitWakeups& operator=(const VisitWakeups&) = delete;

    // What a visit's thread calls after each change of its progress; any thread may call it.
    std::function<void()> waker() const;

  private:
    std::uint64_t id_;
};

}  // namespace tallyhawk
