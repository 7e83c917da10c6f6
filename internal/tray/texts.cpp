// The tray's texts: cleaning what a notification shows, and the update notifications.
#include <string>
#include <string_view>

#include "internal/base/utf8.h"
#include "internal/tray/tray_internal.h"

namespace ostrel::tray::detail {

// Filters one decoded rune at a time and trims last, so blanks at either end still use up the
// kCleanMax allowance.
std::string clean(std::string_view text) {
  std::string out;
  size_t kept = 0;
  for (size_t pos = 0; pos < text.size();) {
    base::Rune r = base::DecodeRune(text, pos);
    // Advancing before the filters lets each `continue` below move on to the next rune.
    pos += r.width;
    // The range check must precede the cast: U+0124 cut to a char could become 0x24, `$`, and be
    // dropped.
    if (r.r < 0x80 && kDropped.find(static_cast<char>(r.r)) != std::string_view::npos) continue;
    if (r.r <= 0x1F || (r.r >= 0x7F && r.r <= 0x9F)) continue;
    if (!base::IsPrint(r.r)) continue;
    if (kept == kCleanMax) break;
    base::AppendRune(out, r.r);  // an invalid byte becomes U+FFFD here
    ++kept;
  }
  // Only the ASCII blank survives among the white-space characters.
  size_t b = out.find_first_not_of(' ');
  // Nothing but blanks was kept; substr would throw on an npos start.
  if (b == std::string::npos) return {};
  size_t e = out.find_last_not_of(' ');
  return out.substr(b, e - b + 1);
}

std::string siteName(std::string_view url) {
  std::string_view rest = url;
  if (size_t s = rest.find("://"); s != std::string_view::npos) rest.remove_prefix(s + 3);
  size_t end = rest.find_first_of("/?#");
  std::string_view host = rest.substr(0, end);
  if (size_t at = host.rfind('@'); at != std::string_view::npos) host.remove_prefix(at + 1);
  return std::string(host.empty() ? url : host);
}

Message readyMessage(std::string_view version) {
  return {"Ostrel " + std::string(version) + " is ready",
          "It installs by itself when WoW isn't running. To install it now, choose Install in "
          "Ostrel's menu.",
          ""};
}

Message updateMessage(std::string_view version, std::string_view downloadURL) {
  // Only the body shortens the address to its site; the url field keeps it whole for the click.
  return {
      "Ostrel " + std::string(version) + " is out",
      "Click to download it from " + siteName(downloadURL) + ". Your app keeps working meanwhile.",
      std::string(downloadURL)};
}

base::Result<void> notifyReady(const Notifier& notify, std::string_view version) {
  Message m = readyMessage(version);
  return notify(m.title, m.body, m.url);
}

base::Result<void> notifyUpdate(const Notifier& notify, std::string_view version,
                                std::string_view downloadURL) {
  Message m = updateMessage(version, downloadURL);
  return notify(m.title, m.body, m.url);
}

}  // namespace ostrel::tray::detail
