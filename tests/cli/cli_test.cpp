/*
 * Runs the talvo-ha binary as a child process and compares its exit status, standard output and
 * standard error with what the command line promises. The tests need no daemon or peer: they cover
 * words, options, help and the version document. Each test that takes a configuration path points
 * it into a TempDir of its own, so it can afterwards look there for files that were created or
 * changed. A refused command line ends with status 2; for an unknown command word only the usage
 * line is printed, for a wrong option or argument a JSON document and the same text on standard
 * error.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/support.h"

namespace {

using testsupport::runTalvo;
using testsupport::TempDir;

// Compared whole with standard error, so a change to the binary's usage line must be made here as
// well. diff and help are commands too, as the help tests show, though this line does not name
// them.
const char kUsageLine[] =
    "usage: talvo-ha <version|serve|state|status|sync|cert-init|cert-show|peer-import|peer-show|config-set>\n";

// Compared byte for byte: members in alphabetical order, an indent of two spaces and one newline
// at the end. Raising the version or adding a member means editing this text.
const char kVersionDocument[] =
    "{\n"
    "  \"name\": \"talvo-ha\",\n"
    "  \"product\": \"talvo-ha\",\n"
    "  \"schema_version\": 1,\n"
    "  \"version\": \"1.0.0\"\n"
    "}\n";

TEST(CliBinary, NoArgumentsPrintsUsage) {
  TempDir dir;
  // The file is not valid JSON, yet the result is the plain usage error: a run without a command
  // must not end up complaining about the configuration.
  testsupport::writeFile(dir / "ha.json", "not json");
  auto r = runTalvo({}, dir / "ha.json");
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, kUsageLine);
}

TEST(CliBinary, UnknownWordsPrintUsage) {
  TempDir dir;
  // Command words match exactly. The list tries another case, a longer word (versions), a shorter
  // one (peer), an underscore for the hyphen and the empty string; --help and -h are options, so
  // they do not count as a command in first place.
  const char* words[] = {"Version", "VERSION", "versions", "Help", "--help", "-h", "", "cert_init", "peer"};
  for (const char* word : words) {
    auto r = runTalvo({word, "--file", "x"}, dir / "ha.json");
    EXPECT_EQ(r.status, 2) << "word \"" << word << "\"";
    EXPECT_EQ(r.out, "") << word;
    EXPECT_EQ(r.err, kUsageLine) << word;
  }
  // The file did not exist before the loop, so this catches a run that creates a configuration
  // although it refused the word.
  EXPECT_FALSE(testsupport::exists(dir / "ha.json"));
}

TEST(CliBinary, VersionIgnoresArgumentsAndConfiguration) {
  TempDir dir;
  testsupport::writeFile(dir / "broken.json", "{\"listen_port\":\"x\"");
  // The configuration paths are an empty one, a truncated file, a file in a directory that does
  // not exist, and a directory. Stray words are ignored here, but an unknown option to version is
  // still refused, as StrictArguments checks.
  struct Case {
    std::vector<std::string> args;
    std::string configPath;
  } cases[] = {
      {{"version"}, ""},
      {{"version", "extra", "words"}, dir / "broken.json"},
      {{"version"}, dir / "missing/ha.json"},
      {{"version"}, dir.path()},
  };
  for (const auto& c : cases) {
    auto r = runTalvo(c.args, c.configPath);
    EXPECT_EQ(r.status, 0) << c.configPath;
    EXPECT_EQ(r.out, kVersionDocument);
    EXPECT_EQ(r.err, "");
  }
  EXPECT_EQ(testsupport::readFile(dir / "broken.json"), "{\"listen_port\":\"x\"");
  EXPECT_FALSE(testsupport::exists(dir / "missing"));
}

// --help prints the command's synopsis and options and does nothing else,
// wherever it stands: no file is created, nothing is read or contacted.
TEST(CliBinary, HelpDoesNothingElse) {
  TempDir dir;
  // The parent directory is absent as well, so the check for etc after the loop notices even a run
  // that only prepares the directory.
  const std::string config = dir / "etc/ha.json";
  // The help option stands first, last or after other options. Some lines would otherwise act,
  // such as config-set with a port, and one is incomplete: peer-import has no --address, which
  // must not be reported before the help is printed.
  const std::vector<std::vector<std::string>> cases = {
      {"version", "--help"},
      {"serve", "--help"},
      {"state", "--help"},
      {"status", "--check", "--help"},
      {"sync", "--help"},
      {"diff", "--values", "--help"},
      {"cert-init", "--dir", dir / "ids", "--help"},
      {"cert-show", "--help"},
      {"peer-import", "--help", "--file", "x.crt"},
      {"peer-show", "--help"},
      {"config-set", "--listen-port", "9", "--help"},
      {"help", "--help"},
      {"sync", "-h"},
      {"config-set", "--allow-domain-change", "yes", "-h"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.front());
    auto r = runTalvo(args, config);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(r.out.starts_with("usage: talvo-ha " + args.front())) << r.out;
    EXPECT_NE(r.out.find("  --help\n"), std::string::npos) << r.out;
    // `help sync` and `sync --help` must print the same text, so the two ways to ask cannot drift
    // apart.
    EXPECT_EQ(runTalvo({"help", args.front()}, config).out, r.out);
  }
  EXPECT_FALSE(testsupport::exists(dir / "etc"));
  EXPECT_FALSE(testsupport::exists(dir / "ids"));

  auto sync = runTalvo({"sync", "--help"}, config).out;
  for (const char* option : {"--dry-run", "--if-changed", "--force"}) EXPECT_NE(sync.find(option), std::string::npos);
  auto set = runTalvo({"config-set", "--help"}, config).out;
  EXPECT_NE(set.find("--sync-role any|primary|secondary"), std::string::npos) << set;
}

TEST(CliBinary, HelpListsEveryCommand) {
  TempDir dir;
  {
    auto r = runTalvo({"help"}, dir / "ha.json");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    // The newline and the command prefix tie each word to the start of a line: "help" is not
    // satisfied by a "--help" elsewhere. The end is left open, so "serve" also matches a line that
    // goes on with options.
    for (const char* word : {"version", "serve", "state", "status [--check]", "sync [--dry-run]", "diff [--values]",
                             "cert-init", "cert-show", "peer-import --file F --address host:port", "peer-show",
                             "config-set", "help"})
      EXPECT_NE(r.out.find(std::string("\n  talvo-ha ") + word), std::string::npos) << word << "\n" << r.out;
  }
  EXPECT_FALSE(testsupport::exists(dir / "ha.json"));
}

// Every command refuses an option it does not know, the read-only ones too
// (a mistyped `status --chek` must not pass a check), and the commands that
// act refuse a stray word: a typo is never acted on as if it were absent.
TEST(CliBinary, StrictArguments) {
  TempDir dir;
  const std::string config = dir / "ha.json";
  // This configuration is valid, so only the arguments can cause the failures below. Two cases
  // give a good --listen-port 7444 before the mistake; the port must still be 7443 afterwards,
  // because a command line is refused as a whole.
  testsupport::writeFile(config, "{\"listen_port\": 7443}\n", 0600);
  struct Case {
    std::vector<std::string> args;
    std::string error;
  } cases[] = {
      {{"config-set", "--listen-prot", "7444"}, "unknown option --listen-prot"},
      {{"config-set", "--listen-port", "7444", "--sync-rol=secondary"}, "unknown option --sync-rol"},
      {{"config-set", "--listen-port", "7444", "now"}, "unexpected argument now"},
      {{"sync", "-n"}, "unknown option -n"},
      {{"sync", "--dryrun"}, "unknown option --dryrun"},
      {{"sync", "--dry-run=yes"}, "option --dry-run takes no value"},
      {{"sync", "--"}, "unknown option --"},
      {{"sync", "now"}, "unexpected argument now"},
      {{"sync", "-"}, "unexpected argument -"},
      {{"cert-init", "--dir", dir / "ids", "--adress", "10.0.0.1"}, "unknown option --adress"},
      {{"cert-init", "--dir", dir / "ids", "-f"}, "unknown option -f"},
      {{"peer-import", "--file", "x.crt", "--address", "10.0.0.2:7443", "--fingerprnt", "sha256:x"},
       "unknown option --fingerprnt"},
      {{"peer-import", "--file", "x.crt", "--address", "10.0.0.2:7443", "sha256:x"}, "unexpected argument sha256:x"},
      {{"serve", "--chek"}, "unknown option --chek"},
      {{"serve", "--check", "now"}, "unexpected argument now"},
      {{"status", "--chek"}, "unknown option --chek"},
      {{"status", "--check", "-v"}, "unknown option -v"},
      {{"state", "--verbose"}, "unknown option --verbose"},
      {{"diff", "--value"}, "unknown option --value"},
      {{"cert-show", "--bogus", "x"}, "unknown option --bogus"},
      {{"peer-show", "-x"}, "unknown option -x"},
      {{"version", "--force"}, "unknown option --force"},
      {{"help", "sync", "status"}, "unexpected argument status"},
  };
  for (const auto& c : cases) {
    // Reading args[1] requires every case to have at least two words; keep that when adding one.
    SCOPED_TRACE(c.args.front() + " " + c.args[1]);
    auto r = runTalvo(c.args, config);
    EXPECT_EQ(r.status, 2);
    const std::string hint = "talvo-ha " + c.args.front() + " --help lists its options";
    // The same error and hint appear as JSON on standard output and as prefixed lines on standard
    // error. For --sync-rol=secondary the error names only the part before the equals sign, while
    // --dry-run=yes, a known flag, is told that it takes no value.
    EXPECT_EQ(r.out, "{\n  \"error\": \"" + c.error + "\",\n  \"hint\": \"" + hint + "\",\n  \"ok\": false\n}\n");
    EXPECT_EQ(r.err, "talvo-ha: " + c.error + "\ntalvo-ha: hint: " + hint + "\n");
  }
  // This check has to come before the config-set below, which succeeds and stores its value.
  EXPECT_EQ(testsupport::readFile(config), "{\"listen_port\": 7443}\n");
  EXPECT_FALSE(testsupport::exists(dir / "ids"));

  // A value option takes the next argument whatever it looks like.
  auto set = runTalvo({"config-set", "--listen-address", "--not-an-option"}, config);
  EXPECT_EQ(set.status, 0) << set.out;
  EXPECT_NE(set.out.find("\"listen_address\": \"--not-an-option\""), std::string::npos) << set.out;

  // The read-only commands still ignore words.
  auto show = runTalvo({"peer-show", "stray", "words"}, config);
  // Status 3 instead of 2 shows that the words got past the argument check and the command failed
  // for another reason, one that does not mention them.
  EXPECT_EQ(show.status, 3) << show.out;
  EXPECT_EQ(show.out.find("stray"), std::string::npos) << show.out;

  // help takes a command name as its argument, so a wrong one is an unknown command, and the hint
  // points to the list of commands.
  auto help = runTalvo({"help", "nosuch"}, config);
  EXPECT_EQ(help.status, 2);
  EXPECT_EQ(help.out,
            "{\n  \"error\": \"unknown command nosuch\",\n  \"hint\": \"talvo-ha help lists the commands\",\n"
            "  \"ok\": false\n}\n");
}

// One set of boolean spellings: the one the parser takes silently (the
// warning test of config-set), the one --help and the manual page print.
TEST(CliBinary, BooleanSpellingsAreOneSetEverywhere) {
  TempDir dir;
  const std::string help = runTalvo({"config-set", "--help"}, dir / "ha.json").out;
  EXPECT_NE(help.find("--allow-domain-change true|false\n      true, yes or 1; false, no or 0;"), std::string::npos)
      << help;
  // The manual page is read from the source tree, so the test needs the sources at hand as well as
  // the binary.
  const std::string page = testsupport::readFile(testsupport::kSourceDir + "/contrib/talvo-ha.8");
  // The next search starts at this position, so the same wording earlier in the page does not
  // count.
  const std::size_t item = page.find(".It Fl -allow-domain-change Ar true | false\n");
  ASSERT_NE(item, std::string::npos);
  EXPECT_NE(page.find("true for\n.Dq true ,\n.Dq yes\nor\n.Dq 1 ,\nfalse for\n.Dq false ,\n.Dq no\nor\n.Dq 0 ;", item),
            std::string::npos);
  EXPECT_EQ(page.find("yes | no"), std::string::npos);
}

// Errors writing standard output are ignored: a reader that went away must
// not turn a finished command into a death by SIGPIPE.
TEST(CliBinary, ClosedOutputDoesNotChangeTheStatus) {
  // The sleep lets `true` exit first, so the pipe has no reader when version writes. $0 is the
  // word after the script, here the binary's path. The status goes to standard error because the
  // pipe is gone and the pipeline itself reports the status of `true`; a death by SIGPIPE would
  // show as 141, which is 128 + 13.
  auto r = testsupport::runProcess(
      {"/bin/sh", "-c", "{ sleep 0.3; \"$0\" version; echo \"status=$?\" >&2; } | true", testsupport::kTalvoBin});
  EXPECT_EQ(r.err, "status=0\n");
}

}  // namespace
