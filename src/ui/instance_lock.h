// One running program per configuration file.
#pragma once

#include <cstdint>
#include <string>

namespace tallyhawk {

// A lock named after a configuration file, held for as long as the object lives. The system
// releases it when the process ends, however it ends, so a killed program never blocks the next
// start. Two programs on different files (portable copies) take different locks.
class InstanceLock {
  public:
    enum class Outcome {
        Held,         // this program holds it
        Busy,         // another program holds it
        Unavailable,  // the lock could not be made; error() says why
    };

    InstanceLock() = default;
    ~InstanceLock();
    InstanceLock(const InstanceLock&) = delete;
    InstanceLock& operator=(const InstanceLock&) = delete;

    Outcome acquire(const std::string& configPath);
    const std::string& error() const { return error_; }

  private:
    std::intptr_t handle_ = -1;
    std::string error_;
};

}  // namespace tallyhawk
