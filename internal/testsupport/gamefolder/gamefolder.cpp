/*
 * Builds a tree of game folders and files on disk and hands back their paths. GameFolder makes the
 * root and the client folders, and gives out a Client that holds nothing but its folder's path.
 * The path methods just join strings, and the makers pass those same paths to MakeDir or
 * WriteFile, so the path a caller asks for and the path that is made agree. A failed step returns
 * its error at once, and what was made before it stays on disk.
 */
#include "internal/testsupport/gamefolder/gamefolder.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "internal/base/fd.h"
#include "internal/base/file.h"

namespace ostrel::gamefolder {

base::Result<std::string> MakeDir(const std::string& path) {
  OSTREL_RETURN_IF_ERROR(base::MakeDirs(path, 0755));
  return path;
}

base::Result<std::string> WriteFile(const std::string& path, std::string_view content) {
  // The parent folders come first, since O_CREAT makes the file but not the folders above it.
  OSTREL_RETURN_IF_ERROR(base::MakeDirs(base::DirName(path), 0755));
  base::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) return base::Fail(base::SysError("creating " + path, errno));
  if (auto w = base::WriteFully(fd.get(), content); !w)
    return base::Fail(base::Wrap(w.error(), "writing {}", path));
  // Close is checked too, because some file systems report a failed write only when the descriptor
  // is closed.
  if (auto c = fd.Close(); !c) return base::Fail(base::Wrap(c.error(), "closing {}", path));
  return path;
}

std::string Client::Path(std::string_view rel) const { return base::JoinPath(dir_, rel); }

std::string Client::AccountPath(std::string_view account) const {
  return base::JoinPath(Path("WTF/Account"), account);
}

std::string Client::SavedFilePath(std::string_view account, std::string_view file) const {
  return base::JoinPath(base::JoinPath(AccountPath(account), "SavedVariables"), file);
}

std::string Client::CharacterPath(std::string_view account, std::string_view realm,
                                  std::string_view character) const {
  return base::JoinPath(base::JoinPath(AccountPath(account), realm), character);
}

std::string Client::CharacterSavedFilePath(std::string_view account, std::string_view realm,
                                           std::string_view character,
                                           std::string_view file) const {
  return base::JoinPath(base::JoinPath(CharacterPath(account, realm, character), "SavedVariables"),
                        file);
}

std::string Client::AddOnPath(std::string_view name) const {
  return base::JoinPath(Path("Interface/AddOns"), name);
}

base::Result<std::string> Client::Account(std::string_view account) const {
  return MakeDir(AccountPath(account));
}

// The content stands before the file name so that the name can have a default, while SavedFilePath
// takes account and file; all are string views, so swapped arguments would still compile.
base::Result<std::string> Client::SavedFile(std::string_view account, std::string_view content,
                                            std::string_view file) const {
  return WriteFile(SavedFilePath(account, file), content);
}

base::Result<std::string> Client::Character(std::string_view account, std::string_view realm,
                                            std::string_view character) const {
  return MakeDir(CharacterPath(account, realm, character));
}

base::Result<std::string> Client::CharacterSavedFile(std::string_view account,
                                                     std::string_view realm,
                                                     std::string_view character,
                                                     std::string_view content,
                                                     std::string_view file) const {
  return WriteFile(CharacterSavedFilePath(account, realm, character, file), content);
}

base::Result<std::string> Client::AddOn(std::string_view name) const {
  return MakeDir(AddOnPath(name));
}

base::Result<std::string> Client::ConfigWtf(std::string_view content) const {
  return WriteFile(Path("WTF/Config.wtf"), content);
}

base::Result<std::string> Client::Exe(std::string_view name) const {
  // Just the two-byte signature that opens a Windows executable; the result can be found and read
  // but not run.
  return WriteFile(Path(name), "MZ");
}

base::Result<GameFolder> GameFolder::Make(std::string root) {
  // The move into the result has to come after this, as MakeDir still needs root.
  OSTREL_RETURN_IF_ERROR(MakeDir(root));
  return GameFolder(std::move(root));
}

base::Result<Client> GameFolder::AddClient(std::string_view flavor,
                                           std::initializer_list<std::string_view> parts) const {
  OSTREL_ASSIGN_OR_RETURN(std::string dir, MakeDir(base::JoinPath(root_, flavor)));
  // With the root /tmp/x and the default arguments this makes Interface, WTF and Data, in that
  // order, in /tmp/x/_razariz_; an empty list leaves the client folder bare.
  for (std::string_view p : parts) OSTREL_RETURN_IF_ERROR(MakeDir(base::JoinPath(dir, p)));
  return Client(dir);
}

}  // namespace ostrel::gamefolder
