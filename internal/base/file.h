// Files: reading with a size cap, and the one way the program writes a file it owns (a unique
// temporary in the same folder, then one rename, so readers see the old or the new bytes).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace ostrel::base {

// Matched by errors about a file or folder that does not exist.
extern const Error ErrNotExist;

// An error for a failed system call: "<what>: <strerror>", matching ErrNotExist for ENOENT.
Error SysError(std::string_view what, int err);

struct WriteOptions {
  mode_t mode = 0600;
  // Flush the file and its folder to disk before and after the rename (data files: state,
  // keys, settings). Addon files the game reads don't need it.
  bool sync = true;
};

// Writes data to path atomically: a temporary "<name>.tmp-<random>" created with O_EXCL in the
// same folder, the mode set, optionally fsynced, then renamed over path (and the folder fsynced).
// The temporary is removed on every failure.
Result<void> WriteFileAtomic(const std::string& path, std::string_view data,
                             const WriteOptions& opt = {});

// The whole of a regular file (links followed), refusing one larger than max_bytes ("<path>:
// file larger than N bytes") and anything that is not a regular file: a folder, a device such as
// /dev/zero, a pipe or a socket ("<path> is not a regular file (a folder)"), which is never
// opened for reading in a way that could block or read without end. Every caller states the
// largest file it expects.
Result<std::string> ReadFile(const std::string& path, uint64_t max_bytes);

// Creates a folder and its missing parents with the given mode (existing ones are left alone).
Result<void> MakeDirs(const std::string& path, mode_t mode = 0700);

// Whether a path exists (following links).
bool Exists(const std::string& path);

// The folder part of a path: "." for a bare name, "/" for a name in the root.
std::string DirName(const std::string& path);

// Joins path parts with single slashes.
std::string JoinPath(std::string_view a, std::string_view b);

// Random bytes from the system's generator (getrandom(2)).
std::string RandomBytes(size_t n);

}  // namespace ostrel::base
