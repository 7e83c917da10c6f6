// The public log: a tiled transparency log over the accepted records, its signed checkpoint at
// /log/checkpoint and its hash tiles at /log/tile/..., and a control endpoint that makes it
// serve the faults a log checker must catch.
#include <fmt/format.h>

#include "internal/base/mutex.h"
#include "internal/verify/verify.h"
#include "tools/devserver/server/state_internal.h"

namespace ostrel::devserver {

namespace {

constexpr Route kPublic{false, false};

// The tree the log shows in its current mode. Variants are rebuilt per request: they exist for
// tests, whose logs are small.
verify::TileStore shownTree(const Server::State& s) REQUIRES(s.mu) {
  verify::TileStore t;
  switch (s.log_mode) {
    case LogMode::Forked:
      for (size_t i = 0; i < s.log_leaves.size(); ++i)
        t.Append(i == 0 ? verify::LeafHash("a different first entry") : s.log_leaves[i]);
      return t;
    case LogMode::Shrunk:
      for (size_t i = 0; i + 1 < s.log_leaves.size(); ++i) t.Append(s.log_leaves[i]);
      return t;
    default:
      return s.log;
  }
}

std::optional<LogMode> modeNamed(std::string_view name) {
  if (name == "honest") return LogMode::Honest;
  if (name == "fork") return LogMode::Forked;
  if (name == "shrink") return LogMode::Shrunk;
  if (name == "corrupt-tile") return LogMode::CorruptTile;
  if (name == "missing-tile") return LogMode::MissingTile;
  return std::nullopt;
}

}  // namespace

void RegisterLog(Server& server, Server::State& s) {
  Server::State* st = &s;

  server.HandleExact("GET", "/log/checkpoint", kPublic, [st, &server](const Call&) {
    verify::Checkpoint c;
    {
      base::MutexLock l(st->mu);
      verify::TileStore tree = shownTree(*st);
      c = {st->opt.log_origin, tree.Size(), tree.Root()};
    }
    return Answer{
        200, server.SignNote(verify::FormatCheckpoint(c)), "text/plain; charset=utf-8", {}};
  });

  server.HandlePrefix("GET", "/log/tile/", kPublic, [st](const Call& c) {
    auto ref = verify::ParseTilePath(std::string_view(c.path).substr(5));
    if (!ref) return Answer{404, "not a tile\n", "text/plain", {}};
    base::MutexLock l(st->mu);
    if (st->log_mode == LogMode::MissingTile)
      return Answer{404, "no such tile\n", "text/plain", {}};
    auto tile = shownTree(*st).Tile(ref->level, ref->index, ref->width);
    if (!tile) return Answer{404, "no such tile\n", "text/plain", {}};
    if (st->log_mode == LogMode::CorruptTile) (*tile)[tile->size() / 2] ^= 0x01;
    return Answer{200, std::move(*tile), "application/octet-stream", {}};
  });

  server.HandleExact("POST", "/control/log", Route{false, false}, [&server](const Call& c) {
    auto mode = modeNamed(c.Param("mode"));
    if (!mode)
      return ErrorAnswer(400, "mode must be honest, fork, shrink, corrupt-tile or missing-tile");
    server.SetLogMode(*mode);
    return Answer{200, fmt::format("{{\"size\":{}}}", server.LogSize()), "application/json", {}};
  });
}

void Server::SetLogMode(LogMode mode) {
  base::MutexLock l(s_->mu);
  s_->log_mode = mode;
}

uint64_t Server::LogSize() const {
  base::MutexLock l(s_->mu);
  return s_->log.Size();
}

}  // namespace ostrel::devserver
