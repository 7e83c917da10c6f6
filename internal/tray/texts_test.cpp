#include <gtest/gtest.h>

#include <string>

#include "internal/tray/tray_internal.h"

namespace ostrel::tray::detail {
namespace {

TEST(Clean, DropsMarkupControlAndOtherBlanks) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Fish <b>&</b> $chips", "Fish b/b chips"},
      {"say \"hi\" [now] \\ `x`", "say hi now  x"},
      {"tab\there\nline\r", "tabhereline"},
      {"no\u00a0break\u2003em", "nobreakem"},  // blanks other than the ASCII one
      {"\x01\x1f\x7f\u0085ok", "ok"},          // C0, DEL and C1 controls
      {"  \t  \n ", ""},
      {"  trimmed  ", "trimmed"},
      {"caf\u00e9 \u2014 \u65e5\u672c \U0001F600", "caf\u00e9 \u2014 \u65e5\u672c \U0001F600"},
      {"bad\xff byte", "bad\uFFFD byte"},  // an invalid byte is the printable U+FFFD
      {"\u200bzero width", "zero width"},  // a format character doesn't print
  };
  for (const auto& c : cases) EXPECT_EQ(clean(c.in), c.want) << c.in;
}

TEST(Clean, KeepsAtMost200Characters) {
  EXPECT_EQ(clean(std::string(250, 'a')), std::string(200, 'a'));
  // Dropped characters don't count; multi-byte characters count once each.
  std::string mixed;
  for (int i = 0; i < 250; ++i) mixed += "<\u00e9";
  std::string want;
  for (int i = 0; i < 200; ++i) want += "\u00e9";
  EXPECT_EQ(clean(mixed), want);
  // The limit is taken before the trim: 199 letters and blanks after them end trimmed.
  EXPECT_EQ(clean(std::string(199, 'b') + std::string(10, ' ') + "c"), std::string(199, 'b'));
}

TEST(Messages, ReadyAndOut) {
  EXPECT_EQ(readyMessage("1.2.3"),
            (Message{"Ostrel 1.2.3 is ready",
                     "It installs by itself when WoW isn't running. To install it now, choose "
                     "Install in Ostrel's menu.",
                     ""}));
  EXPECT_EQ(updateMessage("1.3.0", "https://ostrel.example/app"),
            (Message{"Ostrel 1.3.0 is out",
                     "Click to download it from ostrel.example. Your app keeps working meanwhile.",
                     "https://ostrel.example/app"}));
}

TEST(Messages, SiteName) {
  EXPECT_EQ(siteName("https://ostrel.example/app"), "ostrel.example");
  EXPECT_EQ(siteName("http://127.0.0.1:8080/app"), "127.0.0.1:8080");
  EXPECT_EQ(siteName("https://user@host.example?x#y"), "host.example");
  EXPECT_EQ(siteName("odd"), "odd");
  EXPECT_EQ(siteName(""), "");
}

}  // namespace
}  // namespace ostrel::tray::detail
