// The guard, the routes and the handlers, against a fake Backend; a few requests also go over
// real HTTP to the running server.

#include <chrono>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include "internal/testsupport/wait.h"
#include "internal/ui/testing_internal.h"
#include "internal/ui/ui_internal.h"

namespace ostrel::ui {
namespace {

using ::testing::HasSubstr;
using testing::HeaderOf;
using ::testing::Not;
using testing::Page;

// The token goes in unescaped: its characters are letters, digits, '-' and '_', none of which a
// query or a form body needs escaped. The same field therefore starts a GET's query and a POST's
// body, and further fields follow with '&'.
std::string tok(const Page& p) { return "t=" + p.Token(); }

TEST(Start, RefusesABadSiteOrigin) {
  testing::FakeBackend b;
  for (const char* site : {"", "ostrel.example", "https://x/app", "ftp://x", "https://"}) {
    // Start takes the Config by move, so each pass fills a new one.
    Config cfg;
    cfg.Backend = &b;
    cfg.Settings = [] { return settings::Defaults(); };
    cfg.SiteOrigin = site;
    auto s = Server::Start(std::move(cfg));
    // ASSERT ends the test if Start accepted the value, so error() is read only from a failed
    // result.
    ASSERT_FALSE(s) << site;
    EXPECT_EQ(s.error().Text(), "SiteOrigin must be scheme://host");
  }
}

TEST(Start, AddressAndToken) {
  Page p;
  ASSERT_TRUE(p.server);
  EXPECT_THAT(p.server->Addr(), ::testing::MatchesRegex("127\\.0\\.0\\.1:[0-9]+"));
  // 32 base64 characters of 6 bits each hold 192 bits, or 24 bytes. That is a multiple of 3, so
  // there is no padding to leave out.
  EXPECT_EQ(p.Token().size(), 32u);
  EXPECT_THAT(p.Token(), ::testing::MatchesRegex("[A-Za-z0-9_-]+"));
  EXPECT_EQ(p.server->URL(), "http://" + p.server->Addr() + "/?t=" + p.Token());
  // A second server beside the first: each has its own token, so an address made for one doesn't
  // open the other.
  Page q;
  EXPECT_NE(p.Token(), q.Token());
}

// Every refusal is a 403 (or 413) with its text, leaves the Backend and the settings untouched,
// and carries the security headers.
TEST(Guard, Refusals) {
  // One page takes all the cases, so the two checks after the loop cover every one of them.
  Page p;
  const std::string addr = p.server->Addr();
  // Addr has a single colon, so what follows the first one is the port. With it a case can send a
  // Host or Origin that is wrong in its name alone.
  const std::string port = addr.substr(addr.find(':') + 1);
  const std::string origin = "http://" + addr;
  const std::string good = p.Token();
  std::string wrong = good;
  // Swaps one character for another that is sure to differ: 'A' becomes 'B', anything else becomes
  // 'A'. Length and alphabet stay right, so only comparing the characters can refuse it; the short
  // token case covers the length.
  wrong[5] = wrong[5] == 'A' ? 'B' : 'A';
  const std::string form = "application/x-www-form-urlencoded";
  struct Case {
    const char* name;
    std::string method, target;
    // A list of pairs and not a map, because the "two hosts" case sends the same name twice.
    std::vector<std::pair<std::string, std::string>> headers;
    // In the oversized case this is kMaxBody + 43 bytes: 34 for "t=" and the token, 9 for
    // "&gameDir=", then kMaxBody of filler.
    std::string body;
    int status;
    // Without the line end, which the loop adds before it compares.
    std::string text;
  };
  // Each case is right in everything but what its name says, so the status and text show which
  // check refused it. The unknown path with a wrong token gets 403 and not 404, because the token
  // is checked before the path is looked up. The last two carry a good token and are refused for
  // their method alone: a GET must not be able to change anything.
  std::vector<Case> cases = {
      {"localhost host",
       "GET",
       "/?t=" + good,
       {{"Host", "localhost:" + port}},
       "",
       403,
       "wrong host"},
      {"rebinding name",
       "GET",
       "/?t=" + good,
       {{"Host", "attacker.example:" + port}},
       "",
       403,
       "wrong host"},
      {"no port", "GET", "/?t=" + good, {{"Host", "127.0.0.1"}}, "", 403, "wrong host"},
      {"no host", "GET", "/?t=" + good, {}, "", 403, "wrong host"},
      {"two hosts", "GET", "/?t=" + good, {{"Host", addr}, {"Host", addr}}, "", 403, "wrong host"},
      {"post wrong host",
       "POST",
       "/link",
       {{"Host", "localhost:" + port}, {"Origin", origin}, {"Content-Type", form}},
       "t=" + good + "&account=A",
       403,
       "wrong host"},
      {"no token",
       "GET",
       "/",
       {{"Host", addr}},
       "",
       403,
       "open this page from the Ostrel tray icon"},
      {"wrong token",
       "GET",
       "/?t=" + wrong,
       {{"Host", addr}},
       "",
       403,
       "open this page from the Ostrel tray icon"},
      {"short token",
       "GET",
       "/?t=" + good.substr(1),
       {{"Host", addr}},
       "",
       403,
       "open this page from the Ostrel tray icon"},
      {"unknown path, wrong token",
       "GET",
       "/nowhere?t=" + wrong,
       {{"Host", addr}},
       "",
       403,
       "open this page from the Ostrel tray icon"},
      {"foreign origin",
       "POST",
       "/link",
       {{"Host", addr}, {"Origin", "https://attacker.example"}, {"Content-Type", form}},
       "t=" + good + "&account=A",
       403,
       "wrong origin"},
      {"null origin",
       "POST",
       "/link",
       {{"Host", addr}, {"Origin", "null"}, {"Content-Type", form}},
       "t=" + good + "&account=A",
       403,
       "wrong origin"},
      {"missing origin",
       "POST",
       "/link",
       {{"Host", addr}, {"Content-Type", form}},
       "t=" + good + "&account=A",
       403,
       "wrong origin"},
      {"localhost origin",
       "POST",
       "/settings",
       {{"Host", addr}, {"Origin", "http://localhost:" + port}, {"Content-Type", form}},
       "t=" + good,
       403,
       "wrong origin"},
      {"post without token",
       "POST",
       "/link",
       {{"Host", addr}, {"Origin", origin}, {"Content-Type", form}},
       "account=A",
       403,
       "open this page from the Ostrel tray icon"},
      {"post wrong token",
       "POST",
       "/settings",
       {{"Host", addr}, {"Origin", origin}, {"Content-Type", form}},
       "t=" + wrong,
       403,
       "open this page from the Ostrel tray icon"},
      {"post token only in query",
       "POST",
       "/link?t=" + good + "&account=A",
       {{"Host", addr}, {"Origin", origin}, {"Content-Type", form}},
       "account=A",
       403,
       "open this page from the Ostrel tray icon"},
      {"post token in a non-form body",
       "POST",
       "/link",
       {{"Host", addr}, {"Origin", origin}, {"Content-Type", "text/plain"}},
       "t=" + good + "&account=A",
       403,
       "open this page from the Ostrel tray icon"},
      {"oversized body",
       "POST",
       "/settings",
       {{"Host", addr}, {"Origin", origin}, {"Content-Type", form}},
       "t=" + good + "&gameDir=" + std::string(kMaxBody, 'x'),
       413,
       "request body too large"},
      {"action by GET with the token in the query",
       "GET",
       "/link?t=" + good + "&account=A",
       {{"Host", addr}},
       "",
       405,
       "Method Not Allowed"},
      {"settings by GET with the token in the query",
       "GET",
       "/settings?t=" + good + "&autoUpdate=on",
       {{"Host", addr}},
       "",
       405,
       "Method Not Allowed"},
  };
  for (const auto& c : cases) {
    // Built by hand, since p.Get and p.Post fill in headers that pass the guard. Here the request
    // has the case's headers and no others.
    Request r;
    r.method = c.method;
    r.target = c.target;
    r.headers = c.headers;
    r.body = c.body;
    // Handle is called directly, with no connection between, so a request with no Host or with two
    // reaches the guard just as written.
    Answer a = p.server->Handle(r);
    EXPECT_EQ(a.status, c.status) << c.name;
    // The whole body is compared, so a refusal can't carry anything beyond its one line.
    EXPECT_EQ(a.body, c.text + "\n") << c.name;
    EXPECT_EQ(a.contentType, "text/plain; charset=utf-8") << c.name;
    EXPECT_EQ(HeaderOf(a, "X-Frame-Options"), "DENY") << c.name;
    EXPECT_THAT(HeaderOf(a, "Content-Security-Policy"), HasSubstr("default-src 'none'")) << c.name;
  }
  EXPECT_TRUE(p.backend->Calls().empty());
  EXPECT_TRUE(p.Saved().empty());
}

TEST(Guard, Passes) {
  Page p;
  // The right token in the query of a GET.
  Answer home = p.server->Handle(p.Get("/?" + tok(p)));
  EXPECT_EQ(home.status, 200);
  EXPECT_EQ(home.contentType, "text/html; charset=utf-8");
  // form-action names the site beside 'self' because POST /signin can answer with a redirect
  // there, and a browser may apply form-action to the redirect of a form post too. script-src
  // without 'unsafe-inline' means that page scripts must come from an address such as /copy.js.
  EXPECT_EQ(
      HeaderOf(home, "Content-Security-Policy"),
      "default-src 'none'; script-src 'self'; style-src 'unsafe-inline'; img-src 'self' data:; "
      "form-action 'self' https://ostrel.example; frame-ancestors 'none'");
  EXPECT_EQ(HeaderOf(home, "X-Frame-Options"), "DENY");
  // The page's address holds the token, and this policy keeps that address out of the Referer sent
  // to other sites. "no-referrer" would do that too, but browsers then send "Origin: null" with
  // form posts, which the guard refuses as a wrong origin.
  EXPECT_EQ(HeaderOf(home, "Referrer-Policy"), "same-origin");
  EXPECT_EQ(HeaderOf(home, "Cache-Control"), "no-store");
  // A POST with the page's Origin and the token in its body; a token in the query as well
  // doesn't matter.
  Answer link = p.server->Handle(p.Post("/link?t=wrong", tok(p) + "&account=ACC1"));
  EXPECT_EQ(link.status, 200);
  // The home page fetched before this leaves no entry, so the list can be compared whole.
  EXPECT_EQ(p.backend->Calls(), std::vector<std::string>{"Link ACC1"});
  // favicon with any host and no token.
  Request fav;
  // A browser asks for the icon by itself, without the page's query, so this path has to answer
  // without a token. The 204 has no body and so tells the caller nothing about the page.
  fav.method = "GET";
  fav.target = "/favicon.ico";
  fav.headers = {{"Host", "anything"}};
  Answer f = p.server->Handle(fav);
  EXPECT_EQ(f.status, 204);
  EXPECT_EQ(f.body, "");
  EXPECT_EQ(HeaderOf(f, "X-Frame-Options"), "DENY");
  // Header names in any letter case.
  Request r = p.Get("/?" + tok(p));
  // Replaces the whole list, so the lower-case name is the only Host in the request.
  r.headers = {{"host", p.server->Addr()}};
  EXPECT_EQ(p.server->Handle(r).status, 200);
}

TEST(Router, NotFoundAndMethods) {
  Page p;
  // With a good token an unknown path is a 404; with a wrong one the guard answers 403 first.
  Answer nf = p.server->Handle(p.Get("/nowhere?" + tok(p)));
  EXPECT_EQ(nf.status, 404);
  Request post = p.Post("/", tok(p));
  Answer na = p.server->Handle(post);
  EXPECT_EQ(na.status, 405);
  // HTTP requires a 405 to list the allowed methods. HEAD is among them because a GET route
  // answers it too, as the next request shows.
  EXPECT_EQ(HeaderOf(na, "Allow"), "GET, HEAD");
  Request head = p.Get("/copy.js?" + tok(p));
  head.method = "HEAD";
  Answer h = p.server->Handle(head);
  EXPECT_EQ(h.status, 200);
  // Handle itself drops the body for HEAD and keeps the status a GET would have.
  EXPECT_EQ(h.body, "");
  Answer js = p.server->Handle(p.Get("/copy.js?" + tok(p)));
  EXPECT_EQ(js.contentType, "text/javascript; charset=utf-8");
  EXPECT_THAT(js.body, HasSubstr("Selected: press Ctrl+C"));
  EXPECT_THAT(js.body, HasSubstr("Copied"));
  EXPECT_THAT(js.body, HasSubstr("2500"));
}

// ---- Home page ----

// A combat log whose lines don't read is a problem of the page's own kind, a banner; none while
// the log reads.
TEST(Home, SaysACombatLogDoesntRead) {
  Page p;
  p.backend->status = testing::SampleStatus(1, 1, 0);
  Answer fine = p.server->Handle(p.Get("/?" + tok(p)));
  EXPECT_THAT(fine.body, Not(HasSubstr("combat-log-problem")));
  // Changed between two requests to the same server: the page is built from the Backend's status
  // at the time of each GET, so the next one shows it.
  p.backend->status.CombatLog.Unreadable = {.File = "WoWCombatLog-121726_101500.txt",
                                            .Lines = 4,
                                            .Unreadable = 3,
                                            .First = "12/17/2026 10:15:00.000+0200"};
  Answer a = p.server->Handle(p.Get("/?" + tok(p)));
  // Lines and Unreadable give "3 of its 4", and First is quoted as the sample. The sentence is
  // filled in as a value, so its quotes and apostrophes arrive escaped.
  EXPECT_THAT(a.body, HasSubstr("<div class=\"banner bad\" id=\"combat-log-problem\">Couldn&#39;t "
                                "read the combat log WoWCombatLog-121726_101500.txt: 3 of its 4 "
                                "lines have no time stamp the app can read (the first begins "
                                "&quot;12/17/2026 10:15:00.000+0200&quot;), so their deaths and "
                                "tallies aren&#39;t sent.</div>"));
}

TEST(Home, ShowsTheSnapshot) {
  Page p;
  p.backend->status = testing::SampleStatus(2, 4, 3);
  p.backend->status.LatestApp = "1.5.0";
  p.backend->status.AccountProblems = {"BROKEN: key file unreadable"};
  // The notice comes in the query, which is how the redirect after a saved form hands it to the
  // page.
  Answer a = p.server->Handle(p.Get("/?" + tok(p) + "&notice=Saved."));
  // A refusal here would make every check below fail with little to learn from it, so the test
  // stops.
  ASSERT_EQ(a.status, 200);
  const std::string& b = a.body;
  EXPECT_THAT(b, HasSubstr("<title>Ostrel: Hollowmere</title>"));
  EXPECT_THAT(b, HasSubstr("Version 1.5.0 is out."));
  EXPECT_THAT(b, HasSubstr("https://ostrel.example/app"));
  EXPECT_THAT(b, HasSubstr("A WoW account is skipped: BROKEN: key file unreadable"));
  EXPECT_THAT(b, HasSubstr(">Saved.</div>"));
  EXPECT_THAT(b, HasSubstr("signed in as player0"));
  EXPECT_THAT(b, HasSubstr("not signed in"));
  EXPECT_THAT(b, HasSubstr("Not played in the last week (deleted?): 2"));
  EXPECT_THAT(b, HasSubstr("Get a link code"));
  EXPECT_THAT(b, HasSubstr("Sign in to start uploading"));
  EXPECT_THAT(b, HasSubstr("120 records sent from this account."));
  EXPECT_THAT(b, HasSubstr("Experimental"));
  EXPECT_THAT(b, HasSubstr("points=\""));
  EXPECT_THAT(
      b,
      HasSubstr(
          "Your build: <span class=\"me-build\">Retribution 11/5/35: Seal of Command, Repentance"));
  EXPECT_THAT(b, HasSubstr("Something not right?"));
  EXPECT_THAT(b, HasSubstr("12 accepted, 3 already known, 1 refused"));
  EXPECT_THAT(b, HasSubstr("7 PvP deaths read, 6 uploaded · read just now"));
  EXPECT_THAT(b, HasSubstr("checked 4 min ago, 1234 entries"));
  EXPECT_THAT(b, HasSubstr("kept for 2 saved files, 5 characters · 1 min ago"));
  EXPECT_THAT(b, HasSubstr("Start at login"));
  EXPECT_THAT(b, Not(HasSubstr("No Ostrel data yet")));
}

TEST(Home, EmptyAndMissingGame) {
  // The fake's status starts with no accounts and no duels, which brings out the texts for an
  // empty page.
  Page p;
  p.backend->status.Version = "dev";
  // Set on purpose: with a newer version known, a missing offer can only come from the "dev"
  // version above.
  p.backend->status.LatestApp = "9.9.9";
  p.backend->status.GameMissing = true;
  p.backend->status.GameTried = "/somewhere";
  p.backend->status.LogProblem = "history changed";
  p.backend->status.LogProblemReported = true;
  std::string b = p.server->Handle(p.Get("/?" + tok(p))).body;
  EXPECT_THAT(b, HasSubstr("No Ostrel data yet"));
  EXPECT_THAT(b, Not(HasSubstr("is out.")));  // a dev build offers no update
  // The apostrophe in "can't" is bare, so this text hasn't gone through escaping. Values filled in
  // show &#39; instead, which is why the expected strings in these tests differ.
  EXPECT_THAT(b, HasSubstr("The app can't find WoW Razariz at <code>/somewhere</code>"));
  EXPECT_THAT(
      b,
      HasSubstr("The public log failed this app's check: history changed. The app has reported it. "
                "Records already sent are unaffected."));
  EXPECT_THAT(b, HasSubstr("none yet: the game writes one"));
  EXPECT_THAT(b, HasSubstr("not checked yet"));
  EXPECT_THAT(b, HasSubstr("<dd>off</dd>"));
  EXPECT_THAT(b, HasSubstr("Last upload</dt><dd>not yet"));
  // With no duels the whole section is left out, not shown empty.
  EXPECT_THAT(b, Not(HasSubstr("id=\"duels\"")));
}

TEST(Home, ReloadsOnlyWhileSomethingWaits) {
  const std::string refresh = "<meta http-equiv=\"refresh\" content=\"5\">";
  Page p;
  p.backend->status = testing::SampleStatus(1, 2, 1);
  // The sample status has nothing waiting, so this is the state without a reload; each step below
  // changes one thing from it.
  EXPECT_THAT(p.server->Handle(p.Get("/?" + tok(p))).body, Not(HasSubstr(refresh)));
  // An account waiting for sign-in.
  p.backend->status.Accounts[0].NeedsLogin = true;
  EXPECT_THAT(p.server->Handle(p.Get("/?" + tok(p))).body, HasSubstr(refresh));
  // Not while a report form is open.
  std::string id = detail::queryEscape(p.backend->status.Duels[0].ID);
  // The account still needs its sign-in, so only the open form holds the reload back. Reloading
  // would wipe what the user is typing.
  EXPECT_THAT(p.server->Handle(p.Get("/?" + tok(p) + "&report=" + id + "&finding=0")).body,
              Not(HasSubstr(refresh)));
  // Not on a page answered to a form post.
  p.backend->linkErr = base::Error("server down");
  EXPECT_THAT(p.server->Handle(p.Post("/link", tok(p) + "&account=ACCOUNT1")).body,
              Not(HasSubstr(refresh)));
  // A duel card waiting for its combat log.
  p.backend->status.Accounts[0].NeedsLogin = false;
  p.backend->status.Duels[0].Waiting = true;
  std::string b = p.server->Handle(p.Get("/?" + tok(p))).body;
  EXPECT_THAT(b, HasSubstr(refresh));
  EXPECT_THAT(b, HasSubstr("Waiting for the game to write its combat log"));
}

TEST(Home, DuelCardKinds) {
  Page p;
  p.backend->status = testing::SampleStatus(1, 1, 3);
  // A reference into the fake's own status, so the edits below reach the page. The sample's third
  // argument provides the three duels that the indexes 0 to 2 need.
  auto& d = p.backend->status.Duels;
  d[1].NoLog = true;
  // Written without a full stop: the card puts "Not analysed: " before it and the stop after it.
  d[1].Report.Why = "no combat log holds it: logging was off, or the log was never written";
  d[2].Findings.clear();
  d[2].Report.Partial = true;
  d[2].Report.Mode = "tournament";
  d[2].Result = "lost";
  // An opponent's build can be missing in two ways, each with its own words: talents that were
  // recorded but couldn't be read, as here, and no build at all, as for d[0] below.
  d[2].TheirTalentsUnread = true;
  d[0].Report.Them.Build.reset();
  std::string b = p.server->Handle(p.Get("/?" + tok(p))).body;
  EXPECT_THAT(
      b,
      HasSubstr(
          "Not analysed: no combat log holds it: logging was off, or the log was never written."));
  EXPECT_THAT(b, HasSubstr("Nothing stood out in this one."));
  EXPECT_THAT(b, HasSubstr("The combat log ends before the duel did"));
  EXPECT_THAT(b, HasSubstr("Tournament rules"));
  EXPECT_THAT(b, HasSubstr("<span class=\"pill wait\">lost</span>"));
  EXPECT_THAT(b, HasSubstr("not shown (the talents recorded couldn&#39;t be read)"));
  EXPECT_THAT(b, HasSubstr("not seen (the addon couldn&#39;t inspect them)"));
}

TEST(Home, ReportFormOpensUnderItsFinding) {
  Page p;
  p.backend->status = testing::SampleStatus(1, 1, 2);
  // The ID has to be escaped for the query: "Char00 Stormrage:duel:1700000000" goes in as
  // "Char00+Stormrage%3Aduel%3A1700000000".
  std::string id = p.backend->status.Duels[1].ID;
  std::string b =
      p.server->Handle(p.Get("/?" + tok(p) + "&report=" + detail::queryEscape(id) + "&finding=1"))
          .body;
  // First and last occurrence being the same means that the form is there once. Two misses would
  // compare equal too, so the ASSERT on id="report" below is needed as well.
  EXPECT_EQ(b.find("What looks wrong? (optional)"), b.rfind("What looks wrong? (optional)"));
  // The request gave only the duel and the finding's index, counted from 0. The page looks up the
  // rule and puts it in the form, since /report-tip expects it back.
  EXPECT_THAT(b, HasSubstr("name=\"rule\" value=\"defensive-timing\""));
  EXPECT_THAT(b, HasSubstr("maxlength=\"500\""));
  size_t form = b.find("id=\"report\"");
  ASSERT_NE(form, std::string::npos);
  // The form stands in the second duel, under its second finding.
  EXPECT_GT(form, b.find("Divine Shield came late.", b.find("id=\"duel-1\"")));
  // The other findings keep their links, with the duel ID escaped in the query.
  EXPECT_THAT(b,
              HasSubstr("&amp;report=Char00+Stormrage%3Aduel%3A1700000000&amp;finding=0#report"));
  // A finding that isn't a number opens no form.
  std::string none = p.server->Handle(p.Get("/?" + tok(p) + "&report=x&finding=one")).body;
  EXPECT_THAT(none, Not(HasSubstr("What looks wrong?")));
}

// ---- Forms ----

TEST(SignIn, CodePageAndWaiter) {
  Page p;
  // The '&' in the ID shows that it is escaped in the link, as %26, and the foreign host shows
  // which address the page trusts itself to print.
  p.backend->login = {"id&1", "https://elsewhere.example/app-login?id=id%261", 1700003600,
                      "WXYZ-1234"};
  Answer a = p.server->Handle(p.Post("/signin", tok(p) + "&account=ACC%201"));
  ASSERT_EQ(a.status, 200);
  EXPECT_THAT(a.body,
              HasSubstr("Sign in for WoW account <span class=\"account-name\">ACC 1</span>"));
  EXPECT_THAT(a.body, HasSubstr("WXYZ-1234"));
  // The link is made from SiteOrigin and the escaped ID, not from the address the server sent.
  // That one is only compared with it, and the difference is logged.
  EXPECT_THAT(a.body, HasSubstr("href=\"https://ostrel.example/app-login?id=id%261\""));
  EXPECT_THAT(a.body, HasSubstr("rel=\"noopener noreferrer\""));
  EXPECT_THAT(a.body, Not(HasSubstr("http-equiv")));
  EXPECT_TRUE(
      p.logs->Has({"server's sign-in address differs from the expected one", "elsewhere.example"}));
  // The waiter runs with a 2 s interval until Close ends it.
  testsupport::Eventually([&] { return p.backend->Calls().size() >= 2; });
  EXPECT_THAT(p.backend->Calls(),
              ::testing::ElementsAre("StartLogin ACC 1", "WaitLogin ACC 1 id&1 2"));
  ASSERT_TRUE(p.server->Close());
  // Looked up without Eventually: the waiter must have written its last log line by the time Close
  // returns.
  EXPECT_TRUE(p.logs->Has({"sign-in not completed", "account=\"ACC 1\""}));
}

TEST(SignIn, NoCodeRedirectsToTheSite) {
  Page p;
  // An empty code leaves nothing to show, so the answer goes straight to the site. The address
  // equals the one built from SiteOrigin and the ID, so no difference is logged.
  p.backend->login = {"abc", "https://ostrel.example/app-login?id=abc", 0, ""};
  Answer a = p.server->Handle(p.Post("/signin", tok(p) + "&account=A"));
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(HeaderOf(a, "Location"), "https://ostrel.example/app-login?id=abc");
  EXPECT_FALSE(p.logs->Has({"differs"}));
  p.backend->loginErr = base::Error("registering key: refused");
  Answer e = p.server->Handle(p.Post("/signin", tok(p) + "&account=A"));
  // A failed action is a 200 with the home page and the problem on it, not an error status.
  EXPECT_EQ(e.status, 200);
  EXPECT_THAT(e.body, HasSubstr("Couldn&#39;t start signing in: registering key: refused"));
}

TEST(Link, CodePageAndProblems) {
  // The page prints the expiry as local time, so the zone is fixed for "23:13" to hold. This comes
  // before Page starts the server, because setenv must not run while other threads read the
  // environment. The setting stays for later tests in the same process.
  setenv("TZ", "UTC", 1);
  tzset();
  Page p;
  Answer a = p.server->Handle(p.Post("/link", tok(p) + "&account=ACC1"));
  ASSERT_EQ(a.status, 200);
  EXPECT_THAT(a.body, HasSubstr("/ostrel link ABCD-1234"));
  EXPECT_THAT(a.body, HasSubstr("data-copy=\"/ostrel link ABCD-1234\" data-target=\"code\""));
  EXPECT_THAT(a.body, HasSubstr("The code works until <span id=\"until\">23:13</span>."));
  // The script is fetched with a GET of its own, so its address needs the token as well.
  EXPECT_THAT(a.body, HasSubstr("<script src=\"/copy.js?t=" + p.Token() + "\"></script>"));
  // Wrapped, so the handler has to find the cause beneath the added context. It then uses its own
  // sentence, while the unknown error below is shown with its text.
  p.backend->linkErr = base::Wrap(apiclient::ErrSignInFirst, "account ACC1");
  EXPECT_THAT(p.server->Handle(p.Post("/link", tok(p) + "&account=ACC1")).body,
              HasSubstr("Sign in for ACC1 first."));
  p.backend->linkErr = base::Error("timeout");
  EXPECT_THAT(p.server->Handle(p.Post("/link", tok(p) + "&account=ACC1")).body,
              HasSubstr("Couldn&#39;t get a link code: timeout"));
}

TEST(Settings, SavesTheForm) {
  Page p;
  // The form has no field for Server, so the saved settings must take it over from the current
  // ones.
  p.current.Server = "https://keep.example";
  // A browser leaves an unticked box out of the form, so the boxes not named here are saved as
  // false. "+3650+" decodes to " 3650 ": the spaces are trimmed, and 3650 is the highest number of
  // days accepted.
  Answer a = p.server->Handle(p.Post(
      "/settings", tok(p) + "&keepAddonData=on&tidyCombatLogs=on&combatLogDays=+3650+&gameDir="));
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(HeaderOf(a, "Location"), "/?t=" + p.Token() + "&notice=Saved.");
  auto saved = p.Saved();
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_FALSE(saved[0].StartWithWindows);
  EXPECT_TRUE(saved[0].KeepAddonData);
  EXPECT_FALSE(saved[0].AutoUpdate);
  EXPECT_TRUE(saved[0].TidyCombatLogs);
  EXPECT_FALSE(saved[0].ShareCombatStats);
  EXPECT_EQ(saved[0].CombatLogDays, 3650);
  // An empty folder is a valid choice and is saved as it is, without the search that can refuse a
  // typed one.
  EXPECT_EQ(saved[0].GameDir, "");
  EXPECT_EQ(saved[0].Server, "https://keep.example");
}

TEST(Settings, DaysOutOfRangeKeepTheCurrentValue) {
  // 0 and 3651 lie just outside the range 1 to 3650. A bad number of days doesn't stop the save:
  // the old value stays and the other fields are stored, unlike a bad game folder, which stops
  // everything.
  for (const char* days : {"0", "abc", "3651", "-5", ""}) {
    Page p;
    p.current.CombatLogDays = 12;
    Answer a =
        p.server->Handle(p.Post("/settings", tok(p) + "&autoUpdate=on&combatLogDays=" + days));
    EXPECT_EQ(a.status, 303) << days;
    auto saved = p.Saved();
    ASSERT_EQ(saved.size(), 1u) << days;
    EXPECT_EQ(saved[0].CombatLogDays, 12) << days;
    EXPECT_TRUE(saved[0].AutoUpdate) << days;
  }
}

TEST(Settings, GameFolder) {
  Page p;
  // Nothing found: nothing saved, not even the check boxes.
  Answer bad = p.server->Handle(p.Post("/settings", tok(p) + "&autoUpdate=on&gameDir=%2Fnowhere"));
  EXPECT_EQ(bad.status, 200);
  EXPECT_THAT(
      bad.body,
      HasSubstr("Nothing saved: no WoW Razariz client at /nowhere. The folder is the one ending"));
  EXPECT_TRUE(p.Saved().empty());
  // The World of Warcraft folder above the client: the client is saved, with a note and the
  // restart sentence.
  p.restartNeeded = true;
  // The folder decodes to "  /games/World of Warcraft " and is trimmed before the search.
  Answer ok =
      p.server->Handle(p.Post("/settings", tok(p) + "&gameDir=++%2Fgames%2FWorld+of+Warcraft+"));
  EXPECT_EQ(ok.status, 303);
  // Location starts with "/?", so substr(2) leaves the bare query, and parseQuery undoes its
  // escaping.
  std::string notice = detail::parseQuery(HeaderOf(ok, "Location").substr(2)).Get("notice");
  // No space is added before kRestartNote, so the constant has to begin with its own.
  EXPECT_EQ(notice,
            "Saved. Using /games/World of Warcraft/_razariz_." + std::string(detail::kRestartNote));
  // One save after two posts: the refused one added none.
  ASSERT_EQ(p.Saved().size(), 1u);
  EXPECT_EQ(p.Saved()[0].GameDir, "/games/World of Warcraft/_razariz_");
  // The notice is shown on the page it redirects to.
  std::string home = p.server->Handle(p.Get(HeaderOf(ok, "Location"))).body;
  EXPECT_THAT(
      home,
      HasSubstr("Saved. Using /games/World of Warcraft/_razariz_. Quit and start the app again"));
}

TEST(Settings, SaveError) {
  Page p;
  p.saveErr = base::Error("disk full");
  Answer a = p.server->Handle(p.Post("/settings", tok(p)));
  // No redirect on failure, since the 303 is what carries the "Saved." notice.
  EXPECT_EQ(a.status, 200);
  EXPECT_THAT(a.body, HasSubstr("Couldn&#39;t save: disk full"));
}

TEST(ReportTip, Sends) {
  Page p;
  // The fields are decoded and the text trimmed before the Backend sees them: "++wrong+stun++"
  // becomes "wrong stun", and "Bob%3Aduel%3A1" becomes "Bob:duel:1".
  Answer a = p.server->Handle(
      p.Post("/report-tip",
             tok(p) + "&duel=Bob%3Aduel%3A1&finding=2&rule=controlled&text=++wrong+stun++"));
  EXPECT_EQ(a.status, 303);
  EXPECT_EQ(HeaderOf(a, "Location"), "/?t=" + p.Token() + "&notice=Sent%2C+thanks.");
  EXPECT_EQ(p.backend->Calls(),
            std::vector<std::string>{"ReportTip Bob:duel:1 2 controlled wrong stun"});
}

TEST(ReportTip, Problems) {
  Page p;
  p.backend->status = testing::SampleStatus(1, 1, 1);
  std::string id = detail::queryEscape(p.backend->status.Duels[0].ID);
  // One body has a finding that isn't a number, the other has no duel. Both are turned away before
  // the Backend is called.
  for (const std::string& body :
       {tok(p) + "&duel=" + id + "&finding=x&rule=r", tok(p) + "&finding=1&rule=r"}) {
    Answer a = p.server->Handle(p.Post("/report-tip", body));
    EXPECT_THAT(a.body, HasSubstr("Couldn&#39;t send the report: the form was incomplete. Refresh "
                                  "the page and try again."));
  }
  EXPECT_TRUE(p.backend->Calls().empty());
  // Another error reopens the form with the typed text.
  p.backend->tipErr = base::Error("server said no");
  // The duel and finding exist in the sample, so the form has a place to open again. The typed
  // "<b>" comes back as text inside the textarea, escaped.
  Answer again = p.server->Handle(
      p.Post("/report-tip",
             tok(p) + "&duel=" + id + "&finding=1&rule=defensive-timing&text=typed+%3Cb%3E"));
  EXPECT_THAT(again.body, HasSubstr("Couldn&#39;t send the report: server said no"));
  EXPECT_THAT(again.body, HasSubstr(">typed &lt;b&gt;</textarea>"));
  // The tip-gone error doesn't.
  p.backend->tipErr = base::Wrap(desktop::ErrTipGone, "duel x");
  Answer gone = p.server->Handle(
      p.Post("/report-tip", tok(p) + "&duel=" + id + "&finding=1&rule=defensive-timing&text=t"));
  EXPECT_THAT(gone.body, HasSubstr("that tip isn&#39;t shown any more; refresh the page"));
  EXPECT_THAT(gone.body, Not(HasSubstr("What looks wrong?")));
}

// ---- Escaping in the HTML text (the browser test checks the DOM) ----

TEST(Escaping, NamesZonesAndFindings) {
  Page p;
  auto& s = p.backend->status = testing::SampleStatus(1, 3, 1);
  s.Accounts[0].Name = "<script>alert(1)</script>";
  s.Accounts[0].Recent[0].Name = "Bob\" onmouseover=\"alert(2)";
  auto& d = s.Duels[0];
  d.ID = "javascript:alert(3)";
  d.Opponent = "</title><img src=x onerror=alert(4)>";
  // \xff can't occur in UTF-8, so the page must show U+FFFD, the bytes EF BF BD, in its place. The
  // space after it also ends the hex escape, which would otherwise take in further hex digits.
  d.Zone = "'quoted' \xff zone";
  d.Findings[0].Text = "<b>bold</b>";
  // The leading quote and '>' would close an attribute. The request below opens the form on this
  // finding, so the rule is also written into a value="..." there.
  d.Findings[0].Rule = "\"><script>x</script>";
  d.Report.Me.CC[0].Spell = "<svg onload=alert(5)>";
  std::string b =
      p.server->Handle(p.Get("/?" + tok(p) + "&report=javascript%3Aalert%283%29&finding=0")).body;
  EXPECT_THAT(b, Not(HasSubstr("<script>alert")));
  EXPECT_THAT(b, Not(HasSubstr("<img")));
  EXPECT_THAT(b, Not(HasSubstr("<svg onload")));
  EXPECT_THAT(b, Not(HasSubstr("<b>bold")));
  // The word itself may appear in the text; what must not is a bare quote before it, which would
  // end the attribute and start a new one.
  EXPECT_THAT(b, Not(HasSubstr("\" onmouseover")));
  // The name is still shown in full, as text, and not dropped.
  EXPECT_THAT(b, HasSubstr("&lt;script&gt;alert(1)&lt;/script&gt;"));
  EXPECT_THAT(b, HasSubstr("\xEF\xBF\xBD zone"));
  EXPECT_THAT(b, Not(HasSubstr("\xff")));
}

TEST(Render, TemplatesParse) { EXPECT_TRUE(ParseTemplates()); }

// ---- Over real HTTP ----

TEST(HTTP, GuardAndPages) {
  Page p;
  p.backend->status = testing::SampleStatus(1, 2, 1);
  const std::string addr = p.server->Addr();
  int port = std::stoi(addr.substr(addr.find(':') + 1));
  httplib::Client c("127.0.0.1", port);
  auto home = c.Get(("/?" + tok(p)).c_str());
  ASSERT_TRUE(home);
  EXPECT_EQ(home->status, 200);
  EXPECT_EQ(home->get_header_value("Cache-Control"), "no-store");
  EXPECT_THAT(home->body, HasSubstr("WoW account"));
  // The client sends Host 127.0.0.1:port; "localhost" with the same port is refused.
  auto lh = c.Get(("/?" + tok(p)).c_str(), {{"Host", "localhost:" + std::to_string(port)}});
  ASSERT_TRUE(lh);
  EXPECT_EQ(lh->status, 403);
  EXPECT_EQ(lh->body, "wrong host\n");
  // The refusal of a body over the cap still carries the headers.
  auto big = c.Post("/settings", {{"Origin", "http://" + addr}},
                    tok(p) + std::string(kMaxBody + 10, 'x'), "application/x-www-form-urlencoded");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_EQ(big->get_header_value("X-Frame-Options"), "DENY");
  EXPECT_TRUE(p.Saved().empty());
  // A form post as a browser sends it.
  auto saved = c.Post("/settings", {{"Origin", "http://" + addr}}, tok(p) + "&autoUpdate=on",
                      "application/x-www-form-urlencoded");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->status, 303);
  EXPECT_EQ(p.Saved().size(), 1u);
  auto fav = c.Get("/favicon.ico");
  ASSERT_TRUE(fav);
  EXPECT_EQ(fav->status, 204);
  // After Close nothing answers.
  ASSERT_TRUE(p.server->Close());
  // A new client, so that no connection kept open by the first one is used. The favicon needs
  // neither token nor a certain Host, so a failure here comes from the closed server and not from
  // the guard.
  httplib::Client after("127.0.0.1", port);
  // Keeps the test short where a connection attempt hangs instead of being refused.
  after.set_connection_timeout(std::chrono::seconds(1));
  EXPECT_FALSE(after.Get("/favicon.ico"));
}

// The game folder in use is a line of the activity card, escaped; with none it says so.
TEST(Home, ShowsTheGameFolderInUse) {
  Page p;
  p.backend->status = testing::SampleStatus(1, 1, 0);
  // The "<1>" in the path must come out as &lt;1&gt;, while slashes and spaces stay as they are.
  p.backend->status.GameDir = "/home/u/Games/wow <1>/drive_c/World of Warcraft/_razariz_";
  std::string b = p.server->Handle(p.Get("/?" + tok(p))).body;
  EXPECT_THAT(b, HasSubstr("<dt>Game folder</dt><dd><code class=\"game-folder\">"
                           "/home/u/Games/wow &lt;1&gt;/drive_c/World of Warcraft/_razariz_"
                           "</code></dd>"));
  p.backend->status.GameDir.clear();
  p.backend->status.GameMissing = true;
  b = p.server->Handle(p.Get("/?" + tok(p))).body;
  EXPECT_THAT(b, HasSubstr("<dt>Game folder</dt><dd>not found</dd>"));
}

}  // namespace
}  // namespace ostrel::ui
