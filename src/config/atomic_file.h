// A file on disk as bytes: read whole, replaced in one atomic step, and the leftovers of
// replacements killed midway removed. POSIX files, or Windows' on Windows.
#pragma once

#include <string>

namespace tallyhawk {

// Why this user must not read or write the file at path, or "" when it may. Another user who
// may change a directory on the way could put a file of their choosing there, or a link that
// makes a write land on a file of ours. So on POSIX systems: the directory that holds the file
// belongs to the user (or root) and no one else may write it; each directory above it belongs
// to the user or root and no one else may write it unless it is sticky (as /tmp is); every
// symbolic link on the way, the file itself as a link included, belongs to the user or root and
// leads to such a place; and the file, when there, belongs to the user or root. A group that
// is the user's own private group counts as the user. On Windows always "".
std::string unsafePlaceOf(const std::string& path);

// Reads the whole file into bytes. A missing file reads as no bytes; false when something
// exists at the path that cannot be read as a file, or the place is unsafe, and then problem
// (when given) says why ("Is a directory", "Permission denied", ...). Never waits for a writer,
// also when the path is a FIFO.
bool readWholeFile(const std::string& file, std::string& bytes, std::string* problem = nullptr);

// Replaces the file's contents with bytes in one atomic step: a temporary file in the same
// directory, flushed to disk, renamed over the file. A file this creates is owner-only (0600);
// an existing file keeps its mode and owner. False (and the file untouched) when it cannot be
// done, also when the existing file is not writable by us or its place is unsafe.
bool writeFileAtomically(const std::string& path, const std::string& bytes);

// Removes the temporary files that writes of this file killed midway left beside it (only
// regular files named as writeFileAtomically names them, and nothing in an unsafe place).
// Returns how many it removed.
int removeLeftoverTemporaries(const std::string& file);

}  // namespace tallyhawk
