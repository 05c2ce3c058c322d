#include "ha/audit.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "ha/fs.h"
#include "ha/json.h"
#include "ha/types.h"

namespace ha {
namespace {

constexpr mode_t kAuditFileMode = 0600;

// Facility daemon (3) times eight, plus the severity.
constexpr int kInfoPriority = 3 * 8 + 6;
constexpr int kWarningPriority = 3 * 8 + 4;

#ifdef MSG_NOSIGNAL
constexpr int kSendFlags = MSG_NOSIGNAL;
#else
constexpr int kSendFlags = 0;
#endif

std::string auditLine(std::string_view event, std::string_view detail, TimePoint now) {
  const json::Object record{
      {"detail", std::string(detail)},
      {"event", std::string(event)},
      {"time", formatTime(now)},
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
  Fd fd = openFd(path, O_WRONLY | O_APPEND | O_CREAT, kAuditFileMode);
  if (!fd.valid()) return;
  [[maybe_unused]] const ssize_t n = ::write(fd.get(), line.data(), line.size());
}

// "<30>Mar  1 09:30:00 talvo-ha[4711]: text", the framing that syslog(3)
// uses on the local socket: local time, no year, no host name. The month is
// spelled here, not by strftime, so that no locale can change it.
std::string frame(int priority, std::string_view text, TimePoint now) {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  ::localtime_r(&t, &local);
  char head[96];
  std::snprintf(head, sizeof head, "<%d>%s %2d %02d:%02d:%02d %.*s[%ld]: ", priority, kMonths[local.tm_mon % 12],
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(kProgramName.size()),
                kProgramName.data(), static_cast<long>(::getpid()));
  std::string out = head;
  out += text;
  cutAtCharacter(out, kMaxSystemLogMessage);
  return out;
}

Fd connectTo(const std::string& path) {
  sockaddr_un sa{};
  if (path.size() >= sizeof sa.sun_path) return {};
  sa.sun_family = AF_UNIX;
  path.copy(sa.sun_path, sizeof sa.sun_path - 1);
  Fd fd = socketFd(AF_UNIX, SOCK_DGRAM);
  if (!fd.valid() || !setNonBlocking(fd.get())) return {};
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) return {};
  return fd;
}

// The logger's queue is full: it is not reading.
bool wouldWait(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == ENOBUFS; }

}  // namespace

void cutAtCharacter(std::string& text, std::size_t limit) {
  if (text.size() <= limit) return;
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  text.resize(cut);
}

SystemLog::SystemLog(std::span<const std::string_view> sockets) : sockets_(sockets.begin(), sockets.end()) {}

void SystemLog::send(std::string_view text, TimePoint now, bool warning) {
  // Taken whole, so that of several senders only one reports a given count.
  if (std::uint64_t lost = dropped_.exchange(0); lost > 0) {
    std::string note = std::to_string(lost) + " audit messages were dropped while the system logger was not reading";
    if (!deliver(kWarningPriority, note, now)) {
      dropped_ += lost + 1;
      return;
    }
  }
  if (!deliver(warning ? kWarningPriority : kInfoPriority, text, now)) ++dropped_;
}

// A send that fails for another reason than a full queue (the logger was
// restarted under us) gets one new connection and one more try.
bool SystemLog::deliver(int priority, std::string_view text, TimePoint now) const {
  const std::string datagram = frame(priority, text, now);
  for (int attempt = 0; attempt < 2; ++attempt) {
    Fd fd;
    for (const auto& path : sockets_) {
      fd = connectTo(path);
      if (fd.valid()) break;
    }
    if (!fd.valid()) return false;
    ssize_t n;
    do {
      n = ::send(fd.get(), datagram.data(), datagram.size(), kSendFlags);
    } while (n < 0 && errno == EINTR);
    if (n >= 0) return true;
    if (wouldWait(errno)) return false;
  }
  return false;
}

void audit(SystemLog& systemLog, const std::string& path, std::string_view event, std::string_view detail,
           TimePoint now) {
  appendLine(path, auditLine(event, detail, now));
  std::string text(event);
  text += ": ";
  text += detail;
  // A configuration taken back without anyone asking is what an operator
  // must not miss among the routine lines.
  systemLog.send(text, now, event == kRevertEvent);
}

std::string fingerprintString(std::string_view text) { return sha256Hex(text); }

}  // namespace ha
