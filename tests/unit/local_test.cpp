/*
 * Runs the local helper bridge against real child processes: most tests write a small shell
 * script, start it through `callHelper`, `localState` or `applyLocal`, and check the returned
 * result and, in places, the files the script left behind. `Helper` ties a script to its own
 * temporary directory and configuration, and `runOne` turns one coroutine into a blocking call by
 * giving it a private event loop. The CallHelper tests cover the process itself: error text, large
 * streams, deadlines, cancellation and running side by side. The LocalBridge tests cover what is
 * sent on standard input and how the printed JSON is decoded. Several tests depend on real time,
 * so their sleeps and bounds have to be changed together.
 */
#include "ha/local.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>
#include <cstring>
#include <string>
#include <thread>

#include "support/support.h"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testsupport::TempDir;

// `/bin/sh -f script action` has the argv shape of `php -f script action`.
constexpr std::string_view kShell = "/bin/sh";

// A shell script standing in for the configuration helper; "$D" in the body
// names the script's own temporary directory.
struct Helper {
  TempDir dir;
  ha::Config cfg;
  // The body follows an assignment of `D` in single quotes, so scripts can use "$D" without
  // knowing the path. The directory must exist before the body runs, which holds because members
  // are constructed first.
  explicit Helper(const std::string& body) {
    cfg.phpHelper = dir / "helper.sh";
    testsupport::writeFile(cfg.phpHelper, "D='" + dir.path() + "'\n" + body, 0755);
  }
  std::string file(const std::string& name) const { return testsupport::readFile(dir / name); }
  // `std::stol` stops at the newline that `echo` writes, but it throws on an empty file, so call
  // this only once the script has surely written its pid.
  pid_t pidIn(const std::string& name) const { return static_cast<pid_t>(std::stol(file(name))); }
};

// Drives one coroutine to its end on a loop of its own. `run()` returns only when no work is left,
// so the completion handler has filled `out` by then. An exception from the coroutine is rethrown
// inside the handler and leaves through `run()` to the test.
template <class T>
T runOne(asio::awaitable<T> op) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(op), [&](std::exception_ptr e, T v) {
    if (e) std::rethrow_exception(e);
    out.emplace(std::move(v));
  });
  io.run();
  return std::move(*out);
}

// Temporaries are fine as arguments here, including the default `input`: they live until the end
// of the full expression, and `runOne` finishes the coroutine within it. Tests that call
// `co_spawn` directly need a named input instead.
ha::Result<std::string> call(const Helper& h, ha::Deadline deadline = ha::kNoDeadline,
                             const ha::json::Value& input = ha::json::Object{}, std::string_view interpreter = kShell) {
  return runOne(ha::callHelper(h.cfg, "state", input, deadline, interpreter));
}

// Gone, or killed and only waiting for its new parent to reap it.
bool processGone(pid_t pid) {
  // Signal 0 delivers nothing and only asks whether the pid exists. A failure other than ESRCH,
  // such as a lack of permission, means the process is still there.
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // A zombie still answers signal 0, so its state is read from `ps`. Empty output means the
  // process vanished between the two checks, and a Z marks one that is dead but not yet reaped.
  auto ps = testsupport::runProcess({"/bin/sh", "-c", "ps -o stat= -p " + std::to_string(pid)});
  return ps.out.empty() || ps.out.find('Z') != std::string::npos;
}

double secondsSince(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

TEST(CallHelper, FailuresCarryTheirCause) {
  struct Case {
    const char* script;
    const char* error;
  };
  // The cause is standard error with the white space around it trimmed, and it wins over anything
  // on standard output. Death by a signal is reported like a nonzero exit. Without a usable cause
  // the text is the bare prefix, including its trailing space. A lone JSON string counts as an
  // answer too, so the last case is withheld although it is a single line.
  const Case cases[] = {
      {"printf ' \\t bad thing happened \\n' >&2; exit 1", "configuration helper failed: bad thing happened"},
      {"exit 3", "configuration helper failed: "},
      {"printf '{\"config\":null}'; echo 'half done' >&2; exit 2", "configuration helper failed: half done"},
      {"echo 'dying' >&2; kill -9 $$", "configuration helper failed: dying"},
      // Nothing on standard error: one line on standard output is the cause...
      {"echo 'Could not open input file: /x.php'; exit 1", "configuration helper failed: Could not open input file: /x.php"},
      {"echo 'said here' >&2; echo 'not here'; exit 1", "configuration helper failed: said here"},
      // ...but not several lines, and never an answer, which may hold secrets.
      {"echo one; echo two; exit 1", "configuration helper failed: "},
      {"printf '{\"config\":{\"samba\":{\"password\":\"s3cret\"}}}\\n'; exit 1", "configuration helper failed: "},
      {"echo '\"s3cret\"'; exit 1", "configuration helper failed: "},
  };
  for (const auto& c : cases) {
    Helper h(c.script);
    auto r = call(h);
    ASSERT_FALSE(r) << c.script;
    EXPECT_EQ(r.error().text(), c.error) << c.script;
  }

  // The call that kept the helper from starting.
  Helper h("exit 0");
  auto r = call(h, ha::kNoDeadline, ha::json::Object{}, "/nonexistent/bin/php");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "configuration helper failed: spawn /nonexistent/bin/php: no such file or directory");
}

TEST(CallHelper, MissingScriptIsNamedByTheInterpreter) {
  if (testsupport::kTestPhp.empty()) GTEST_SKIP() << "no PHP interpreter in this build";
  TempDir dir;
  ha::Config cfg;
  cfg.phpHelper = dir / "missing.php";
  auto r = runOne(ha::callHelper(cfg, "state", ha::json::Object{}, ha::kNoDeadline, testsupport::kTestPhp));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "configuration helper failed: Could not open input file: " + cfg.phpHelper);
}

TEST(CallHelper, SuccessReturnsStandardOutputUnchanged) {
  // Exit status 0 decides success, so the warning on standard error is ignored. Unlike error text,
  // the output keeps its leading spaces and both newlines.
  Helper h("printf '  {\"a\": 1}\\n\\n'; echo 'PHP Warning: deprecated' >&2");
  auto r = call(h);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "  {\"a\": 1}\n\n");
}

TEST(CallHelper, LargeOutputIsKeptWhole) {
  // Both amounts exceed the usual capacity of a pipe, so the helper can exit only if both streams
  // are drained while it runs. Leaving standard error unread would block the second `tr` and stall
  // the call.
  Helper h("head -c 3000000 /dev/zero | tr '\\0' 'x'; head -c 200000 /dev/zero | tr '\\0' 'e' >&2");
  auto r = call(h);
  ASSERT_TRUE(r) << r.error().text().substr(0, 100);
  EXPECT_EQ(*r, std::string(3000000, 'x'));
}

TEST(CallHelper, HelperThatIgnoresLargeInputSucceeds) {
  // One MiB does not fit into a pipe at its usual size, so the write is still unfinished when the
  // helper exits without reading. The resulting broken pipe must not replace the helper's own
  // outcome, be it success or failure.
  const ha::json::Value big(std::string(1 << 20, 'x'));
  for (int i = 0; i < 3; ++i) {
    Helper h("printf ok; exit 0");
    auto r = call(h, ha::kNoDeadline, big);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(*r, "ok");
  }
  Helper failing("echo refused >&2; exit 1");
  auto r = call(failing, ha::kNoDeadline, big);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "configuration helper failed: refused");
}

TEST(CallHelper, InputThatCannotBeEncodedStartsNoProcess) {
  Helper h("touch \"$D/ran\"");
  auto r = call(h, ha::kNoDeadline, ha::json::Value(std::numeric_limits<double>::quiet_NaN()));
  ASSERT_FALSE(r);
  // The prefix is kept for failures of the process; an encoding error comes back without it. The
  // absent file `ran` then shows that the script never started.
  EXPECT_EQ(r.error().text().find("configuration helper failed"), std::string::npos);
  EXPECT_FALSE(testsupport::exists(h.dir / "ran"));
}

TEST(CallHelper, DeadlineKillsHelperAndItsChildren) {
  // `$$` is the shell's own pid and `$!` that of the background sleep. Both sleeps last far longer
  // than the deadline, so only being killed can end them in time for the checks below.
  Helper h(
      "echo $$ > \"$D/pid\"; sleep 30 & echo $! > \"$D/straggler\"\n"
      "printf '  partial output\\n' >&2; sleep 30");
  const auto start = Clock::now();
  auto r = call(h, ha::deadlineAfter(300ms));
  const double elapsed = secondsSince(start);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "configuration helper failed: partial output");
  // The lower bound shows that the call did wait for the 300 ms deadline, with 10 ms of tolerance.
  // The upper bound is far below the 30 s sleeps.
  EXPECT_GE(elapsed, 0.29);
  EXPECT_LT(elapsed, 3.0);
  EXPECT_TRUE(processGone(h.pidIn("pid")));
  // The straggler is not the bridge's direct child, so its end may become visible slightly later
  // than the result; hence the polling.
  EXPECT_TRUE(testsupport::waitFor([&] { return processGone(h.pidIn("straggler")); }, 2s));
}

TEST(CallHelper, ChildStillHoldingThePipesDoesNotDelayTheResult) {
  // The background sleep inherits the output pipes and keeps them open for 30 s. Waiting for end
  // of file would take that long, so the result has to follow from the helper's exit.
  Helper h("sleep 30 & echo $! > \"$D/straggler\"; printf '{\"config\":null}'; exit 0");
  const auto start = Clock::now();
  auto r = call(h, ha::deadlineAfter(20s));
  // Measured before the straggler is killed, since its death would close the pipes. The kill in
  // turn comes before the assertions, because a failing ASSERT returns at once and would leave the
  // sleep running.
  const double elapsed = secondsSince(start);
  ::kill(h.pidIn("straggler"), SIGKILL);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(*r, "{\"config\":null}");
  EXPECT_LT(elapsed, 3.0);
}

TEST(CallHelper, CancellingTheCallerKillsTheHelper) {
  Helper h("echo $$ > \"$D/pid\"; echo 'started' >&2; sleep 30");
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::optional<ha::Result<std::string>> out;
  // A spawned coroutine outlives the full expression: its input must too.
  const ha::json::Value input = ha::json::Object{};
  asio::co_spawn(io, ha::callHelper(h.cfg, "state", input, ha::kNoDeadline, kShell),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, ha::Result<std::string> r) {
                   if (e) std::rethrow_exception(e);
                   out = std::move(r);
                 }));
  // The 400 ms give the shell time to write its pid and its message, both of which are checked
  // afterwards. The timer runs on the same loop as the call, so emitting the signal needs no
  // locking.
  asio::steady_timer timer(io, 400ms);
  timer.async_wait([&](boost::system::error_code) { cancel.emit(asio::cancellation_type::terminal); });
  const auto start = Clock::now();
  io.run();
  ASSERT_TRUE(out.has_value());
  ASSERT_FALSE(*out);
  EXPECT_EQ(out->error().text(), "configuration helper failed: started");
  EXPECT_LT(secondsSince(start), 3.0);
  const pid_t pid = h.pidIn("pid");
  // Stricter than `processGone`: a zombie would still answer, so this holds only if the helper has
  // already been reaped when the call completes.
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(CallHelper, ConcurrentCallsRunSideBySide) {
  Helper a("sleep 1; printf a");
  Helper b("sleep 1; printf b");
  asio::io_context io;
  std::optional<ha::Result<std::string>> ra, rb;
  // The returned handler keeps a reference to its slot, so `ra` and `rb` must outlive `io.run()`.
  auto collect = [](std::optional<ha::Result<std::string>>& slot) {
    return [&slot](std::exception_ptr e, ha::Result<std::string> r) {
      if (e) std::rethrow_exception(e);
      slot = std::move(r);
    };
  };
  const ha::json::Value input = ha::json::Object{};
  asio::co_spawn(io, ha::callHelper(a.cfg, "state", input, ha::kNoDeadline, kShell), collect(ra));
  asio::co_spawn(io, ha::callHelper(b.cfg, "state", input, ha::kNoDeadline, kShell), collect(rb));
  const auto start = Clock::now();
  io.run();
  // Each helper sleeps for 1 s. One after the other they would need at least 2 s, so a total below
  // 1.8 s shows that they overlapped.
  EXPECT_LT(secondsSince(start), 1.8);
  ASSERT_TRUE(ra && *ra && rb && *rb);
  EXPECT_EQ(**ra, "a");
  EXPECT_EQ(**rb, "b");
}

// A helper exiting while the loop thread blocks in a slow call (a pipe or
// socket read, a syslog send) must not make that call fail with EINTR.
TEST(CallHelper, HelperExitDoesNotInterruptBlockingCalls) {
  Helper h("sleep 0.2; printf done");
  asio::io_context io;
  std::optional<ha::Result<std::string>> out;
  int blockedRead = 0;
  int readErrno = 0;
  const ha::json::Value input = ha::json::Object{};
  asio::co_spawn(io, ha::callHelper(h.cfg, "state", input, ha::kNoDeadline, kShell),
                 [&](std::exception_ptr e, ha::Result<std::string> r) {
                   if (e) std::rethrow_exception(e);
                   out = std::move(r);
                 });
  asio::steady_timer timer(io, 50ms);
  // The read starts at about 50 ms and gets its byte at about 650 ms, while the helper exits at
  // about 200 ms, in the middle of it. A child signal handled without restarting system calls
  // would make the read return -1 with EINTR.
  timer.async_wait([&](boost::system::error_code) {
    // Block this thread in a pipe read that the helper's exit interrupts.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread writer([fd = fds[1]] {
      std::this_thread::sleep_for(600ms);
      (void)::write(fd, "x", 1);
      ::close(fd);
    });
    char c = 0;
    blockedRead = static_cast<int>(::read(fds[0], &c, 1));
    // Saved at once, because joining the thread and closing the descriptor may overwrite `errno`.
    readErrno = errno;
    writer.join();
    ::close(fds[0]);
  });
  io.run();
  EXPECT_EQ(blockedRead, 1) << "read failed: " << std::strerror(readErrno);
  ASSERT_TRUE(out && *out);
  EXPECT_EQ(**out, "done");
}

// The helper writes its argument vector and its standard input where the test can read them.
constexpr const char* kRecordingHelper =
    "printf '%s\\n' \"$0\" \"$#\" \"$@\" > \"$D/argv\"; cat > \"$D/stdin\"\n"
    "printf '{\"status\":\"applied\",\"config\":null}'";

TEST(LocalBridge, HelperSeesActionAndInput) {
  Helper h(kRecordingHelper);
  // The recording helper prints both a status and a config, so the same output serves `localState`
  // and `applyLocal`. Its `printf` repeats the format for each argument, giving one line each for
  // the script path, the argument count and the action.
  auto state = runOne(ha::localState(h.cfg, ha::kNoDeadline, kShell));
  ASSERT_TRUE(state) << state.error().text();
  EXPECT_EQ(h.file("argv"), h.cfg.phpHelper + "\n1\nstate\n");
  EXPECT_EQ(h.file("stdin"), "{}");

  ha::SharedConfig config;
  config.samba = ha::json::Object{{"n", 1.5}, {"a", "x<y"}};
  auto applied = runOne(ha::applyLocal(h.cfg, config, "sha256:abc", ha::kNoDeadline, kShell));
  ASSERT_TRUE(applied) << applied.error().text();
  EXPECT_EQ(h.file("argv"), h.cfg.phpHelper + "\n1\napply\n");
  // The request is in canonical form: `a` comes before `n` although it was added second, `<` is
  // escaped, and the unset section is written as null rather than left out.
  EXPECT_EQ(h.file("stdin"), R"({"base_digest":"sha256:abc","config":{"samba":{"a":"x\u003cy","n":1.5},"squidauth":null}})");

  auto empty = runOne(ha::applyLocal(h.cfg, ha::SharedConfig{}, "", ha::kNoDeadline, kShell));
  ASSERT_TRUE(empty) << empty.error().text();
  EXPECT_EQ(h.file("stdin"), R"({"base_digest":"","config":{"samba":null,"squidauth":null}})");
}

// The quoted EOF stops the shell from expanding anything in the output, so JSON may contain `$`,
// quotes and backslashes. The here-document adds a newline at the end, so use `printf` where the
// exact bytes matter.
Helper printing(const std::string& output) {
  return Helper("cat <<'EOF'\n" + output + "\nEOF\n");
}

TEST(LocalBridge, LocalStateDecoding) {
  const std::string malformed[] = {"", "  ", R"({"config":{}}{"config":{}})", R"({"config":{}} warning)",
                                   R"({"config":[]})", R"({"state":"applied"})", "nul"};
  // Each text is placed between single quotes in the script, so a new case must not contain a
  // single quote itself.
  for (const auto& text : malformed) {
    // printf keeps the output exactly as given (no added newline).
    Helper h("printf '%s' '" + text + "'");
    auto r = runOne(ha::localState(h.cfg, ha::kNoDeadline, kShell));
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().text().starts_with("malformed local state: ")) << text << " -> " << r.error().text();
  }

  {
    // A bare null is a valid answer meaning no sections and no state, and the digest is still
    // filled in.
    Helper h("printf 'null\\n'");
    auto r = runOne(ha::localState(h.cfg, ha::kNoDeadline, kShell));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_FALSE(r->config.samba);
    EXPECT_FALSE(r->config.squidauth);
    EXPECT_FALSE(r->state);
    EXPECT_EQ(r->digest, "sha256:75297a94aa3824118082a8ecfbb9af8ce22af041f7dd8ed32403d983cf7d07c7");
  }
  {
    // Member names match regardless of case, unknown members are skipped, and white space around
    // the document is accepted.
    Helper h = printing(
        R"(  {"CONFIG":{"samba":{"b":1.0,"a":"x"},"squidauth":{}},"State":{"state":"applied"},"extra":[1,{"x":2}]})");
    auto r = runOne(ha::localState(h.cfg, ha::kNoDeadline, kShell));
    ASSERT_TRUE(r) << r.error().text();
    ASSERT_TRUE(r->config.samba && r->config.squidauth && r->state);
    EXPECT_EQ(r->config.samba->size(), 2u);
    // An empty object is a section that is present but empty, which differs from null, where the
    // optional holds nothing.
    EXPECT_TRUE(r->config.squidauth->empty());
    EXPECT_EQ(ha::stringValue(&*r->state, "state"), "applied");
    // {"samba":{"a":"x","b":1},"squidauth":{}}
    EXPECT_EQ(r->digest, "sha256:6c6457560899cb5cf9a7e131849022b5b8db55ebca78eefa72bdab3395b11e0f");
  }
}

TEST(LocalBridge, RepeatedConfigMemberReplacesTheEarlierOneWhole) {
  // The digest must be that of the later config alone: samba from the first must not linger.
  Helper h = printing(R"({"config":{"samba":{"a":1}},"config":{"squidauth":{}}})");
  auto r = runOne(ha::localState(h.cfg, ha::kNoDeadline, kShell));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->config.samba);
  ASSERT_TRUE(r->config.squidauth);
  ha::SharedConfig later;
  // `emplace()` creates a present but empty section, matching the `{}` in the second config.
  // Leaving it unset would encode as null and describe a different config.
  later.squidauth.emplace();
  EXPECT_EQ(r->digest, *ha::digest(later));

  // A later null leaves no sections, as it does in an apply request.
  Helper nulled = printing(R"({"config":{"samba":{"a":1}},"config":null})");
  r = runOne(ha::localState(nulled.cfg, ha::kNoDeadline, kShell));
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_FALSE(r->config.samba || r->config.squidauth);
  EXPECT_EQ(r->digest, *ha::digest(ha::SharedConfig{}));
}

TEST(LocalBridge, ApplyWithUnencodableConfigStartsNoProcess) {
  Helper h("touch \"$D/ran\"; printf '{\"status\":\"applied\"}'");
  ha::SharedConfig config;
  config.samba = ha::json::Object{{"x", std::numeric_limits<double>::infinity()}};
  auto r = runOne(ha::applyLocal(h.cfg, config, "", ha::kNoDeadline, kShell));
  ASSERT_FALSE(r);
  // The encoder's message is returned as it is, with no helper prefix, since the failure comes
  // before any process is started.
  EXPECT_EQ(r.error().text(), "json: unsupported value: +Inf");
  EXPECT_FALSE(testsupport::exists(h.dir / "ran"));
}

TEST(LocalBridge, ApplyResultDecoding) {
  // An empty output, a second document after the first, and members of the wrong type are each
  // refused, down to a number inside the `errors` list.
  const std::string malformed[] = {"", R"({"status":"ok"} {"status":"ok"})", R"({"status":5})",
                                   R"({"pending":"a"})", R"({"errors":[1]})"};
  for (const auto& text : malformed) {
    Helper h("printf '%s' '" + text + "'");
    auto r = runOne(ha::applyLocal(h.cfg, ha::SharedConfig{}, "", ha::kNoDeadline, kShell));
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().text().starts_with("malformed apply result: ")) << text << " -> " << r.error().text();
  }

  {
    Helper h("printf null");
    auto r = runOne(ha::applyLocal(h.cfg, ha::SharedConfig{}, "", ha::kNoDeadline, kShell));
    ASSERT_TRUE(r) << r.error().text();
    // A missing status is not an error: null decodes to an empty string, and the caller has to
    // tell that apart from a real status.
    EXPECT_EQ(r->status, "");
    EXPECT_FALSE(r->state || r->pending || r->errors);
  }
  {
    Helper h = printing(
        R"({"STATUS":"conflict","Pending":["a","b"],"errors":[],"state":{"state":"pending","pending_at":"t"},"unknown":{}})");
    auto r = runOne(ha::applyLocal(h.cfg, ha::SharedConfig{}, "", ha::kNoDeadline, kShell));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->status, "conflict");
    EXPECT_EQ(r->pending, (std::vector<std::string>{"a", "b"}));
    ASSERT_TRUE(r->errors);
    // An empty list stays distinct from an absent one: `[]` gives an engaged optional with no
    // elements, while the null answer above left `errors` unset.
    EXPECT_TRUE(r->errors->empty());
    ASSERT_TRUE(r->state);
    EXPECT_EQ(ha::stringValue(&*r->state, "pending_at"), "t");
  }
}

TEST(LocalBridge, RealInterpreterRunsPhpHelper) {
  if (!testsupport::exists(testsupport::kTestPhp)) GTEST_SKIP() << "no PHP interpreter at " << testsupport::kTestPhp;
  TempDir dir;
  ha::Config cfg;
  cfg.phpHelper = dir / "helper.php";
  testsupport::writeFile(cfg.phpHelper, R"(<?php
$in = stream_get_contents(STDIN);
fwrite(STDERR, "PHP Notice: ignored\n");
echo json_encode(["config" => ["samba" => ["action" => $argv[1], "input" => $in], "squidauth" => null],
                  "state" => ["state" => "applied"]]), "\n";
)");
  // The PHP script returns its action and its standard input inside `samba`, so one call checks
  // the arguments, the input and the decoding with a real interpreter. The notice on standard
  // error must not disturb the result.
  auto r = runOne(ha::localState(cfg, ha::kNoDeadline, testsupport::kTestPhp));
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(r->config.samba);
  EXPECT_FALSE(r->config.squidauth);
  EXPECT_EQ(ha::stringValue(&*r->config.samba, "action"), "state");
  EXPECT_EQ(ha::stringValue(&*r->config.samba, "input"), "{}");
  EXPECT_EQ(ha::stateString(&*r->state, "x"), "applied");
}

}  // namespace
