// The demo's helper: writes and reads its configuration file through the program's own
// configuration code, and writes the chime it plays on new mail.
//   tallyhawk-demo-config write INI SECONDS SPLASH SOUND
//       accounts on standard input, one a line: name TAB server TAB login TAB password
//       (an empty password makes the program ask for it); SPLASH is ON or OFF
//   tallyhawk-demo-config get INI SECTION KEY      prints the value, empty when missing
//   tallyhawk-demo-config chime WAV                writes a short two-tone wave file
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"

namespace {

int usage() {
    std::fputs(
        "usage: tallyhawk-demo-config write INI SECONDS ON|OFF SOUND < accounts\n"
        "       tallyhawk-demo-config get INI SECTION KEY\n"
        "       tallyhawk-demo-config chime WAV\n",
        stderr);
    return 2;
}

int writeConfig(const std::string& ini, const std::string& seconds, const std::string& splash,
                const std::string& sound) {
    std::vector<std::string> names, servers, logins, passwords;
    std::vector<bool> checks;
    for (std::string line; std::getline(std::cin, line);) {
        if (line.empty()) {
            continue;
        }
        std::vector<std::string> fields;
        std::istringstream in(line);
        for (std::string f; std::getline(in, f, '\t');) {
            fields.push_back(f);
        }
        fields.resize(4);
        names.push_back(fields[0]);
        servers.push_back(fields[1]);
        logins.push_back(fields[2]);
        passwords.push_back(fields[3]);
        checks.push_back(true);
    }
    tallyhawk::ConfigModule m;
    m.CINIFILE = ini;
    // The dialog offers whole minutes only; the demo wants seconds, which the file takes. No
    // pass at start-up: the demo shows the splash, then the tray, then the first timed pass.
    if (!tallyhawk::SAVECONFIG(m, names, servers, logins, passwords, checks, sound, 1,
                               splash == "ON", true, true, false) ||
        !tallyhawk::WRITEINI("Options", "Interval", seconds, ini)) {
        std::fprintf(stderr, "tallyhawk-demo-config: cannot write %s\n", ini.c_str());
        return 1;
    }
    return 0;
}

void put16(std::ofstream& out, std::uint16_t v) {
    const char b[2] = {char(v & 0xff), char(v >> 8)};
    out.write(b, 2);
}
void put32(std::ofstream& out, std::uint32_t v) {
    put16(out, std::uint16_t(v & 0xffff));
    put16(out, std::uint16_t(v >> 16));
}

// 16-bit mono PCM: two short notes, each fading out.
int writeChime(const std::string& path) {
    const int rate = 22050;
    const double notes[] = {880.0, 1318.5};
    const int perNote = rate / 6;
    std::vector<std::int16_t> samples;
    for (double f : notes) {
        for (int i = 0; i < perNote; ++i) {
            const double t = double(i) / rate;
            const double fade = std::exp(-6.0 * i / perNote);
            samples.push_back(std::int16_t(12000 * fade * std::sin(2 * M_PI * f * t)));
        }
    }
    std::ofstream out(path, std::ios::binary);
    const std::uint32_t bytes = std::uint32_t(samples.size() * 2);
    out.write("RIFF", 4);
    put32(out, 36 + bytes);
    out.write("WAVEfmt ", 8);
    put32(out, 16);
    put16(out, 1);  // PCM
    put16(out, 1);  // mono
    put32(out, rate);
    put32(out, rate * 2);
    put16(out, 2);
    put16(out, 16);
    out.write("data", 4);
    put32(out, bytes);
    for (std::int16_t s : samples) {
        put16(out, std::uint16_t(s));
    }
    out.close();
    if (!out) {
        std::fprintf(stderr, "tallyhawk-demo-config: cannot write %s\n", path.c_str());
        return 1;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> a(argv + 1, argv + argc);
    if (a.size() == 5 && a[0] == "write") {
        return writeConfig(a[1], a[2], a[3], a[4]);
    }
    if (a.size() == 4 && a[0] == "get") {
        std::cout << tallyhawk::GETINI(a[2], a[3], "", a[1]) << '\n';
        return 0;
    }
    if (a.size() == 2 && a[0] == "chime") {
        return writeChime(a[1]);
    }
    return usage();
}
