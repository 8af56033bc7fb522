// The configuration side of the main module: its options and account list, and every step
// that writes or reads the file as a whole (first run, start-up, save, load, a toggle).
// Where the file is: paths.h; how passwords are stored: password.h.
//
// Texts are byte strings (std::string) exactly as the file holds them. Nothing here links Qt.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "config/accounts.h"
#include "config/values.h"

namespace tallyhawk {

// An account section of the file that LOADACCOUNTS leaves out, and why ("only 16 accounts are
// read"). A save drops such sections.
struct UnloadedSection {
    std::string section;
    std::string why;
    bool operator==(const UnloadedSection&) const = default;
};

// The configuration side of the main module's state. The tray program derives from it and
// connects the two seams that SAVECONFIG drives: the check timer and the tray menu.
class ConfigModule {
  public:
    ConfigModule();  // CCRYPTKEY from the build setting; paths empty until located
    virtual ~ConfigModule();

    // Process-wide values, set once by locateConfig before the file is first touched.
    std::string CUR_PATH;
    std::string CINIFILE;
    std::string CCRYPTKEY;

    // Option variables with their initial values.
    std::string cSoundFile;
    double nInterval = 180;  // seconds; the file may hold a fraction ("2.5")
    bool lSplash = true;
    bool lNotify = true;  // "Notify": a desktop notification on new mail
    // "Remember": what the passes have seen is kept beside the file, across loads and runs, so
    // that only mail not announced before is announced.
    bool lRemember = true;
    // "CheckAtStart": a pass right after start-up and right after a save.
    bool lCheckAtStart = true;
    // "Keyring": passwords go to the desktop's keyring at a save, where one answers.
    bool lKeyring = true;
    // "Push": an IMAP account whose server offers IDLE tells of new mail as it arrives.
    bool lPush = true;

    AccountList aAccounts;
    // The account sections the last RIGHTMENU left out (each also said on standard error).
    std::vector<UnloadedSection> unloaded;

    // What startConfig(m, true) loaded with the rest of the file; the next RIGHTMENU takes it
    // instead of reading the file once more.
    struct Loaded {
        AccountList accounts;
        std::vector<UnloadedSection> unloaded;
    };
    std::optional<Loaded> loadedAtStart;

    // Seam: the check timer takes the current nInterval as its new period and starts anew.
    virtual void restartCheckTimer() {}
    // Seam: reloads aAccounts from the file (and, in the tray program, rebuilds the menu).
    virtual void RIGHTMENU();
    // Seam: the last step of a successful save (the tray program then asks for a pass).
    virtual void afterSave() {}
};

// Writes "Information" and "Options" from the option variables; with firstRun also the sample
// account in "1/16". Returns whether the file was written.
bool DEFAULTS(ConfigModule& m, bool firstRun);

// Start-up, configuration side: removes the temporary files that killed writes left beside the
// file, creates the file with defaults or stamps "Date"/"Time", then reads "Sound", "Interval",
// "Splash" and "Notify" into the option variables. (Locating the file is locateConfig; loading
// the accounts is RIGHTMENU.) "Remember", "CheckAtStart", "Keyring" and "Push" are read too.
// Returns "" or, when
// something is at the path that cannot be read as a file, why not: then nothing is written and the
// option variables keep their values. withAccounts: the accounts are loaded too (as LOADACCOUNTS
// does, "MailBox" resets and all) into m.loadedAtStart for the RIGHTMENU that follows, so that
// the file is read once and written once.
std::string startConfig(ConfigModule& m, bool withAccounts = false);

// Writes the settings into the file in one atomic step, then applies the options, restarts the
// check timer and calls RIGHTMENU. Account n goes into section "n/16"; "Notify", "Remember",
// "CheckAtStart", "Keyring" and "Push" follow the other options. Where each password goes (the
// file, or the keyring item Account::keyringItem names) the caller has settled. Every line the
// program does not own stays: comments, other sections, other keys in its sections; an account
// loaded from a section (Account::section) keeps that section's other lines under its new number.
// The other account sections go: those of accounts removed, and those no load took
// (unloadedAccountSections). All or nothing: when a value cannot be one line, the existing file
// cannot be read, or the file cannot be written, it returns false and nothing has changed, neither
// the file nor the option variables, the timer or the list. Last, afterSave.
bool SAVECONFIG(ConfigModule& m, const AccountList& accounts, const std::string& soundFile,
                int minutes, bool splash, bool notify = true, bool remember = true,
                bool checkAtStart = true, bool keyring = true, bool push = true);
// The same with the interval in seconds, written as it is (a fraction too).
bool saveConfigSeconds(ConfigModule& m, const AccountList& accounts, const std::string& soundFile,
                       double seconds, bool splash, bool notify = true, bool remember = true,
                       bool checkAtStart = true, bool keyring = true, bool push = true);
// The same from parallel lists, entry n of each describing account n: as many accounts as
// names; a missing server, login or password is empty, a missing check flag true.
bool SAVECONFIG(ConfigModule& m, const std::vector<std::string>& names,
                const std::vector<std::string>& servers, const std::vector<std::string>& logins,
                const std::vector<std::string>& passwords, const std::vector<bool>& checks,
                const std::string& soundFile, int minutes, bool splash, bool notify = true,
                bool remember = true, bool checkAtStart = true, bool push = true);

// Reads the account sections "1/16".."16/16" up to the first nameless one and writes
// "MailBox" "0" into each section loaded. "Password" is read with kStoredPasswordBufferSize.
// Each account knows its section (Account::section).
AccountList LOADACCOUNTS(const ConfigModule& m);

// Every account section's "MailBox" as the file holds it now, by account number, in one read:
// what GETINI(section, "MailBox", "0") gives for each section "1/16".."16/16".
std::map<int, std::string> readMailBoxes(const ConfigModule& m);
// Writes "MailBox" into each account's section given, in one read and one atomic write of the
// file (none for nothing given). False when the file could not be read or written: then
// nothing has changed.
bool writeMailBoxes(const ConfigModule& m, const std::map<int, long long>& counts);

// The file's account sections that a load leaves out, in file order; none when the file cannot
// be read.
std::vector<UnloadedSection> unloadedAccountSections(const ConfigModule& m);

// Data side of the check-flag toggle for account n (1-based): flips the flag in aAccounts and
// writes "Check" at once. Returns the new flag (false for an n out of range, nothing changed).
bool toggleAccountCheck(ConfigModule& m, int n);

}  // namespace tallyhawk
