// Builds a catch-up answer of a given size (64 MiB by default) and decodes it once, so that the
// decoder's peak memory can be read with /usr/bin/time -v; prints the decode's time and rate.
// With -dom it parses the same text into an nlohmann-json tree instead, with -nop it runs
// nlohmann-json's SAX parser over it with handlers that do nothing (the floor of any reading
// through that parser), and with -general it decodes through the general reading (the protocol's
// Unmarshal of the whole answer, then the client's step from wire records to records), for
// comparison.
// -dump prints every decoded record and the feeds instead (to compare two decoders' results);
// -file reads the answer from a file instead of building one; -repeat N decodes it N times (the
// first decode takes fresh memory from the system, the later ones reuse what it freed).
//
//   catchup-mem [-mib N] [-dom | -nop | -general] [-dump] [-file PATH] [-repeat N]

#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "internal/apiclient/catchup.h"
#include "internal/protocol/codec.h"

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

double cpuNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

// Every record and the feeds as text: kind, ID, origin, seq, prev, t, hash and the data with
// each value's type, numbers with all their digits.
void dump(const ostrel::apiclient::CatchUp& c) {
  for (const auto& r : c.Records) {
    std::string line = fmt::format("{}|{}|{}|{}|{}|{}|{}", r->Kind, r->ID, r->Origin, r->Seq,
                                   r->Prev, r->T, r->Hash);
    for (const auto& [k, v] : r->Data) {
      if (auto b = std::get_if<bool>(&v)) {
        line += fmt::format("|{}=b{}", k, *b);
      } else if (auto d = std::get_if<double>(&v)) {
        line += fmt::format("|{}=n{:.17g}", k, *d);
      } else {
        line += fmt::format("|{}=s{}", k, std::get<std::string>(v));
      }
    }
    fmt::print("{}\n", line);
  }
  for (const auto& d : c.Dropped) fmt::print("dropped {}\n", *ostrel::protocol::Marshal(d));
  ostrel::protocol::CatchUpResponse rest;
  rest.More = c.More;
  rest.Feeds = c.Feeds;
  fmt::print("rest {}\n", *ostrel::protocol::Marshal(rest));
}

// Handlers that take every event and keep nothing.
struct NoSax {
  using json = nlohmann::json;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(json::number_integer_t) { return true; }
  bool number_unsigned(json::number_unsigned_t) { return true; }
  bool number_float(json::number_float_t, const json::string_t&) { return true; }
  bool string(json::string_t&) { return true; }
  bool binary(json::binary_t&) { return true; }
  bool start_object(std::size_t) { return true; }
  bool key(json::string_t&) { return true; }
  bool end_object() { return true; }
  bool start_array(std::size_t) { return true; }
  bool end_array() { return true; }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) {
    return false;
  }
};

}  // namespace

int main(int argc, char** argv) {
  size_t mib = 64;
  bool dom = false, nop = false, general = false, dumpAll = false;
  int repeat = 1;
  const char* file = nullptr;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "-mib") && i + 1 < argc) {
      mib = std::stoul(argv[++i]);
    } else if (!std::strcmp(argv[i], "-file") && i + 1 < argc) {
      file = argv[++i];
    } else if (!std::strcmp(argv[i], "-repeat") && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else if (!std::strcmp(argv[i], "-dom")) {
      dom = true;
    } else if (!std::strcmp(argv[i], "-nop")) {
      nop = true;
    } else if (!std::strcmp(argv[i], "-general")) {
      general = true;
    } else if (!std::strcmp(argv[i], "-dump")) {
      dumpAll = true;
    } else {
      std::fprintf(stderr,
                   "usage: catchup-mem [-mib N] [-dom | -nop | -general] [-dump] [-file PATH] "
                   "[-repeat N]\n");
      return 2;
    }
  }
  std::string body;
  if (file != nullptr) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    body = ss.str();
  } else {
    body = makeAnswer(mib << 20);
  }
  const double mb = double(body.size()) / 1e6;
  const double c0 = cpuNow();
  if (dom) {
    auto j = nlohmann::json::parse(body);
    const double cpu = cpuNow() - c0;
    fmt::print("answer {} bytes: parsed into a tree of {} records in {:.3f} s CPU ({:.0f} MB/s)\n",
               body.size(), j["records"].size(), cpu, mb / cpu);
    return 0;
  }
  if (nop) {
    NoSax sax;
    bool ok = nlohmann::json::sax_parse(body.begin(), body.end(), &sax);
    const double cpu = cpuNow() - c0;
    fmt::print("answer {} bytes: no-op SAX {} in {:.3f} s CPU ({:.0f} MB/s)\n", body.size(),
               ok ? "read it" : "failed", cpu, mb / cpu);
    return ok ? 0 : 1;
  }
  for (int round = 0; round < repeat; ++round) {
    const double start = cpuNow();
    ostrel::base::Result<ostrel::apiclient::CatchUp> got;
    if (general) {
      auto answer = ostrel::protocol::Unmarshal<ostrel::protocol::CatchUpResponse>(body);
      if (answer) {
        // The step the client takes from the wire records (its MakeCatchUp).
        ostrel::apiclient::CatchUp c;
        c.Records.reserve(answer->Records.size());
        size_t next = 0;
        for (size_t i = 0; i < answer->Records.size(); ++i) {
          auto& wire = answer->Records[i];
          while (next < answer->MalformedRecords.size() && answer->MalformedRecords[next] < i)
            ++next;
          bool whole =
              next == answer->MalformedRecords.size() || answer->MalformedRecords[next] != i;
          if (auto r = wire.ToRecord(); whole && r && (*r)->Validate()) {
            c.Records.push_back(std::move(*r));
            wire = ostrel::protocol::Record{};
          } else {
            c.Dropped.push_back(std::move(wire));
          }
        }
        c.More = answer->More;
        c.Feeds = std::move(answer->Feeds);
        got = std::move(c);
      } else {
        got = std::unexpected(answer.error());
      }
    } else {
      got = ostrel::apiclient::DecodeCatchUp(body);
    }
    const double cpu = cpuNow() - start;
    if (!got) {
      fmt::print(stderr, "decoding failed: {}\n", got.error().Text());
      return 1;
    }
    if (dumpAll) {
      dump(*got);
      return 0;
    }
    fmt::print(
        "answer {} bytes: {} records kept, {} dropped, {} notices, {} users; {} in {:.3f} s CPU "
        "({:.0f} MB/s)\n",
        body.size(), got->Records.size(), got->Dropped.size(), got->Feeds.Notices.size(),
        got->Feeds.OstrelUsers.size(), general ? "general reading" : "decoded", cpu, mb / cpu);
  }
  return 0;
}
