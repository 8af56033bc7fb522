// A loopback server for the session fuzz targets: each connection it accepts gets the bytes of
// the current input, then the end of the stream; what the client sends is read and dropped.
#pragma once

#include <string>
#include <string_view>

namespace tallyhawk::fuzz {

// The port of the one server of the process, started on first use.
int scriptedServerPort();
// What the next connection gets. Set before the client connects.
void setScript(std::string_view bytes);

}  // namespace tallyhawk::fuzz
