// The check pass over all accounts, and SYSWAIT.
#pragma once

#include <memory>
#include <string>

#include "config/config.h"
#include "pop3/pop3.h"

namespace tallyhawk {

// What the pass shows and asks through; the tray program implements these, tests record.
class TrayView {
  public:
    virtual ~TrayView() = default;
    virtual void setNotifyIcon(const std::string& name) = 0;  // "ICON_1".."ICON_4"
    virtual void setNotifyTooltip(const std::string& text) = 0;
    // A pass has found new mail; summary as the tooltip shows it ("Alice: 3, Bob: 1").
    virtual void reportNewMail(const std::string& summary) { (void)summary; }
};

class WavePlayer {
  public:
    virtual ~WavePlayer() = default;
    // Plays the file once in the background; never blocks.
    virtual void play(const std::string& file) = 0;
};

class PasswordPrompt {
  public:
    virtual ~PasswordPrompt() = default;
    // Modal prompt; returns the typed password trimmed, or nLen blanks.
    virtual std::string CGETPASSWORD(int nLen, const std::string& cTitle) = 0;
};

// The main module's state. One object, owned by MAIN, handed by reference.
class MainModule : public ConfigModule {
  public:
    std::unique_ptr<TPOP3> oPop3;
    bool lChecking = false;

    TrayView* tray = nullptr;
    WavePlayer* wave = nullptr;
    PasswordPrompt* prompt = nullptr;
};

// One pass over aAccounts. Callers test lChecking first.
void STARTCHECK(MainModule& m);

// Waits nSeconds on a monotonic clock while window events go on being handled. Never returns
// early; 0 or less returns at once.
void SYSWAIT(double nSeconds = 2);

}  // namespace tallyhawk
