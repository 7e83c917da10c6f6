#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "cmd/ostrel-desktop/program.h"
#include "internal/base/file.h"
#include "internal/base/log.h"

namespace ostrel::cmd {

namespace {

constexpr off_t kRollBytes = 5'242'880;

}  // namespace

std::shared_ptr<base::LogSink> OpenLog(const std::string& dataDir) {
  auto stderrSink = std::make_shared<base::FdSink>(STDERR_FILENO);
  if (!base::MakeDirs(dataDir, 0700)) return stderrSink;
  std::string path = base::JoinPath(dataDir, "app.log");
  struct stat st{};
  if (::stat(path.c_str(), &st) == 0 && st.st_size > kRollBytes)
    (void)::rename(path.c_str(), (path + ".1").c_str());  // a failure keeps appending to it
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return stderrSink;
  return std::make_shared<base::FdSink>(fd, /*owned=*/true);
}

}  // namespace ostrel::cmd
