// A tray that remembers what the pass showed, in order: "icon:ICON_1",
// "tip:Tallyhawk: No new mail", ...
#pragma once

#include <string>
#include <vector>

#include "check/check.h"

namespace tallyhawk::test {

struct RecordingTray : TrayView {
    std::vector<std::string> events;
    void setNotifyIcon(const std::string& name) override { events.push_back("icon:" + name); }
    void setNotifyTooltip(const std::string& text) override { events.push_back("tip:" + text); }
};

}  // namespace tallyhawk::test
