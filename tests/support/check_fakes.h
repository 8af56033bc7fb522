// The three things a check pass shows and asks through, faked: a tray that records what it was
// shown, a wave player that records what it played, a prompt that answers from a script.
// Header-only, for the test programs that link the check library.
#pragma once

#include <algorithm>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "check/check.h"

namespace tallyhawk::test {

// Remembers what the pass showed, in order: "icon:ICON_1", "tip:Tallyhawk: No new mail", ...;
// and apart from that, each new-mail report's text and every account's states. A wait's later
// seconds ("Checking Home… 2 s") go only into lastTip, so that a slow machine does not change
// the order of events.
struct RecordingTray : TrayView {
    std::vector<std::string> events;
    std::vector<std::string> news;
    std::map<int, std::vector<std::string>> states;
    std::string lastTip;
    void setNotifyIcon(const std::string& name) override { events.push_back("icon:" + name); }
    void setNotifyTooltip(const std::string& text) override {
        lastTip = text;
        const std::string tip = "tip:" + withoutSeconds(text);
        if (tip != "tip:" + text) {
            for (auto e = events.rbegin(); e != events.rend(); ++e) {
                if (e->rfind("tip:", 0) == 0) {
                    if (*e == tip) {
                        return;  // the same wait, a second on
                    }
                    break;
                }
            }
        }
        events.push_back(tip);
    }
    void reportNewMail(const std::string& text) override { news.push_back(text); }
    void setAccountState(int n, const std::string& state) override { states[n].push_back(state); }

    // The tooltip without the seconds of a wait at its end.
    static std::string withoutSeconds(const std::string& text) {
        const std::size_t line = text.rfind('\n') == std::string::npos ? 0 : text.rfind('\n') + 1;
        const bool waiting = text.compare(line, 9, "Checking ") == 0 ||
                             text.compare(line, 20, "Tallyhawk: Checking ") == 0;
        if (!waiting || text.size() < 2 || text.compare(text.size() - 2, 2, " s") != 0) {
            return text;
        }
        std::size_t digits = text.size() - 2;
        while (digits > 0 && text[digits - 1] >= '0' && text[digits - 1] <= '9') {
            --digits;
        }
        if (digits == text.size() - 2 || digits == 0 || text[digits - 1] != ' ') {
            return text;
        }
        return text.substr(0, digits - 1);
    }
};

// The events of one kind ("icon:", "tip:") without the kind, in order.
inline std::vector<std::string> eventsOf(const RecordingTray& tray, const std::string& kind) {
    std::vector<std::string> out;
    for (const std::string& e : tray.events) {
        if (e.rfind(kind, 0) == 0) {
            out.push_back(e.substr(kind.size()));
        }
    }
    return out;
}

// What the tray shows now: the last tooltip and the last icon it was given; "(none)" for none.
inline std::string tooltipOf(const RecordingTray& tray) {
    const std::vector<std::string> tips = eventsOf(tray, "tip:");
    return tips.empty() ? "(none)" : tips.back();
}
inline std::string iconOf(const RecordingTray& tray) {
    const std::vector<std::string> icons = eventsOf(tray, "icon:");
    return icons.empty() ? "(none)" : icons.back();
}

struct RecordingWave : WavePlayer {
    std::vector<std::string> played;
    void play(const std::string& file) override { played.push_back(file); }
};

// Answers in turn with answers (the last one again when they run out).
struct ScriptedPrompt : PasswordPrompt {
    explicit ScriptedPrompt(std::vector<std::string> answers = {"secret"})
        : answers(std::move(answers)) {}

    std::vector<std::pair<int, std::string>> calls;          // nLen and title of each
    std::vector<std::pair<std::string, std::string>> asked;  // account and server of each
    std::vector<std::string> answers;
    std::function<void()> whileOpen;  // runs as if the user acted while the prompt is open
    int depth = 0;                    // prompts open now, one inside the other
    int maxDepth = 0;

    std::string CGETPASSWORD(int nLen, const std::string& cTitle, const std::string& cAccount,
                             const std::string& cServer) override {
        calls.emplace_back(nLen, cTitle);
        asked.emplace_back(cAccount, cServer);
        maxDepth = std::max(maxDepth, ++depth);
        if (whileOpen) {
            whileOpen();
        }
        --depth;
        return answers[std::min(calls.size(), answers.size()) - 1];
    }
    // With "Remember" offered: ticked as tick says.
    bool tick = false;
    int offered = 0;  // prompts that offered "Remember"
    std::string askPassword(int nLen, const std::string& cTitle, const std::string& cAccount,
                            const std::string& cServer, bool* remember) override {
        ++offered;
        const std::string typed = CGETPASSWORD(nLen, cTitle, cAccount, cServer);
        *remember = tick && !typed.empty();
        return typed;
    }
};

}  // namespace tallyhawk::test
