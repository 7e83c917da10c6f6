// Helpers for the tests of the live log: the addon's tagged lines of General.log written from
// records and presences, and the file itself in a game folder.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <variant>

#include "internal/base/file.h"
#include "internal/record/record.h"

namespace ostrel::desktop::testkit {

// Every byte but ASCII letters and digits as "%XX" (upper-case hex), as the addon escapes.
inline std::string Escape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
      out.push_back(char(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

// A kill record of origin's, as the addon prints it in a kind-R line.
inline record::Record LiveKill(std::string origin = "Bob Aggra", int64_t seq = 7) {
  record::Record r;
  r.Kind = "kill";
  r.Origin = origin;
  r.Seq = seq;
  r.ID = origin + ":" + std::to_string(seq);
  r.Prev = "0000abcd";
  r.T = 1765765465;
  r.Data = {{"victimName", std::string("Ann Ragefire")}, {"level", 60.0}, {"pvp", true}};
  r.Hash = record::AddonHash(r);
  return r;
}

// The game's prefix before the text an addon prints.
inline constexpr std::string_view kGamePrefix = "12/15 02:04:25.123  ";

// A kind-R line of the record (without the line feed).
inline std::string RLine(std::string_view mark, const record::Record& r) {
  std::string q = "k=" + Escape(r.Kind) + "&i=" + Escape(r.ID) + "&o=" + Escape(r.Origin) +
                  "&p=" + Escape(r.Prev) + "&h=" + Escape(r.Hash) + "&s=" + std::to_string(r.Seq) +
                  "&t=" + std::to_string(r.T);
  for (const auto& [k, v] : r.Data) {
    q += "&d." + Escape(k) + "=";
    if (const bool* b = std::get_if<bool>(&v)) q += *b ? "btrue" : "bfalse";
    if (const double* d = std::get_if<double>(&v)) q += "n" + record::LuaNumber(*d);
    if (const std::string* s = std::get_if<std::string>(&v)) q += "s" + Escape(*s);
  }
  return std::string(kGamePrefix) + "[Lua] OSTRELR1 " + std::string(mark) + " " + q;
}

// A kind-P line.
inline std::string PLine(std::string_view mark, std::string_view point, int64_t slot, int64_t count,
                         std::string_view faction, std::string_view layer, std::string_view guid,
                         std::string_view name) {
  return std::string(kGamePrefix) + "[Lua] OSTRELP1 " + std::string(mark) + " " +
         std::string(point) + " " + std::to_string(slot) + " " + std::to_string(count) + " " +
         std::string(faction) + " " + std::string(layer) + " " + std::string(guid) + " " +
         std::string(name);
}

// Logs/General.log of a game folder: written whole, or appended to.
class GeneralLog {
 public:
  explicit GeneralLog(const std::string& gameDir)
      : path_(base::JoinPath(base::JoinPath(gameDir, "Logs"), "General.log")) {
    std::string cmd = "mkdir -p '" + base::JoinPath(gameDir, "Logs") + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
  }
  void Write(const std::string& text) {
    std::ofstream f(path_, std::ios::binary | std::ios::trunc);
    f << text;
  }
  void Append(const std::string& text) {
    std::ofstream f(path_, std::ios::binary | std::ios::app);
    f << text;
  }
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace ostrel::desktop::testkit
