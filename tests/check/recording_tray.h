// A tray that remembers what the pass showed, in order: "icon:ICON_1",
// "tip:Tallyhawk: No new mail", ...; and apart from that, each new-mail report's summary.
#pragma once

#include <string>
#include <vector>

#include "check/check.h"

namespace tallyhawk::test {

struct RecordingTray : TrayView {
    std::vector<std::string> events;
    void setNotifyIcon(const std::string& name) override { events.push_back("icon:" + name); }
    void setNotifyTooltip(const std::string& text) override { events.push_back("tip:" + text); }
    std::vector<std::string> news;
    void reportNewMail(const std::string& summary) override { news.push_back(summary); }
};

}  // namespace tallyhawk::test
