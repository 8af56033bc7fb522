// The main module's state, and the seams through which a pass shows and asks: the tray, the
// wave player, the password prompt.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "check/account_visit.h"
#include "check/mailbox_memory.h"
#include "check/tray_text.h"
#include "common/secret.h"
#include "config/config.h"
#include "config/keyring.h"

class QTimer;

namespace tallyhawk {

class CheckPass;
struct PassTally;

// What the pass shows and asks through; the tray program implements these, tests record.
class TrayView {
  public:
    virtual ~TrayView() = default;
    virtual void setNotifyIcon(const std::string& name) = 0;  // "ICON_1".."ICON_4"
    virtual void setNotifyTooltip(const std::string& text) = 0;
    // A pass has found new mail; the popup's text ("Alice: 3", "4 new: Alice 3, Bob 1").
    virtual void reportNewMail(const std::string& text) { (void)text; }
    // Account n's state after its caption in the menu: "checking…", then its visit's result.
    virtual void setAccountState(int n, const std::string& state) {
        (void)n;
        (void)state;
    }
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
    // Modal prompt for the password of account cAccount on cServer; returns the typed password
    // trimmed, or nLen blanks when given up.
    virtual std::string CGETPASSWORD(int nLen, const std::string& cTitle,
                                     const std::string& cAccount, const std::string& cServer) = 0;
    // The same with a check box "Remember" (off at first): *remember says whether it was ticked
    // when the prompt closed with a password. A prompt without the box never ticks it.
    virtual std::string askPassword(int nLen, const std::string& cTitle,
                                    const std::string& cAccount, const std::string& cServer,
                                    bool* remember) {
        *remember = false;
        return CGETPASSWORD(nLen, cTitle, cAccount, cServer);
    }
};

// How often a server takes a login of one account (its LOGIN-DELAY), and when the last visit
// of that account began.
struct LoginPace {
    std::string server;  // the visit's server and login: the pace is theirs alone
    std::string login;
    int delaySeconds = 0;
    std::chrono::steady_clock::time_point lastVisit;
};

// What the passes keep between them. With "Remember" on, the mailboxes and the news also live in
// the state file (state_file.h); nothing else ever goes to disk.
struct CheckMemory {
    MailboxMemory mailboxes;
    // Passwords typed into the prompt that the server accepted, by server and login as a visit
    // uses them (trimmed): a save keeps them for the accounts whose server and login stay.
    std::map<std::pair<std::string, std::string>, SecretText> typedPasswords;
    // The keyring's answers for the pass under way, by item (keyringKey): the password, or why
    // there is none ("keyring locked"). Asked before its visits start; gone when it ends.
    std::map<std::string, SecretText> keyringPasswords;
    std::map<std::string, std::string> keyringTrouble;
    // By account number; kept through a reload, since it belongs to the server and login.
    std::map<int, LoginPace> paces;
    // What each POP3 server said of itself (CAPA) at the last visit, by mailboxKey: whether the
    // next visit may send its commands in one flight.
    std::map<std::string, Pop3Capabilities> capabilities;
    // The tokens of the accounts that sign in with a provider ("Auth"), by server and login as
    // a visit uses them (trimmed); put here by a sign-in. In memory only: the access tokens
    // never go to disk. An account without an entry needs a sign-in.
    std::map<std::pair<std::string, std::string>, std::shared_ptr<BearerTokens>> signIns;
    // The keyring items (signInItem) that hold the refresh token of tokens in signIns, each with
    // the generation of those tokens: only they write a new refresh token there or remove it.
    std::map<std::string, std::uint64_t> keptSignIns;
    // The items of tokens in signIns that were kept for the run only (no keyring, or the option
    // off then), with those tokens and their generation: they go into the keyring once the
    // option is saved on.
    struct HeldSignIn {
        std::weak_ptr<BearerTokens> tokens;
        std::uint64_t generation = 0;
    };
    std::map<std::string, HeldSignIn> heldSignIns;
    std::uint64_t signInGeneration = 0;
    // Reported news the user has not seen yet, by account number: name and messages.
    NewsByAccount news;
    // The lines below the news in the last pass's report, and whether it spoke in short texts.
    std::vector<ReportLine> lastLines;
    bool lastShort = false;
    // Each account's state in the menu by account number: "checking…" or its last result.
    std::map<int, std::string> states;
    unsigned loads = 0;     // counts loads of the account list
    std::string shownIcon;  // what the pass last showed
    std::string shownTooltip;
    // What the pass under way last showed of its progress; while reported news waits to be seen,
    // the tray shows the news instead, with the progress line below it.
    std::string progressIcon;
    std::string progressTooltip;

    enum class StateFile {
        NotRead,     // start-up has not come to it yet: nothing is written
        Off,         // "Remember" is off: nothing is read or written
        Unreadable,  // it could not be read: it is left as it is
        Writable,    // read, missing or damaged: written when what it holds changes
    };
    StateFile stateFile = StateFile::NotRead;
    bool stateChanged = false;     // the mailboxes or the news differ from the file
    bool stateSaveFailed = false;  // the last write failed (and was said)
};

inline constexpr std::size_t kConnectionsPerServer = 3;

// The main module's state. One object, owned by MAIN, handed by reference.
class MainModule : public ConfigModule {
  public:
    MainModule();
    ~MainModule() override;
    MainModule(const MainModule&) = delete;
    MainModule& operator=(const MainModule&) = delete;

    // The visit the pass is waiting for, over POP3 or IMAP; a left click closes it.
    std::shared_ptr<AccountVisit> oPop3;
    // True from STARTCHECK to the pass's report: no second pass starts meanwhile.
    bool lChecking = false;
    // The pass under way (pass.h), told by its visits as they move on; between passes the last
    // one, which has reported and holds no visit.
    std::unique_ptr<CheckPass> pass;
    // What the pass under way has gathered for its report, while there is one.
    PassTally* passTally = nullptr;
    // The new-mail blink (report.h): its timer, made at the first, and the frame shown.
    std::unique_ptr<QTimer> blinkTimer;
    int blinkFrame = 0;
    // How many visits of a pass are under way at one time; 1 visits one account after another.
    std::size_t visitsAtOnce = kMaxAccounts;
    // How many of them may be under way to one host and port at a time: a server may close
    // connections beyond a few from one address before its greeting.
    std::size_t connectionsPerServer = kConnectionsPerServer;
    // How much of the tooltip the tray shows.
    TooltipRoom tooltipRoom = kTooltipRoom;

    TrayView* tray = nullptr;
    WavePlayer* wave = nullptr;
    PasswordPrompt* prompt = nullptr;
    // The desktop's keyring; none: every password is in the file.
    Keyring* keyring = nullptr;
    // Whether a keyring answers, as its last answer said; none: not known yet. The prompt offers
    // "Remember" only when one does.
    std::optional<bool> keyringAnswers;
    // Makes the tokens of an account that signs in from the refresh token its keyring item
    // holds; `changed` is told of a new or refused refresh token, from any thread. None, or
    // nothing made: the account needs a new sign-in after a restart.
    std::function<std::shared_ptr<BearerTokens>(const Account&, const SecretText& refreshToken,
                                                std::function<void(const SecretText&)> changed)>
        makeTokens;
    // Takes one log line (no line end); standard error when not set.
    std::function<void(const std::string&)> log;

    CheckMemory check;
    // Held as long as the module lives: an answer that comes later looks at it first.
    std::shared_ptr<int> alive = std::make_shared<int>(0);

    // Loads the list (every "MailBox" is "0" again). With "Remember" on, what the passes learnt
    // follows each account by server and login; else it is forgotten with the counts. A typed
    // password stays only while an account of the new list has its server and login.
    void RIGHTMENU() override;
    // Seam: the last step of a pass, after its report (the tray program's push connections
    // follow what it learnt).
    virtual void passEnded() {}
    // Seam: a sign-in has just kept new tokens for this server and login (trimmed), in
    // check.signIns (the tray program takes its "sign-in needed" back and checks the account).
    virtual void signedIn(const std::string& server, const std::string& login) {
        (void)server;
        (void)login;
    }
};

// Whether an account of the list has this server and login, as a visit uses them (trimmed).
bool usesLogin(const AccountList& list, const std::string& server, const std::string& login);

}  // namespace tallyhawk
