// The daemon's unprivileged worker: the rights it gives up before it reads
// from the network, and its side of the channel to the root monitor.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "ha/error.h"
#include "ha/privileged.h"
#include "ha/privmsg.h"

namespace ha {

// Whom the worker becomes and where it is shut in.
struct Confinement {
  std::string user;
  uid_t uid = 0;
  gid_t gid = 0;
  std::string root;
};

// Checked while serve still starts up, so that a wrong setting is a start-up
// error: the user exists, is not root and is not in group 0 (neither as its
// primary group nor as a member), serve runs as root (else it has no
// rights to give up), and `root` is a directory owned by root that no one
// else may write to (a worker able to write into its own root could plant
// files there for the next start).
Result<Confinement> confinementFor(std::string_view runAs, std::string_view root);

// chroot to the root, no supplementary groups, the user's group and user for
// real, effective and saved ids; then the proof that root cannot be regained.
Status dropPrivileges(const Confinement& c);

// No new process, ever (RLIMIT_NPROC of 0, soft and hard, which binds every
// user but root): a worker taken over cannot leave anything behind that
// outlives serve and holds the listeners or the key. Called after the drop.
Status forbidNewProcesses();

// Capsicum's capability mode where the platform has it (FreeBSD): from here
// on no path can be opened and no new address reached, only the descriptors
// already held can be used.
Status enterCapabilityMode();

// The three above, in order: what the worker does before it reads a byte.
Status confine(const Confinement& c);

// The three operations asked of the monitor. Every call waits for its reply,
// which says how it ended; a cancelled helper run tells the monitor, which
// kills the helper and then replies.
class MonitorClient final : public PrivilegedOps {
 public:
  MonitorClient(boost::asio::io_context& ioc, int channel);

  // Starts reading the monitor's messages: `onStop` runs when the monitor
  // asks for the orderly stop, `onLost` when the channel ends or carries
  // something that does not decode.
  void start(std::function<void()> onStop, std::function<void()> onLost);
  // Takes over the material of the monitor's reloads; its answer goes back.
  // Set before start.
  void onReload(std::function<privmsg::ReloadDone(privmsg::Reload)> reload) { onReload_ = std::move(reload); }
  bool lost() const { return lost_; }
  // The worker's last word before it stops on an error of its own; blocks.
  void sendFailure(std::string_view text);

  boost::asio::awaitable<Result<std::string>> runHelper(HelperAction action, std::string input,
                                                        Deadline deadline) override;
  boost::asio::awaitable<Status> acceptNonce(std::string nonce, TimePoint now) override;
  boost::asio::awaitable<void> audit(std::string event, std::string detail) override;
  boost::asio::awaitable<Result<std::int64_t>> beginHistory(HistoryEntry entry) override;
  boost::asio::awaitable<Status> finishHistory(std::int64_t seq, std::string status) override;
  boost::asio::awaitable<Result<std::optional<HistoryEntry>>> newestHistory() override;
  boost::asio::awaitable<Result<ConfirmationState>> loadConfirmation() override;
  boost::asio::awaitable<Status> saveConfirmation(ConfirmationState state) override;

 private:
  struct Pending {
    boost::asio::steady_timer wake;
    std::optional<privmsg::Reply> reply;
  };

  struct SlotWaiter {
    boost::asio::steady_timer wake;
    bool granted = false;
  };

  boost::asio::awaitable<bool> acquireHelperSlot();
  void releaseHelperSlot();
  // Quick calls are answered at once; only a helper run is worth cancelling.
  enum class CallKind { Quick, Helper };
  boost::asio::awaitable<std::optional<privmsg::Reply>> call(std::uint32_t id, std::string frame, CallKind kind);
  // One history operation; the reply's text, or its error ("history unreachable" without one).
  boost::asio::awaitable<Result<std::string>> historyCall(privmsg::HistoryOp op, std::int64_t seq, std::string text);
  boost::asio::awaitable<void> readLoop();
  void send(std::string frame);
  boost::asio::awaitable<void> drain();
  void loseChannel();

  boost::asio::io_context& ioc_;
  boost::asio::posix::stream_descriptor channel_;
  std::map<std::uint32_t, Pending*> pending_;
  // Helper runs the monitor counts as running, each until its reply.
  std::size_t helperSlots_ = 0;
  std::deque<SlotWaiter*> slotWaiters_;
  std::deque<std::string> queue_;
  bool writing_ = false;
  bool lost_ = false;
  std::uint32_t nextId_ = 1;
  std::function<void()> onStop_;
  std::function<void()> onLost_;
  std::function<privmsg::ReloadDone(privmsg::Reload)> onReload_;
};

}  // namespace ha
