/*
 * Sorts the differences between the running daemon and the files by what cures them. Certificates
 * and the sync role are compared directly for a reload; for a restart, the reported values are
 * laid over a copy of the file's settings and the two configurations compared.
 */
#include "ha/outdated.h"

#include <algorithm>

#include "ha/address.h"
#include "ha/restartonly.h"

namespace ha {

namespace {

void addIfDiffers(std::vector<std::string>& items, std::string_view item, std::string_view loaded,
                  std::string_view onDisk) {
  if (!onDisk.empty() && loaded != onDisk) items.emplace_back(item);
}

}  // namespace

bool Outdated::certificates() const {
  return std::ranges::any_of(reloadNeeded, [](const std::string& item) {
    return item == kNodeCertificateItem || item == kPeerCertificateItem;
  });
}

Config runningConfig(const LoadedAnswer& loaded, const Config& file) {
  Config running = file;
  running.socketPath = loaded.socketPath;
  running.runAs = loaded.runAs;
  running.nonceFile = loaded.nonceFile;
  // The daemon reports the address it listens on, where the file may leave
  // the host empty (127.0.0.1): only what listenAddr() tells apart differs.
  if (loaded.listen == file.listenAddr()) return running;
  auto hostPort = splitHostPort(loaded.listen);
  auto port = hostPort ? portNumber(hostPort->port) : std::nullopt;
  if (!port) {
    // An address that does not split into host and port is kept whole, so it still shows as a
    // difference.
    running.listenAddress = loaded.listen;
    return running;
  }
  running.listenPort = *port;
  if (running.listenAddr() != loaded.listen) running.listenAddress = hostPort->host;
  return running;
}

Outdated compareLoaded(const LoadedAnswer& loaded, const Config& file, const OnDisk& disk) {
  Outdated out;
  addIfDiffers(out.reloadNeeded, kNodeCertificateItem, loaded.nodeFingerprint, disk.nodeFingerprint);
  addIfDiffers(out.reloadNeeded, kPeerCertificateItem, loaded.peerFingerprint, disk.peerFingerprint);
  addIfDiffers(out.reloadNeeded, kSyncRoleItem, loaded.syncRole, file.syncRole);
  out.restartNeeded = restartOnlyDifferences(file, runningConfig(loaded, file));
  return out;
}

}  // namespace ha
