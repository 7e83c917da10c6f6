/*
 * Makes the standard-error sink first, so that a failure of the folder or of the file still gives
 * the caller a log to write to.
 */
#include <unistd.h>

#include "cmd/ostrel-desktop/program.h"
#include "internal/base/file.h"
#include "internal/base/log.h"

namespace ostrel::cmd {

namespace {

constexpr int64_t kRollBytes = 5'242'880;

}  // namespace

std::shared_ptr<base::LogSink> OpenLog(const std::string& dataDir) {
  auto stderrSink = std::make_shared<base::FdSink>(STDERR_FILENO);
  if (!base::MakeDirs(dataDir, 0700)) return stderrSink;
  auto file = base::RollingFileSink::Open(base::JoinPath(dataDir, "app.log"), kRollBytes);
  if (!file) return stderrSink;
  return *file;
}

}  // namespace ostrel::cmd
