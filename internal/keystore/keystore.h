// Key files: key.bin (the seed of a WoW account's Ed25519 signing key) and addon-seed.bin (the
// addon seed), each the platform's sealed form of exactly 32 bytes. A key file is created only
// when absent, by a hard link from a finished temporary, so two processes never both create one
// and both end with the same key. Only the addon seed is ever replaced, by compare-and-replace
// under the file's ".lock".
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/sign/sign.h"

namespace ostrel::keystore {

struct Loaded {
  sign::Key key;
  bool created = false;  // true when this call created the file
};

struct LoadedSeed {
  std::string seed;  // 32 bytes
  bool created = false;
};

// The key sealed in the file at path. When the file does not exist, a new key whose file is
// created here (created true), or the key of the file another process created first. A file that
// exists but can't be read, unsealed or turned into a key gives its error and is never replaced.
base::Result<Loaded> LoadOrCreate(const std::string& path);

// LoadOrCreate, giving a copy of the key's 32-byte seed.
base::Result<LoadedSeed> LoadOrCreateSeed(const std::string& path);

// Under path + ".lock": when the file's seed equals old (32 bytes, byte for byte), a new seed
// replaces it and is returned; otherwise the file's current seed is returned and nothing is
// written. A missing file is an error (matching base::ErrNotExist).
base::Result<std::string> ReplaceSeed(const std::string& path, std::string_view old);

// The inner steps.

// Matched by createFile's error when the path already exists.
extern const base::Error ErrExist;

// Reads the file at path (the read error unchanged), unseals it and makes the key; an unseal or
// key error comes back as "reading key <path>: <cause>".
base::Result<sign::Key> load(const std::string& path);
// Creates path holding data, only if absent (see LoadOrCreate).
base::Result<void> createFile(const std::string& path, std::string_view data);
// Writes data, flushed to disk, to a new file "<base name>.tmp-<random>" beside target (0600)
// and returns its path; nothing is left behind on failure.
base::Result<std::string> writeTemp(const std::string& target, std::string_view data);
// The platform's sealing of a key file's bytes.
base::Result<std::string> seal(std::string_view data);
base::Result<std::string> unseal(std::string_view blob);

// The hard-link call createFile makes (::link). Tests replace it to act as a file system that
// refuses hard links.
extern int (*linkFile)(const char* from, const char* to);

}  // namespace ostrel::keystore
