// Where the configuration file is: pure text functions on Windows paths, and locating the file
// for an executable.
#pragma once

#include <string>

namespace tallyhawk {

class ConfigModule;

// ---- Path helpers: pure text functions on Windows paths (backslash separator, optional drive).
std::string CFILEDISC(const std::string& path);
std::string CFILEPATH(const std::string& path);
std::string CFILENOPATH(const std::string& path);
std::string CFILENOEXT(const std::string& path);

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
// The user's configuration directory: $XDG_CONFIG_HOME when it is an absolute path, else
// ~/.config ("" on Windows).
std::string userConfigDir();
#ifndef _WIN32
// Creates the directory and any missing parents, each owner-only.
void makeOwnerOnlyDirs(const std::string& dir);
#endif

}  // namespace tallyhawk
