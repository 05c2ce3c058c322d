/*
 * Confines the worker process and lets it ask the monitor, over one channel, for what it cannot do
 * itself. confinementFor checks the user and the root directory and records plain ids; confine
 * then uses them to give up root's rights for good. In MonitorClient a request gets an id, is
 * queued as a frame and waits on a timer until readLoop finds the reply with that id and cancels
 * the timer. A single drain coroutine empties the queue, and helper runs must also hold one of a
 * limited number of slots. When the channel ends, pending calls are woken without a reply.
 */
#include "ha/worker.h"

#include <grp.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#if defined(__FreeBSD__)
#include <sys/capsicum.h>
#endif

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <vector>

#include "ha/audit.h"
#include "ha/local.h"

namespace ha {

namespace asio = boost::asio;

namespace {

// Errors come back as the first element of a tuple and are not thrown. A cancelled timer is the
// normal wake-up signal here, so it must not raise an exception.
constexpr auto use = asio::as_tuple(asio::use_awaitable);
// Far more groups than any system lets a user be in: a longer list is a
// broken user database, not a reason to keep allocating.
constexpr std::size_t kMaxGroupsListed = 1 << 17;
constexpr std::string_view kHelperCancelled = "configuration helper failed: cancelled";

bool callerCancelled(const asio::cancellation_state& state) {
  return state.cancelled() != asio::cancellation_type::none;
}

// The strings inside the returned passwd point into `buf`, so the caller has to keep the buffer
// alive and unchanged for as long as it uses the record.
Result<passwd> lookUpUser(const std::string& name, std::vector<char>& buf) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf returns -1 when it has no suggestion, hence the fixed size. Either is only a starting
  // point: ERANGE doubles the buffer and asks again.
  buf.resize(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
  passwd pw{};
  passwd* found = nullptr;
  int rc;
  while ((rc = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found)) == ERANGE) buf.resize(buf.size() * 2);
  if (rc != 0) return fail(Error("run_as " + name + ": " + systemMessage(rc)));
  // An unknown user is not an error to getpwnam_r: it returns 0 and leaves `found` null, so this
  // needs its own test.
  if (!found) return fail("run_as " + name + ": no such user");
  return pw;
}

// The groups the system gives the user at login: its primary group and every
// group that lists it.
Result<std::vector<gid_t>> groupsOf(const passwd& pw) {
  std::vector<gid_t> groups(64);
  for (;;) {
    int n = static_cast<int>(groups.size());
    if (::getgrouplist(pw.pw_name, pw.pw_gid, groups.data(), &n) >= 0) {
      // On success `n` is the real number of groups, and the unused zero entries are cut off. Left
      // in, they would look like membership of group 0 to checkGroups.
      groups.resize(static_cast<std::size_t>(n));
      return groups;
    }
    // Some systems say how many there are, others only that there are more.
    std::size_t more = std::max(static_cast<std::size_t>(n), groups.size() * 2);
    if (more > kMaxGroupsListed) return fail("run_as " + std::string(pw.pw_name) + ": cannot list its groups");
    groups.resize(more);
  }
}

// Group 0 holds files and rights of root's own (wheel on the BSDs): the
// worker's user must be in it neither by its primary group nor as a member,
// even though the worker itself drops the supplementary groups.
Status checkGroups(const passwd& pw) {
  const std::string prefix = "run_as " + std::string(pw.pw_name) + ": ";
  // getgrouplist includes the primary group too, so this test mainly decides which of the two
  // messages is given.
  if (pw.pw_gid == 0) return fail(prefix + "its primary group is 0: the worker must not run in root's group");
  auto groups = groupsOf(pw);
  if (!groups) return fail(groups.error());
  if (std::ranges::find(*groups, gid_t{0}) != groups->end())
    return fail(prefix + "it is a member of group 0: the worker must not run in root's group");
  return {};
}

Status checkRoot(const std::string& root) {
  const std::string prefix = "cannot confine the worker to " + root + ": ";
  struct stat st {};
  // lstat does not follow a symbolic link, so a link to a directory is refused below as not being
  // one.
  if (::lstat(root.c_str(), &st) != 0) return fail(prefix + systemMessage(errno));
  if (!S_ISDIR(st.st_mode)) return fail(prefix + "not a directory");
  if (st.st_uid != 0) return fail(prefix + "not owned by root");
  // Anyone who could write here could change what the worker sees as its whole file system after
  // chroot.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return fail(prefix + "writable by others than root");
  return {};
}

std::chrono::milliseconds timeoutOf(Deadline deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
  // No deadline means the longest run allowed, not an endless one. The clamp then turns a deadline
  // already past into 0 and cuts a distant one to kHelperDeadline.
  if (deadline == kNoDeadline) left = kHelperDeadline;
  return std::clamp<std::chrono::milliseconds>(left, std::chrono::milliseconds(0), kHelperDeadline);
}

}  // namespace

Result<Confinement> confinementFor(std::string_view runAs, std::string_view root) {
  Confinement c;
  c.user = std::string(runAs);
  c.root = std::string(root);
  // Has to live as long as `pw`, whose name checkGroups still reads. The ids are looked up now
  // because the user database may be out of reach after chroot; dropPrivileges needs just the
  // stored numbers.
  std::vector<char> buf;
  auto pw = lookUpUser(c.user, buf);
  if (!pw) return fail(pw.error());
  if (pw->pw_uid == 0) return fail("run_as " + c.user + ": the worker must not run as root");
  if (auto ok = checkGroups(*pw); !ok) return fail(ok.error());
  // chroot, setgroups and the change of ids need root's rights, so a start without them is refused
  // here and not halfway through confinement.
  if (::geteuid() != 0) return fail("run_as " + c.user + ": serve must start as root to give up its rights");
  c.uid = pw->pw_uid;
  c.gid = pw->pw_gid;
  if (auto ok = checkRoot(c.root); !ok) return fail(ok.error());
  return c;
}

Status dropPrivileges(const Confinement& c) {
  // The order is fixed. chroot needs root, so it comes before setuid, and chdir follows because
  // chroot leaves the working directory outside the new root. The groups and the gid have to
  // change while the process is still root; after setuid it could no longer do so.
  if (::chroot(c.root.c_str()) != 0) return fail(Error::fromErrno("chroot", c.root, errno));
  if (::chdir("/") != 0) return fail(Error::fromErrno("chdir", "/", errno));
  if (::setgroups(0, nullptr) != 0) return fail("setgroups: " + systemMessage(errno));
  if (::setgid(c.gid) != 0) return fail("setgid: " + systemMessage(errno));
  if (::setuid(c.uid) != 0) return fail("setuid: " + systemMessage(errno));

  const std::string refused = "privileges not dropped to " + c.user + ": ";
  // The calls above reported success, but the ids are read back all the same, real and effective,
  // before the worker goes on.
  if (::getuid() != c.uid || ::geteuid() != c.uid || ::getgid() != c.gid || ::getegid() != c.gid)
    return fail(refused + "ids unchanged");
  // A saved uid of 0 would let these succeed.
  if (::setuid(0) == 0 || ::seteuid(0) == 0) return fail(refused + "root can be regained");
  // Two entries are enough to tell: a longer list makes getgroups fail with -1, which the test
  // below refuses as well.
  gid_t groups[2];
  int n = ::getgroups(2, groups);
  // BSDs keep the group itself as the first entry of the list.
  if (n < 0 || n > 1 || (n == 1 && groups[0] != c.gid)) return fail(refused + "supplementary groups remain");
  return {};
}

Status forbidNewProcesses() {
  // Soft and hard limit are both 0. Without root's rights a process may lower its hard limit but
  // not raise it, so after dropPrivileges this cannot be undone.
  const rlimit none{0, 0};
  if (::setrlimit(RLIMIT_NPROC, &none) != 0) return fail("setrlimit RLIMIT_NPROC: " + systemMessage(errno));
  rlimit now{};
  if (::getrlimit(RLIMIT_NPROC, &now) != 0 || now.rlim_cur != 0 || now.rlim_max != 0)
    return fail("setrlimit RLIMIT_NPROC: the limit did not take");
  return {};
}

Status enterCapabilityMode() {
#if defined(__FreeBSD__)
  // ENOSYS means the kernel has no capability mode, and the worker then goes on without it, as it
  // does on systems other than FreeBSD. Any other error is a failure.
  if (::cap_enter() != 0 && errno != ENOSYS) return fail("cap_enter: " + systemMessage(errno));
#endif
  return {};
}

Status confine(const Confinement& c) {
  // Privileges go first because chroot needs a path, and capability mode, which comes last, no
  // longer permits opening things by path. A failure can leave the process partly confined, so the
  // caller must not carry on as the worker.
  if (auto ok = dropPrivileges(c); !ok) return ok;
  if (auto ok = forbidNewProcesses(); !ok) return ok;
  return enterCapabilityMode();
}

MonitorClient::MonitorClient(asio::io_context& ioc, int channel) : ioc_(ioc), channel_(ioc, channel) {}

void MonitorClient::start(std::function<void()> onStop, std::function<void()> onLost) {
  // The handlers are stored before the loop is spawned, since the loop calls them. It runs
  // detached and uses this object, which therefore has to outlive it.
  onStop_ = std::move(onStop);
  onLost_ = std::move(onLost);
  asio::co_spawn(ioc_, readLoop(), asio::detached);
}

void MonitorClient::sendFailure(std::string_view text) {
  if (lost_) return;
  // Cut to the limit in bytes, so a long text is shortened and not refused.
  privmsg::WorkerFailed m{std::string(text.substr(0, privmsg::kMaxFailureBytes))};
  std::string frame = privmsg::encode(privmsg::WorkerMessage(std::move(m)));
  boost::system::error_code ignored;
  // A blocking write that goes round queue_, so the message is handed over before this returns and
  // needs no running io_context. An error is dropped, as the channel was the way to report it.
  asio::write(channel_, asio::buffer(frame), ignored);
}

asio::awaitable<Result<std::string>> MonitorClient::runHelper(HelperAction action, std::string input,
                                                              Deadline deadline) {
  if (input.size() > privmsg::kMaxHelperInputBytes)
    co_return fail("configuration helper failed: input longer than " + std::to_string(privmsg::kMaxHelperInputBytes) +
                   " bytes");
  // Cancellation is tested first, so that a caller already cancelled takes no slot and sends
  // nothing to the monitor.
  if (callerCancelled(co_await asio::this_coro::cancellation_state) || !co_await acquireHelperSlot())
    co_return fail(std::string(kHelperCancelled));
  std::uint32_t id = nextId_++;
  // Frames are built before the co_await: g++ 12 destroys a temporary of a
  // co_await expression twice.
  std::string frame = privmsg::encode(privmsg::WorkerMessage(privmsg::HelperCall{id, action, timeoutOf(deadline), std::move(input)}));
  auto reply = co_await call(id, std::move(frame), CallKind::Helper);
  if (!reply) co_return fail(std::string(kHelperCancelled));
  // The slot is freed before the reply is looked at, so a failed run gives it back just as a
  // successful one does.
  releaseHelperSlot();
  if (!reply->ok) co_return fail(std::move(reply->text));
  co_return std::move(reply->text);
}

asio::awaitable<Status> MonitorClient::acceptNonce(std::string nonce, TimePoint now) {
  if (nonce.size() > privmsg::kMaxNonceBytes) nonce.resize(privmsg::kMaxNonceBytes);
  std::uint32_t id = nextId_++;
  std::string frame = privmsg::encode(privmsg::WorkerMessage(privmsg::NonceCall{id, now, std::move(nonce)}));
  auto reply = co_await call(id, std::move(frame), CallKind::Quick);
  // No answer counts as a refusal: a request is not let through because its nonce could not be
  // checked.
  if (!reply) co_return fail("replay store unreachable");
  if (!reply->ok) co_return fail(std::move(reply->text));
  co_return Status{};
}

asio::awaitable<void> MonitorClient::audit(std::string event, std::string detail) {
  cutAtCharacter(detail, privmsg::kMaxAuditDetailBytes);
  std::uint32_t id = nextId_++;
  std::string frame = privmsg::encode(privmsg::WorkerMessage(privmsg::AuditCall{id, std::move(event), std::move(detail)}));
  // The reply is dropped, so a failed audit does not stop the caller. Waiting for it still means
  // that the monitor has answered the record before the caller goes on.
  co_await call(id, std::move(frame), CallKind::Quick);
}

asio::awaitable<Result<std::string>> MonitorClient::historyCall(privmsg::HistoryOp op, std::int64_t seq,
                                                                std::string text) {
  const std::size_t limit = op == privmsg::HistoryOp::Finish ? privmsg::kMaxHistoryStatusBytes : privmsg::kMaxHistoryTextBytes;
  // Refused, not cut, because the text of some operations is an encoded record that a cut would
  // break. finishHistory shortens its free text beforehand and so stays within its limit.
  if (text.size() > limit) co_return fail("history text longer than " + std::to_string(limit) + " bytes");
  std::uint32_t id = nextId_++;
  std::string frame = privmsg::encode(privmsg::WorkerMessage(privmsg::HistoryCall{id, op, seq, std::move(text)}));
  auto reply = co_await call(id, std::move(frame), CallKind::Quick);
  if (!reply) co_return fail("history unreachable");
  if (!reply->ok) co_return fail(std::move(reply->text));
  co_return std::move(reply->text);
}

asio::awaitable<Result<std::int64_t>> MonitorClient::beginHistory(HistoryEntry entry) {
  auto text = encodeHistoryEntry(entry);
  if (!text) co_return fail(text.error());
  // The 0 is a filler: a new entry has no number yet, and the monitor sends the one it assigned
  // back as the reply text.
  auto reply = co_await historyCall(privmsg::HistoryOp::Begin, 0, std::move(*text));
  if (!reply) co_return fail(reply.error());
  std::int64_t seq = 0;
  auto [end, ec] = std::from_chars(reply->data(), reply->data() + reply->size(), seq);
  // The whole reply has to be a number: "42" gives 42, while "42x" and an empty text are refused.
  if (ec != std::errc() || end != reply->data() + reply->size()) co_return fail("history: malformed sequence number");
  co_return seq;
}

asio::awaitable<Status> MonitorClient::finishHistory(std::int64_t seq, std::string status) {
  // The helper's word is free text; the entry keeps what fits.
  if (status.size() > privmsg::kMaxHistoryStatusBytes) status.resize(privmsg::kMaxHistoryStatusBytes);
  auto reply = co_await historyCall(privmsg::HistoryOp::Finish, seq, std::move(status));
  if (!reply) co_return fail(reply.error());
  co_return Status{};
}

asio::awaitable<Result<std::optional<HistoryEntry>>> MonitorClient::newestHistory() {
  auto reply = co_await historyCall(privmsg::HistoryOp::Newest, 0, {});
  if (!reply) co_return fail(reply.error());
  // An empty reply means that there is no entry yet. That is a success with an unset optional,
  // distinct from the errors above and below.
  if (reply->empty()) co_return std::optional<HistoryEntry>();
  auto entry = decodeHistoryEntry(*reply);
  if (!entry) co_return fail(entry.error());
  co_return std::optional<HistoryEntry>(std::move(*entry));
}

asio::awaitable<Result<ConfirmationState>> MonitorClient::loadConfirmation() {
  auto reply = co_await historyCall(privmsg::HistoryOp::LoadWindow, 0, {});
  if (!reply) co_return fail(reply.error());
  co_return decodeConfirmationState(*reply);
}

asio::awaitable<Status> MonitorClient::saveConfirmation(ConfirmationState state) {
  auto text = encodeConfirmationState(state);
  // Encoding comes before the call, so a state that cannot be encoded is never sent.
  if (!text) co_return fail(text.error());
  auto reply = co_await historyCall(privmsg::HistoryOp::SaveWindow, 0, std::move(*text));
  if (!reply) co_return fail(reply.error());
  co_return Status{};
}

asio::awaitable<bool> MonitorClient::acquireHelperSlot() {
  // Each way through the body returns, so a caller waits at most once. It does not compete for the
  // slot again after waking, because the slot is handed to it directly.
  while (helperSlots_ >= privmsg::kMaxHelperRuns) {
    if (lost_) co_return false;
    // The timer never expires by itself; cancelling it is the signal. The waiter lives in this
    // coroutine's frame and the queue holds just its address, so it has to be taken out before the
    // function returns.
    SlotWaiter waiter{asio::steady_timer(ioc_, asio::steady_timer::time_point::max())};
    slotWaiters_.push_back(&waiter);
    co_await waiter.wake.async_wait(use);
    // Needed when the caller was cancelled while still queued. A waiter that was granted a slot
    // has already been removed, and this then finds nothing.
    std::erase(slotWaiters_, &waiter);
    bool cancelled = (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none;
    // The count is not raised here: the previous holder left it as it was when it passed its slot
    // on.
    if (waiter.granted && !cancelled) co_return true;
    // A slot handed to a caller cancelled meanwhile goes to the next one.
    if (waiter.granted) releaseHelperSlot();
    co_return false;
  }
  // Nothing suspends between the test above and this line, so no other coroutine can take the same
  // slot in between.
  ++helperSlots_;
  co_return true;
}

void MonitorClient::releaseHelperSlot() {
  if (!slotWaiters_.empty()) {
    SlotWaiter* next = slotWaiters_.front();
    slotWaiters_.pop_front();
    // The slot passes to the longest waiter without lowering the count. With a limit of 1 the
    // count stays 1, so a newcomer cannot slip in before the waiter resumes. The flag is set
    // before the wake-up because it is what tells a grant from a cancellation.
    next->granted = true;
    next->wake.cancel();
    return;
  }
  --helperSlots_;
}

asio::awaitable<std::optional<privmsg::Reply>> MonitorClient::call(std::uint32_t id, std::string frame, CallKind kind) {
  if (lost_) co_return std::nullopt;
  Pending p{asio::steady_timer(ioc_, asio::steady_timer::time_point::max()), std::nullopt};
  // The map points into this coroutine's frame, so the entry has to be erased before the return.
  // It is added before the frame is sent, so that the reply finds it.
  pending_[id] = &p;
  send(std::move(frame));
  // The monitor answers every call, a helper run it was told to cancel too
  // (once its helper is gone): its reply, not the caller's cancellation, says
  // how the call ended. A call left early could be reported as cancelled
  // while the monitor completed it. So a cancellation only asks the monitor
  // to kill the helper, and the wait goes on until the reply or the channel's end.
  auto slot = (co_await asio::this_coro::cancellation_state).slot();
  if (kind == CallKind::Helper && slot.is_connected()) {
    slot.assign([this, id, asked = false](asio::cancellation_type) mutable {
      // Repeated cancellations send one request only, and none once the channel is lost.
      if (asked || lost_) return;
      asked = true;
      send(privmsg::encode(privmsg::WorkerMessage(privmsg::HelperCancel{id})));
    });
  }
  // The empty slot shields the timer from the caller's cancellation, which would otherwise end the
  // wait before the reply. Quick calls are shielded too and send no cancel request.
  co_await p.wake.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(), use));
  // Removes the handler so that a later cancellation of the same caller cannot ask the monitor to
  // cancel a call that has ended.
  if (slot.is_connected()) slot.clear();
  pending_.erase(id);
  // Still unset if loseChannel did the waking; callers take that as the monitor being gone.
  co_return std::move(p.reply);
}

asio::awaitable<void> MonitorClient::readLoop() {
  for (;;) {
    std::string header(privmsg::kFrameHeaderBytes, '\0');
    auto [ec, n] = co_await asio::async_read(channel_, asio::buffer(header), use);
    if (ec) break;
    // The length is checked against the limit before the body is allocated, so a bad header cannot
    // ask for a huge buffer. A bad frame ends the loop, since the start of the next one is no
    // longer known.
    auto length = privmsg::frameLength(header, privmsg::kMaxMonitorFrameBytes);
    if (!length) break;
    std::string body(*length, '\0');
    auto [bodyEc, bodyN] = co_await asio::async_read(channel_, asio::buffer(body), use);
    if (bodyEc) break;
    auto message = privmsg::decodeMonitorMessage(body);
    if (!message) break;
    if (std::holds_alternative<privmsg::StopWorker>(*message)) {
      // Only passes the request on. Reading continues, so that calls still under way get their
      // replies.
      if (onStop_) onStop_();
      continue;
    }
    if (auto* reload = std::get_if<privmsg::Reload>(&*message)) {
      // The answer sent when no handler is set, so the monitor gets a ReloadDone either way. The
      // handler runs inside this loop, and no reply is read until it returns.
      privmsg::ReloadDone done{false, "the worker takes no reloads"};
      if (onReload_) done = onReload_(std::move(*reload));
      if (done.text.size() > privmsg::kMaxFailureBytes) done.text.resize(privmsg::kMaxFailureBytes);
      send(privmsg::encode(privmsg::WorkerMessage(std::move(done))));
      continue;
    }
    auto& reply = std::get<privmsg::Reply>(*message);
    // A reply whose id nobody waits for is dropped. Otherwise the reply is stored first and the
    // timer cancelled after it, so the woken call finds it in place.
    if (auto it = pending_.find(reply.id); it != pending_.end()) {
      it->second->reply = std::move(reply);
      it->second->wake.cancel();
    }
  }
  loseChannel();
}

void MonitorClient::loseChannel() {
  // Set before the wake-ups, so that calls made from now on return at once. Cancelling only
  // schedules the waiting coroutines; they erase their own entries later, which keeps this loop
  // over the map valid.
  lost_ = true;
  for (auto& [id, p] : pending_) p->wake.cancel();
  if (onLost_) onLost_();
}

void MonitorClient::send(std::string frame) {
  queue_.push_back(std::move(frame));
  // One writer at a time keeps frames whole and in order; a running drain picks up the new one.
  // The flag is set before the spawn, so a second send before drain first runs does not start
  // another.
  if (writing_) return;
  writing_ = true;
  asio::co_spawn(ioc_, drain(), asio::detached);
}

asio::awaitable<void> MonitorClient::drain() {
  while (!queue_.empty()) {
    // The buffer refers to the string in the queue, so the frame stays at the front until it is
    // fully written and is removed only then.
    auto [ec, n] = co_await asio::async_write(channel_, asio::buffer(queue_.front()), use);
    if (ec) {
      // The reader sees the same end and reports it.
      queue_.clear();
      break;
    }
    queue_.pop_front();
  }
  // Nothing suspends between finding the queue empty and this line, so no frame can be queued in
  // between and left without a writer.
  writing_ = false;
}

}  // namespace ha
