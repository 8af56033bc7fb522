// A file on disk as bytes: read whole, replaced in one atomic step, and the leftovers of
// replacements killed midway removed. POSIX files, or Windows' on Windows.
#pragma once

#include <string>

namespace tallyhawk {

// Reads the whole file into bytes. A missing file reads as no bytes; false when something
// exists at the path that cannot be read as a file, and then problem (when given) says why
// ("Is a directory", "Permission denied", ...). Never waits for a writer, also when the path
// is a FIFO.
bool readWholeFile(const std::string& file, std::string& bytes, std::string* problem = nullptr);

// Replaces the file's contents with bytes in one atomic step: a temporary file in the same
// directory, flushed to disk, renamed over the file. The file is owner-only (0600) afterwards,
// also when it was readable by others before; an existing file keeps its owner. False (and the
// file untouched) when it cannot be done, also when the existing file is not writable by us.
bool writeFileAtomically(const std::string& path, const std::string& bytes);

// Removes the temporary files that writes of this file killed midway left beside it (only
// regular files named as writeFileAtomically names them). Returns how many it removed.
int removeLeftoverTemporaries(const std::string& file);

}  // namespace tallyhawk
