// Configuration file, path helpers, password scrambling and the account list.
//
// Texts are byte strings (std::string) exactly as the file holds them. Nothing here links Qt.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace tallyhawk {

// ---- Path helpers: pure text functions on Windows paths (backslash separator, optional drive).
std::string CFILEDISC(const std::string& path);
std::string CFILEPATH(const std::string& path);
std::string CFILENOPATH(const std::string& path);
std::string CFILENOEXT(const std::string& path);

// ---- Password scrambling: byte-wise XOR with the key repeated; its own inverse.
std::string CHARXOR(const std::string& text, const std::string& key);

// Stored form of a password: CHARXOR of the clear text, or, when the file could not hold that
// unchanged (a zero byte, CR, LF, blanks or tabs at either end, a surrounding quote pair, or a
// text that starts with the marker itself), the marker kPasswordEscape followed by the
// scrambled bytes in hex. passwordFromStored undoes either form.
inline constexpr const char* kPasswordEscape = "{hex}";
// The escaped form of a long password is longer than other values may be (255 characters of up
// to 4 bytes, in hex: 2045 bytes), so the stored password is read with a buffer of its own.
inline constexpr std::size_t kStoredPasswordBufferSize = 4096;
std::string passwordToStored(const std::string& clear, const std::string& key);
std::string passwordFromStored(const std::string& stored, const std::string& key);

// ---- Value encodings.
// Reads number text: leading blanks, an optional sign, digits with at most one decimal point;
// stops at the first character that does not fit; no digits reads as 0.
double numberFromText(const std::string& text);
// Whole numbers as decimal text without blanks or leading zeros ("180", "-5").
std::string numberText(long long n);

// ---- The two primitives every value goes through. `file` is always the module's CINIFILE.
std::string GETINI(const std::string& section, const std::string& key, const std::string& def,
                   const std::string& file);
bool WRITEINI(const std::string& section, const std::string& key, const std::string& value,
              const std::string& file);

// ---- The in-memory account list.
struct Account {
    std::string name;
    std::string server;
    std::string login;
    std::string password;  // clear text in memory
    bool check = true;

    bool operator==(const Account&) const = default;
};
using AccountList = std::vector<Account>;

inline constexpr int kMaxAccounts = 16;

// Section name of account n (1-based): "n/16".
std::string accountSection(int n);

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

    AccountList aAccounts;

    // Seam: the check timer takes the current nInterval as its new period and starts anew.
    virtual void restartCheckTimer() {}
    // Seam: reloads aAccounts from the file (and, in the tray program, rebuilds the menu).
    virtual void RIGHTMENU();
};

// The 10-character scrambling key: the build's 5-character text written twice.
std::string cryptKey();

// Sets CUR_PATH, CCRYPTKEY and CINIFILE for an executable at exePath.
// Windows: the file lies next to the executable (CUR_PATH upper-cased).
// Elsewhere: CUR_PATH keeps its case; the file lies next to the executable when one of that
// name already exists there, otherwise in configHome ("~/.config/tallyhawk/" when empty),
// created owner-only.
void locateConfig(ConfigModule& m, const std::string& exePath, const std::string& configHome = "");
// The Windows rule on its own (used by locateConfig on Windows): CUR_PATH := CFILEPATH(exePath),
// CINIFILE := CUR_PATH + lower-cased CFILENOEXT(exePath) + ".ini", where exePath may separate
// its parts with "\" or "/" (taken as "\").
void locateConfigWindows(ConfigModule& m, const std::string& exePath);
// The per-user directory for the file: $XDG_CONFIG_HOME/tallyhawk/ or ~/.config/tallyhawk/.
std::string defaultConfigHome();

// Writes "Information" and "Options" from the option variables; with firstRun also the sample
// account in "1/16". Returns whether the file was written.
bool DEFAULTS(ConfigModule& m, bool firstRun);

// Start-up, configuration side: removes the temporary files that killed writes left beside the
// file, creates the file with defaults or stamps "Date"/"Time", then reads "Sound", "Interval",
// "Splash" and "Notify" into the option variables. (Locating the file is locateConfig; loading
// the accounts is RIGHTMENU.) Returns "" or, when something is at the path that cannot be read
// as a file, why not: then nothing is written and the option variables keep their values.
std::string startConfig(ConfigModule& m);

// Replaces the whole file in one atomic step (in the old file's line ends), then applies the
// options, restarts the check timer and calls RIGHTMENU. All or nothing: when a value cannot be
// one line, the existing file cannot be read, or the file cannot be written, it returns false
// and nothing has changed, neither the file nor the option variables, the timer or the list.
// Account n goes into section "n/16"; "Notify" follows the other options.
bool SAVECONFIG(ConfigModule& m, const AccountList& accounts, const std::string& soundFile,
                int minutes, bool splash, bool notify = true);
// The same from parallel lists, entry n of each describing account n: as many accounts as
// names; a missing server, login or password is empty, a missing check flag true.
bool SAVECONFIG(ConfigModule& m, const std::vector<std::string>& names,
                const std::vector<std::string>& servers, const std::vector<std::string>& logins,
                const std::vector<std::string>& passwords, const std::vector<bool>& checks,
                const std::string& soundFile, int minutes, bool splash, bool notify = true);

// Reads the account sections "1/16".."16/16" up to the first nameless one and writes
// "MailBox" "0" into each section loaded. "Password" is read with kStoredPasswordBufferSize.
AccountList LOADACCOUNTS(const ConfigModule& m);

// Data side of the check-flag toggle for account n (1-based): flips the flag in aAccounts and
// writes "Check" at once. Returns the new flag (false for an n out of range, nothing changed).
bool toggleAccountCheck(ConfigModule& m, int n);

}  // namespace tallyhawk
