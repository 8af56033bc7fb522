// The three things a check pass shows and asks through, faked: a tray that records what it was
// shown, a wave player that records what it played, a prompt that answers from a script.
// Header-only, for the test programs that link the check library.
#pragma once

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "check/check.h"

namespace tallyhawk::test {

// Remembers what the pass showed, in order: "icon:ICON_1", "tip:Tallyhawk: No new mail", ...;
// and apart from that, each new-mail report's summary.
struct RecordingTray : TrayView {
    std::vector<std::string> events;
    std::vector<std::string> news;
    void setNotifyIcon(const std::string& name) override { events.push_back("icon:" + name); }
    void setNotifyTooltip(const std::string& text) override { events.push_back("tip:" + text); }
    void reportNewMail(const std::string& summary) override { news.push_back(summary); }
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
};

}  // namespace tallyhawk::test
