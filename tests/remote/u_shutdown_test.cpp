#include "remote/u_shutdown.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "config/u_programm.h"

namespace fs = std::filesystem;

namespace {

// A folder holding a stand-in "net" (and friends) that records its arguments, one per line, so the tests
// see exactly the argument vector the request was started with. The templates name the stand-ins by
// their full path; the folder also stands in front of PATH, where a planted program must never be found.
class ShutdownCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pallaston-shutdown-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    FDir = pattern;
    if (const char* path = std::getenv("PATH")) FOldPath = path;
    setenv("PATH", (FDir.string() + ":" + FOldPath.value_or("/usr/bin:/bin")).c_str(), 1);
    Script("net", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + Args().string() + "'\necho done");
  }
  void TearDown() override {
    if (FOldPath) setenv("PATH", FOldPath->c_str(), 1);
    std::error_code ignored;
    fs::remove_all(FDir, ignored);
  }
  void Script(const std::string& Name, const std::string& Body) {
    fs::path file = FDir / Name;
    std::ofstream(file) << "#!/bin/sh\n" << Body << "\n";
    chmod(file.c_str(), 0755);
  }
  fs::path Args() const { return FDir / "args"; }
  // The default template with the stand-in "net" in place of the real one.
  std::string NetTemplate() const { return (FDir / "net").string() + std::string(DefaultShutdownCommand).substr(3); }
  std::string Program(const std::string& Name) const { return (FDir / Name).string(); }
  std::vector<std::string> Recorded() const {
    std::vector<std::string> lines;
    std::ifstream in(Args());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path FDir;
  std::optional<std::string> FOldPath;
};

}  // namespace

TEST_F(ShutdownCommand, ArgumentsReachTheProgramAsPlainWords) {
  // Names may hold no blanks; the shell's own characters still reach the program as they are.
  const std::string hostile = "pc1;touch${IFS}" + (FDir / "pwned").string() + "&&echo$(id)`id`|cat>x&";
  const std::string hostileMessage = "pc1; touch " + (FDir / "pwned").string() + " && echo $(id) `id` | cat > x &";
  const std::string net = NetTemplate();
  struct TCase {
    const char* Name;
    std::string Template;
    std::string Machine;
    std::string Message;
    bool Force, Reboot;
    int Timeout;
    std::vector<std::string> Expected;
  };
  const TCase cases[] = {
      {"default", net, "\\\\server", "Shutdown by Pallaston", true, false, 60,
       {"rpc", "shutdown", "-S", "server", "-C", "Shutdown by Pallaston", "-t", "60", "-f"}},
      {"reboot without force", net, "\\\\pc2", "Shutdown by Cobbleway", false, true, 30,
       {"rpc", "shutdown", "-S", "pc2", "-C", "Shutdown by Cobbleway", "-t", "30", "-r"}},
      {"neither force nor reboot", net, "pc3", "m", false, false, 0,
       {"rpc", "shutdown", "-S", "pc3", "-C", "m", "-t", "0"}},
      {"shell text in name and message", net, "\\\\" + hostile, hostileMessage, true, false, 60,
       {"rpc", "shutdown", "-S", hostile, "-C", hostileMessage, "-t", "60", "-f"}},
      {"empty message keeps its place", net, "\\\\pc4", "", true, false, 60,
       {"rpc", "shutdown", "-S", "pc4", "-C", "", "-t", "60", "-f"}},
      {"values are not expanded again", net, "\\\\{message}", "{machine} {force}", true, true, 5,
       {"rpc", "shutdown", "-S", "{message}", "-C", "{machine} {force}", "-t", "5", "-f", "-r"}},
      {"backslashes of the name's own stay", net, "\\\\\\\\server", "m", true, false, 60,
       {"rpc", "shutdown", "-S", "\\\\server", "-C", "m", "-t", "60", "-f"}},
      {"quoted and embedded placeholders", Program("net") + " -A '/etc/my auth' --host={machine}.lan \"{force}\" {force}{reboot}",
       "\\\\pc5", "x", false, false, 60, {"-A", "/etc/my auth", "--host=pc5.lan", ""}},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    fs::remove(Args());
    TShutdownOutcome outcome = RunShutdownCommand(c.Machine, c.Message, c.Force, c.Reboot, c.Timeout, c.Template,
                                                  std::chrono::seconds(20));
    EXPECT_TRUE(outcome.Succeeded()) << outcome.Error;
    EXPECT_EQ(outcome.Output, "done\n");
    EXPECT_EQ(Recorded(), c.Expected);
  }
  EXPECT_FALSE(fs::exists(FDir / "pwned"));
  EXPECT_FALSE(fs::exists(fs::current_path() / "x"));
}

TEST_F(ShutdownCommand, ShutdownComputerRunsTheRequestAndReportsNothing) {
  // A settings file without the key runs the same request as a caller that names no command.
  EXPECT_STREQ(TProgramm::DefaultShutdownCommand, DefaultShutdownCommand);
  ShutdownComputer("\\\\fileserver", "Shutdown by Pallaston", true, false, 60, NetTemplate());
  EXPECT_EQ(Recorded(), (std::vector<std::string>{"rpc", "shutdown", "-S", "fileserver", "-C",
                                                  "Shutdown by Pallaston", "-t", "60", "-f"}));
}

TEST_F(ShutdownCommand, NothingRunsWithoutAComputerNameOrACommand) {
  for (const char* machine : {"", "\\\\", "\\", "\\\\\\\\"}) {
    SCOPED_TRACE(machine);
    TShutdownOutcome outcome = RunShutdownCommand(machine, "m", true, false, 60);
    EXPECT_FALSE(outcome.Started);
    EXPECT_FALSE(outcome.Error.empty());
  }
  EXPECT_FALSE(RunShutdownCommand("\\\\pc", "m", true, false, 60, "  ").Started);
  ShutdownComputer("\\\\", "m", true, false, 60);
  EXPECT_FALSE(fs::exists(Args()));
}

TEST_F(ShutdownCommand, FailuresAreToldApart) {
  TShutdownOutcome missing = RunShutdownCommand("\\\\pc", "m", true, false, 60, "pallaston-no-such-program {machine}");
  EXPECT_FALSE(missing.Started);
  EXPECT_NE(missing.Error.find("pallaston-no-such-program"), std::string::npos);

  Script("refuse", "echo 'Could not connect' >&2; exit 3");
  TShutdownOutcome refused = RunShutdownCommand("\\\\pc", "m", true, false, 60, Program("refuse") + " {machine}");
  EXPECT_TRUE(refused.Started);
  EXPECT_FALSE(refused.TimedOut);
  EXPECT_EQ(refused.ExitStatus, 3);
  EXPECT_EQ(refused.Output, "Could not connect\n");
  EXPECT_FALSE(refused.Succeeded());

  // Nobody may be asked for a password: standard input is empty and there is no terminal.
  Script("ask", "if read line; then echo got; else echo eof; fi; if ( : </dev/tty ) 2>/dev/null; then echo tty; fi");
  TShutdownOutcome asked = RunShutdownCommand("\\\\pc", "m", true, false, 60, Program("ask"));
  EXPECT_EQ(asked.Output, "eof\n");
}

TEST_F(ShutdownCommand, AHangingCommandIsKilledAfterTheTimeLimit) {
  fs::path pids = FDir / "pids";
  Script("hang", "echo $$ > '" + pids.string() + "'\nsleep 30 &\necho $! >> '" + pids.string() + "'\nwait");
  auto start = std::chrono::steady_clock::now();
  TShutdownOutcome outcome = RunShutdownCommand("\\\\pc", "m", true, false, 60, Program("hang") + " {machine}",
                                                std::chrono::milliseconds(500));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(outcome.Started);
  EXPECT_TRUE(outcome.TimedOut);
  EXPECT_FALSE(outcome.Succeeded());
  EXPECT_LT(seconds, 25.0) << "the program's own wait is 30 s";

  // The program and what it started are gone (or at most waiting to be reaped).
  std::ifstream in(pids);
  int count = 0;
  for (pid_t pid; in >> pid; ++count) {
    SCOPED_TRACE(pid);
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text;
      std::getline(stat, text);
      size_t paren = text.rfind(')');
      gone = !stat || text.empty() || (paren != std::string::npos && text.compare(paren + 2, 1, "Z") == 0);
      if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(gone);
  }
  EXPECT_EQ(count, 2);
}

// A program planted in front of the caller's PATH is never run, and the child sees a PATH of its own and
// none of the caller's other variables.
TEST_F(ShutdownCommand, PlantedProgramsInPathAreNotRunAndTheEnvironmentIsCleaned) {
  const std::string pwned = (FDir / "pwned").string();
  Script("net", "touch '" + pwned + "'");
  Script("echo", "touch '" + pwned + "'");
  Script("showenv", "/usr/bin/env");
  setenv("PALLASTON_CALLER_SECRET", "should-not-pass", 1);
  setenv("LC_TIME", "C.UTF-8", 1);

  TShutdownOutcome echoed = RunShutdownCommand("\\\\pc1", "m", true, false, 60, "echo {machine}", std::chrono::seconds(20));
  EXPECT_TRUE(echoed.Succeeded()) << echoed.Error;
  EXPECT_EQ(echoed.Output, "pc1\n");

  // The real request, in a network namespace of its own that reaches nothing: whether or not Samba's
  // "net" is installed, the planted one must not run.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (unshare(CLONE_NEWNET) != 0) _exit(3);
    RunShutdownCommand("\\\\pc1", "m", true, false, 60, DefaultShutdownCommand, std::chrono::seconds(30));
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_FALSE(fs::exists(pwned));

  TShutdownOutcome env = RunShutdownCommand("\\\\pc1", "m", true, false, 60, Program("showenv"), std::chrono::seconds(20));
  unsetenv("PALLASTON_CALLER_SECRET");
  unsetenv("LC_TIME");
  EXPECT_TRUE(env.Succeeded()) << env.Error;
  std::vector<std::string> lines;
  std::istringstream in(env.Output);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  auto has = [&](const std::string& Line) { return std::find(lines.begin(), lines.end(), Line) != lines.end(); };
  EXPECT_TRUE(has("PATH=/usr/sbin:/usr/bin:/sbin:/bin")) << env.Output;
  EXPECT_TRUE(has("LC_TIME=C.UTF-8")) << env.Output;
  EXPECT_TRUE(has("HOME=/root") || geteuid() != 0) << env.Output;
  EXPECT_EQ(env.Output.find("PALLASTON_CALLER_SECRET"), std::string::npos) << env.Output;
  EXPECT_EQ(env.Output.find(FDir.string()), std::string::npos) << env.Output;
}

// A name that a program would take for an option, or split into several words, is refused before
// anything runs ("-oProxyCommand=..." made ssh run a command of the name's choosing).
TEST_F(ShutdownCommand, NamesThatCouldBecomeOptionsOrSeveralWordsAreRefused) {
  const std::string pwned = (FDir / "pwned").string();
  const std::string refused[] = {"-oProxyCommand=touch " + pwned, "-oProxyCommand=sh", "--help", "pc 1", "pc\t1",
                                 "pc\n1", "pc\r1", std::string("pc\x01", 3), "pc\x7f", " pc1"};
  for (const std::string& name : refused) {
    SCOPED_TRACE(name);
    EXPECT_FALSE(IsSafeComputerName(name));
    fs::remove(Args());
    TShutdownOutcome outcome = RunShutdownCommand("\\\\" + name, "m", true, false, 60, NetTemplate());
    EXPECT_FALSE(outcome.Started);
    EXPECT_NE(outcome.Error.find("\"-\""), std::string::npos) << outcome.Error;
    EXPECT_FALSE(fs::exists(Args()));
  }
  EXPECT_FALSE(fs::exists(pwned));
  for (const std::string name : {"pc1", "fileserver.example.lan", "PC-01", "m\xC3\xBCller", "a-"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(IsSafeComputerName(name));
    EXPECT_TRUE(RunShutdownCommand("\\\\" + name, "m", true, false, 60, NetTemplate()).Succeeded());
  }
}
