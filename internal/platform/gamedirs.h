// Part of the OS seam (package platform): where a Windows game folder lives on this machine. On
// Linux the game runs under Wine or Proton, so a Windows path such as
// "C:\Program Files\World of Warcraft\_razariz_" is looked for inside the Wine prefixes
// ($WINEPREFIX, ~/.wine, every folder in ~/Games, Steam's Proton prefixes and Bottles' bottles),
// each drive letter through the prefix's "dosdevices" folder
// ("<prefix>/dosdevices/c:/Program Files/World of Warcraft/_razariz_").
//
// Everything here only looks at the file system; nothing is written. The lists are computed
// on every call (a handful of stat and readdir calls), so a prefix made after start is found.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ostrel::platform {

// Whether a text is a Windows drive path: a letter, ":", and nothing more or a "\" or "/"
// ("C:", "c:\Games", "D:/World of Warcraft").
bool IsWindowsDrivePath(std::string_view path);

// What the Wine prefix search starts from: the value of WINEPREFIX (used only when absolute)
// and the user's home folder (used only when absolute).
struct WineEnv {
  std::string winePrefix;
  std::string home;
};

// The environment of this process: $WINEPREFIX, and $HOME or, without it, the password entry's
// home folder.
WineEnv CurrentWineEnv();

// The Wine prefixes to search, in this order and without repeats: WINEPREFIX, <home>/.wine,
// each folder in <home>/Games in byte order; then Steam's Proton prefixes,
// steamapps/compatdata/<each folder in byte order>/pfx under each Steam folder in turn
// (<home>/.steam/steam, <home>/.local/share/Steam, and the Flatpak Steam's
// <home>/.var/app/com.valvesoftware.Steam/.local/share/Steam); then each bottle of Bottles,
// <home>/.local/share/bottles/bottles/<each folder in byte order>. A folder counts as a prefix
// only when it holds a "dosdevices" folder; one reached twice (~/.steam/steam is usually a link
// to ~/.local/share/Steam) is listed once, as first reached.
std::vector<std::string> WinePrefixes(const WineEnv& env);

// The host paths a Windows drive path maps to: for each prefix in order that has the drive in
// its "dosdevices" folder, "<prefix>/dosdevices/<letter in lower case>:" followed by the rest of
// the path with every "\" turned into "/". Empty for a text that is not a Windows drive path.
std::vector<std::string> WinePaths(std::string_view windowsPath,
                                   const std::vector<std::string>& prefixes);

// The host paths to try for a list of game-folder candidates: the candidates that are not
// Windows drive paths first, as they stand and in their order; then, prefix by prefix, the
// Windows drive paths mapped into that prefix, in the candidates' order (so a place in
// $WINEPREFIX wins over every place in ~/.wine).
std::vector<std::string> HostGameDirs(const std::vector<std::string>& candidates,
                                      const std::vector<std::string>& prefixes);

// The Linux wording of a Windows game folder shown to the player as an example (the page's
// placeholder for the game folder): where the Windows path lies in the default Wine prefix,
// "~/.wine/drive_c/..." for drive C and "~/.wine/dosdevices/<letter in lower case>:/..." for
// another drive, the rest of the path as WinePaths maps it ("\" turned into "/"). The search
// looks there (through dosdevices/c:, a link to drive_c), and the game-folder field reads "~/" as
// the home folder. A text that is not a Windows drive path is given as it is.
std::string LocalGameDirExample(std::string_view windowsPath);

}  // namespace ostrel::platform
