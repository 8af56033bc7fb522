// What the pass tests share: a module on a file in a temp dir, with a recording tray, wave
// player, prompt and log.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "check/check.h"
#include "check_fakes.h"
#include "pass_wait.h"
#include "temp_dir.h"

namespace tallyhawk::test {

// The eleven icon frames of the new-mail blink.
std::vector<std::string> blink();
std::vector<std::string> cat(std::vector<std::vector<std::string>> parts);

// Makes a file that this process cannot write (as root: immutable) for as long as it lives.
class Unwritable {
  public:
    explicit Unwritable(std::string path);
    ~Unwritable();
    Unwritable(const Unwritable&) = delete;
    Unwritable& operator=(const Unwritable&) = delete;
    bool made() const { return made_; }

  private:
    std::string path_;
    bool made_ = false;
};

class PassTest : public ::testing::Test {
  protected:
    PassTest() {
        m.CINIFILE = dir.file("tallyhawk.ini");
        m.tray = &tray;
        m.wave = &wave;
        m.prompt = &prompt;
        m.log = [this](const std::string& line) { logs.push_back(line); };
    }

    void setMailBox(int n, const std::string& value) {
        WRITEINI(accountSection(n), "MailBox", value, m.CINIFILE);
    }
    std::string mailBox(int n) {
        return GETINI(accountSection(n), "MailBox", "(none)", m.CINIFILE);
    }

    TempDir dir;
    MainModule m;
    RecordingTray tray;
    RecordingWave wave;
    ScriptedPrompt prompt;
    std::vector<std::string> logs;
};

}  // namespace tallyhawk::test
