// The program as a process following a growing General.log: two -once runs against the
// devserver, the first over the log's first part (cut inside a line), the second after the rest
// was written. Each run reads the log from its start; what the first one sent is not sent again.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <set>
#include <string>
#include <vector>

#include "cmd/ostrel-desktop/process_testing.h"
#include "internal/base/file.h"
#include "internal/state/state.h"
#include "internal/testsupport/testsupport.h"
#include "tools/gen-gamedir/gamedir.h"

namespace ostrel::cmd {
namespace {

using namespace proctest;

// The value of a query's key in a tagged line, percent-decoded (the generator escapes every byte
// but letters and digits).
std::string queryValue(const std::string& line, const std::string& key) {
  size_t at = line.find("&" + key + "=");
  if (at == std::string::npos) return "";
  at += key.size() + 2;
  std::string raw = line.substr(at, line.find('&', at) - at), out;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      out.push_back(char(std::stoi(raw.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(raw[i]);
    }
  }
  return out;
}

// The record IDs of a General.log text's complete live-record lines that carry a hash (the
// generator's broken record lines carry none).
std::set<std::string> liveIDs(const std::string& text) {
  std::set<std::string> ids;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
    std::string line = text.substr(start, nl - start);
    if (line.find("[Lua] OSTRELR1 ") != std::string::npos && line.find("&h=") != std::string::npos)
      ids.insert(queryValue(line, "i"));
  }
  return ids;
}

// The record IDs of the latest upload the devserver was sent.
std::set<std::string> lastUploadIDs(devserver::Server& s) {
  std::set<std::string> ids;
  nlohmann::json j = nlohmann::json::parse(s.LastBody("/v1/records"), nullptr, false);
  if (!j.is_object() || !j["records"].is_array()) return ids;
  for (const auto& item : j["records"]) ids.insert(item["record"]["id"].get<std::string>());
  return ids;
}

TEST(ProgramLiveLog, GrowingGeneralLogSentAcrossTwoRunsNothingTwice) {
  gengamedir::Options o;
  o.accounts = 1;
  o.records = 20;
  o.generalLog = 480;
  World w(o);
  const std::string path = base::JoinPath(base::JoinPath(w.game(), "Logs"), "General.log");
  auto whole = base::ReadFile(path, 1 << 20);
  ASSERT_TRUE(whole) << whole.error().Text();
  const std::set<std::string> all = liveIDs(*whole);
  ASSERT_EQ(all.size(), 20u);

  // The first part ends in the middle of the eleventh live-record line.
  size_t cut = 0;
  for (int n = 0; n < 11; ++n) cut = whole->find("[Lua] OSTRELR1 GenMark0001 k=kill&i=", cut + 1);
  ASSERT_NE(cut, std::string::npos);
  cut += 40;
  const std::string first = whole->substr(0, cut);
  const std::set<std::string> firstIDs = liveIDs(first);
  ASSERT_EQ(firstIDs.size(), 10u);
  testsupport::WriteFile(path, first);

  Ran one = run(w.flags({"-once"}));
  ASSERT_EQ(one.status, 0) << one.err;
  // The saved file's records, then the live ones of the complete lines.
  EXPECT_EQ(passOf(one.out).sent, 20) << one.out;
  EXPECT_EQ(lastUploadIDs(w.server()), firstIDs);
  EXPECT_EQ(w.server().Counts().records, 20u + firstIDs.size());
  EXPECT_EQ(w.marks("ACCOUNT1"), 20u + firstIDs.size() + 10u);  // and 10 war-action answers

  // The rest of the log is written, the cut line finished first.
  testsupport::WriteFile(path, *whole);
  int uploads = w.server().Requests("/v1/records");
  Ran two = run(w.flags({"-once"}));
  ASSERT_EQ(two.status, 0) << two.err;
  EXPECT_EQ(passOf(two.out).sent, 0) << two.out;
  EXPECT_EQ(w.server().Requests("/v1/records"), uploads + 1);
  std::set<std::string> rest;
  for (const std::string& id : all)
    if (!firstIDs.contains(id)) rest.insert(id);
  EXPECT_EQ(lastUploadIDs(w.server()), rest);
  EXPECT_EQ(w.server().Counts().records, 20u + all.size());

  state::Loaded st = state::Load(w.data() + "/accounts/ACCOUNT1/state.json");
  ASSERT_TRUE(st.state && !st.err);
  for (const std::string& id : all) {
    auto it = st.state->Sent.find(id);
    ASSERT_NE(it, st.state->Sent.end()) << id;
    EXPECT_EQ(it->second, "sent live") << id;
  }
  // The generated log's guild-war actions were taken more than an hour ago: each is answered
  // once by the program itself ("unsent"), never sent to the server.
  size_t answers = 0;
  for (const auto& [key, value] : st.state->Sent) {
    if (!key.starts_with("war-action:")) continue;
    ++answers;
    EXPECT_NE(value.find(R"("OK":false,"Code":"unsent")"), std::string::npos) << value;
  }
  EXPECT_EQ(answers, 20u);
  EXPECT_EQ(w.server().Requests("/v1/guild/tax"), 0);
  EXPECT_EQ(w.server().Counts().war_actions, 0u);
}

}  // namespace
}  // namespace ostrel::cmd
