// Builds a catch-up answer of a given size (64 MiB by default) and decodes it once, so that the
// decoder's peak memory can be read with /usr/bin/time -v. With -dom it parses the same text into
// an nlohmann-json tree instead, for comparison.
//
//   catchup-mem [-mib N] [-dom]

#include <fmt/format.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "internal/apiclient/catchup.h"

namespace {

std::string makeAnswer(size_t target) {
  std::string s;
  s.reserve(target + 4096);
  s += R"({"records":[)";
  // Mostly records, as a long-unseen account gets them, with a few feeds after them.
  for (long i = 1; s.size() < target - 200000; ++i) {
    if (i > 1) s += ',';
    long origin = i % 5000;
    long seq = i / 5000 + 1;
    s += fmt::format(
        R"({{"kind":"kill","id":"Origin{0}-Hollowmere:{1}","origin":"Origin{0}-Hollowmere","seq":{1},)"
        R"("prev":"0a1b2c3d","t":{2},"data":{{"killer":"Player-1084-{3:08X}","level":60,)"
        R"("victim":"Player-1084-{4:08X}","x":0.{5},"y":0.{6},"zone":"Hillsbrad Foothills"}},)"
        R"("hash":"1b2c3d4e"}})",
        origin, seq, 1700000000 + i, i * 7, i * 13, i % 997, i % 991);
  }
  s += R"(],"more":true,"notices":[)";
  for (int i = 0; i < 500; ++i) {
    if (i) s += ',';
    s += fmt::format(
        R"({{"b":"bounty-{0}","g":"Player-1084-{0:08X}","n":"Name{0}","a":12.5,"p":"Poster",)"
        R"("t":1700000000}})",
        i);
  }
  s += R"(],"ostrelUsers":[)";
  for (int i = 0; s.size() < target - 2; ++i) {
    if (i) s += ',';
    s +=
        fmt::format(R"({{"g":"Player-1084-{0:08X}","n":"User{0}","f":"Horde","t":1700000000}})", i);
  }
  s += "]}";
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 64;
  bool dom = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "-mib") && i + 1 < argc) {
      mib = std::stoul(argv[++i]);
    } else if (!std::strcmp(argv[i], "-dom")) {
      dom = true;
    } else {
      std::fprintf(stderr, "usage: catchup-mem [-mib N] [-dom]\n");
      return 2;
    }
  }
  std::string body = makeAnswer(mib << 20);
  if (dom) {
    auto j = nlohmann::json::parse(body);
    fmt::print("answer {} bytes: parsed into a tree of {} records\n", body.size(),
               j["records"].size());
    return 0;
  }
  auto got = ostrel::apiclient::DecodeCatchUp(body);
  if (!got) {
    fmt::print(stderr, "decoding failed: {}\n", got.error().Text());
    return 1;
  }
  fmt::print("answer {} bytes: {} records kept, {} dropped, {} notices, {} users\n", body.size(),
             got->Records.size(), got->Dropped.size(), got->Feeds.Notices.size(),
             got->Feeds.OstrelUsers.size());
  return 0;
}
