// The page in a real browser: headless Chromium loads it with the token and its DOM is checked
// (escaping as the browser parses it, the chart's SVG), and a screenshot of a full page is left
// in the build folder for a person to look at. Skipped, with the reason, only when Chromium
// can't be started.

#include <unistd.h>

#include <climits>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/testsupport/testsupport.h"
#include "internal/ui/testing_internal.h"

namespace ostrel::ui {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + what.size())) ++n;
  return n;
}

TEST(Browser, EscapingInTheDOM) {
  testing::Page p;
  auto& s = p.backend->status = testing::SampleStatus(2, 3, 2);
  s.Accounts[0].Name = "<script>alert(1)</script>";
  s.Accounts[1].Recent[0].Name = "Bob\" onmouseover=\"alert(2)";
  auto& d = s.Duels[0];
  d.ID = "javascript:alert(3)";
  d.Opponent = "</title><img src=x onerror=alert(4)>";
  d.Zone = "'quoted' \xff zone";
  d.Findings[0].Text = "<b>bold</b> & \"quotes\"";
  d.Findings[0].Evidence = {"<iframe src=javascript:alert(6)>"};
  d.Report.Me.CC[0].Spell = "<svg onload=alert(5)>";
  std::string why;
  auto dom = testing::DumpDOM(p.server->URL(), &why);
  if (!dom) GTEST_SKIP() << why;
  // Every hostile text is a text node: serialised back with its markup escaped, never as an
  // element or an attribute.
  EXPECT_THAT(*dom, HasSubstr("&lt;script&gt;alert(1)&lt;/script&gt;"));
  EXPECT_THAT(*dom, HasSubstr("&lt;/title&gt;&lt;img src=x onerror=alert(4)&gt;"));
  EXPECT_THAT(*dom, HasSubstr("&lt;b&gt;bold&lt;/b&gt; &amp; \"quotes\""));
  EXPECT_THAT(*dom, HasSubstr("&lt;iframe src=javascript:alert(6)&gt;"));
  EXPECT_THAT(*dom, HasSubstr("'quoted' \xEF\xBF\xBD zone"));
  EXPECT_THAT(*dom, HasSubstr("Bob\" onmouseover=\"alert(2)</span>"));
  EXPECT_THAT(*dom, Not(HasSubstr("<img")));
  EXPECT_THAT(*dom, Not(HasSubstr("<iframe")));
  EXPECT_THAT(*dom, Not(HasSubstr("<b>")));
  EXPECT_THAT(*dom, Not(HasSubstr("onmouseover=\"alert(2)\"")));
  EXPECT_THAT(*dom, Not(HasSubstr("<svg onload")));
  EXPECT_EQ(count(*dom, "<script"), 0u);
  // The duel ID with a javascript: scheme stays inside the page's own query.
  EXPECT_THAT(*dom, HasSubstr("href=\"/?t=" + p.Token() + "&amp;report=javascript%3Aalert%283%29&amp;finding=0#report\""));
  EXPECT_THAT(*dom, Not(HasSubstr("href=\"javascript")));
  // The page as it should be: both accounts, both charts with their lines, bars and dots.
  EXPECT_EQ(count(*dom, "class=\"card account\""), 2u);
  EXPECT_EQ(count(*dom, "<svg class=\"chart\""), 2u);
  EXPECT_EQ(count(*dom, "<polyline class=\"me\" points=\"0,12 "), 2u);
  EXPECT_EQ(count(*dom, "<rect class=\"them freed\""), 2u);
  EXPECT_EQ(count(*dom, "<circle class=\"me\""), 4u);
  EXPECT_EQ(count(*dom, "class=\"finding\""), 4u);
  EXPECT_THAT(*dom, HasSubstr("&lt;svg onload=alert(5)&gt; 6.0 s (expired)"));
}

TEST(Browser, LinkAndSignInPages) {
  testing::Page p;
  // The pages answered to a form post, loaded the way the browser shows them: rendered here and
  // served from a file so the browser needs no post.
  Answer link = p.server->Handle(p.Post("/link", "t=" + p.Token() + "&account=%3Ci%3EACC"));
  Answer signin = p.server->Handle(p.Post("/signin", "t=" + p.Token() + "&account=ACC"));
  testsupport::TempDir tmp;
  std::string why;
  auto linkDom = testing::DumpDOM("file://" + testsupport::WriteFile(tmp.Join("link.html"), link.body), &why);
  if (!linkDom) GTEST_SKIP() << why;
  EXPECT_THAT(*linkDom, HasSubstr("<b class=\"account-name\">&lt;i&gt;ACC</b>"));
  EXPECT_THAT(*linkDom, HasSubstr("<span class=\"code\" id=\"code\">/ostrel link ABCD-1234</span>"));
  EXPECT_THAT(*linkDom, HasSubstr("data-copy=\"/ostrel link ABCD-1234\""));
  auto signinDom = testing::DumpDOM("file://" + testsupport::WriteFile(tmp.Join("signin.html"), signin.body), &why);
  ASSERT_TRUE(signinDom) << why;
  EXPECT_THAT(*signinDom, HasSubstr("href=\"https://ostrel.example/app-login?id=login-id+1\""));
  EXPECT_THAT(*signinDom, HasSubstr(">WXYZ</span>"));
}

TEST(Browser, ScreenshotOfAFullPage) {
  testing::Page p;
  p.backend->status = testing::SampleStatus(2, 4, 3);
  p.backend->status.Duels[2].Findings.clear();
  p.backend->status.Duels[1].Report.Partial = true;
  char exe[PATH_MAX] = {0};
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  std::string dir(exe, n);
  dir = dir.substr(0, dir.rfind('/'));     // <build>/tests
  dir = dir.substr(0, dir.rfind('/'));     // <build>
  std::string png = dir + "/ui-page.png";
  std::string why;
  if (!testing::Screenshot(p.server->URL(), png, 900, 3400, &why)) GTEST_SKIP() << why;
  std::string bytes = testsupport::ReadFile(png);
  ASSERT_GT(bytes.size(), 10000u);
  EXPECT_EQ(bytes.substr(1, 3), "PNG");
}

}  // namespace
}  // namespace ostrel::ui
