// Thin helpers over whole-file reads, and the parts of a path's text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/result.h"

namespace mw {

// Reads the whole regular file at `path`. Errors read "open <path>: <system text>",
// "open <path>: not a regular file (...)" or "read <path>: <system text>".
Result<std::string> ReadWholeFile(const std::string& path);

// The same, failing with "read <path>: larger than <max_bytes> bytes" once more than
// `max_bytes` have been read, so that no more than max_bytes + 1 are ever held.
Result<std::string> ReadWholeFile(const std::string& path, size_t max_bytes);

// Writes `data` to a new file beside `path`, under a name nobody can guess, and renames it
// over `path`, so a reader sees the old file or the whole new one, never a part. The file
// gets exactly `mode` (the umask does not narrow it). A symbolic link at `path` is
// refused, not replaced and not followed: whoever planted it (as root, in a shared
// directory) chose the name, and the admin who made it meant its target. Anything else
// that is not a regular file is refused too. Errors name the call and the path.
Status ReplaceRegularFile(const std::string& path, std::string_view data, unsigned mode);

// Makes the directory `path` with `mode` (narrowed by the umask); a directory already
// there is left as it is. Its parent must exist.
Status MakeDirectory(const std::string& path, unsigned mode);

// The directory part of a path's text: "." without a slash, "/" for a name at the root.
// Writes all of `text` to the descriptor (a command's standard output or error), going on
// after an interrupted write; stops quietly when the descriptor takes no more.
void WriteAll(int fd, std::string_view text);

std::string DirName(std::string_view path);
// The part after the last slash (the whole text without one).
std::string BaseName(std::string_view path);

}  // namespace mw
