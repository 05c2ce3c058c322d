#include "ha/audit.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <chrono>

#include "ha/fs.h"
#include "ha/json.h"
#include "ha/types.h"

namespace ha {
namespace {

constexpr mode_t kAuditFileMode = 0600;

std::string auditLine(std::string_view event, std::string_view detail) {
  const json::Object record{
      {"detail", std::string(detail)},
      {"event", std::string(event)},
      {"time", formatTime(std::chrono::system_clock::now())},
  };
  // Only strings inside, so encoding cannot fail.
  std::string line = encode(record).value_or("");
  line += '\n';
  return line;
}

// One write call per line, so concurrent writers never interleave inside a line.
void appendLine(const std::string& path, std::string_view line) {
  if (path.empty()) return;
  if (!makeDirs(dirName(path), kDirMode)) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kAuditFileMode);
  if (fd < 0) return;
  [[maybe_unused]] const ssize_t n = ::write(fd, line.data(), line.size());
  ::close(fd);
}

void sendToSystemLog(std::string_view event, std::string_view detail) {
  std::string text(event);
  text += ": ";
  text += detail;
  openlog("talvo-ha", LOG_PID, LOG_DAEMON);
  syslog(LOG_INFO, "%s", text.c_str());
  closelog();
}

}  // namespace

void audit(const std::string& path, std::string_view event, std::string_view detail) {
  appendLine(path, auditLine(event, detail));
  sendToSystemLog(event, detail);
}

std::string fingerprintString(std::string_view text) { return sha256Hex(text); }

}  // namespace ha
