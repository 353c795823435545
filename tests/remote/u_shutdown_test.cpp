#include "remote/u_shutdown.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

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

// A folder in front of PATH holding a stand-in "net" (and friends) that records its arguments, one per
// line, so the tests see exactly the argument vector the request was started with.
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
  const std::string hostile = "pc1; touch " + (FDir / "pwned").string() + " && echo $(id) `id` | cat > x &";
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
      {"default", DefaultShutdownCommand, "\\\\server", "Shutdown by Pallaston", true, false, 60,
       {"rpc", "shutdown", "-S", "server", "-C", "Shutdown by Pallaston", "-t", "60", "-f"}},
      {"reboot without force", DefaultShutdownCommand, "\\\\pc2", "Shutdown by Cobbleway", false, true, 30,
       {"rpc", "shutdown", "-S", "pc2", "-C", "Shutdown by Cobbleway", "-t", "30", "-r"}},
      {"neither force nor reboot", DefaultShutdownCommand, "pc3", "m", false, false, 0,
       {"rpc", "shutdown", "-S", "pc3", "-C", "m", "-t", "0"}},
      {"shell text in name and message", DefaultShutdownCommand, "\\\\" + hostile, hostile, true, false, 60,
       {"rpc", "shutdown", "-S", hostile, "-C", hostile, "-t", "60", "-f"}},
      {"empty message keeps its place", DefaultShutdownCommand, "\\\\pc4", "", true, false, 60,
       {"rpc", "shutdown", "-S", "pc4", "-C", "", "-t", "60", "-f"}},
      {"values are not expanded again", DefaultShutdownCommand, "\\\\{message}", "{machine} {force}", true, true, 5,
       {"rpc", "shutdown", "-S", "{message}", "-C", "{machine} {force}", "-t", "5", "-f", "-r"}},
      {"backslashes of the name's own stay", DefaultShutdownCommand, "\\\\\\\\server", "m", true, false, 60,
       {"rpc", "shutdown", "-S", "\\\\server", "-C", "m", "-t", "60", "-f"}},
      {"quoted and embedded placeholders", "net -A '/etc/my auth' --host={machine}.lan \"{force}\" {force}{reboot}",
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
  ShutdownComputer("\\\\fileserver", "Shutdown by Pallaston", true, false, 60);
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
  TShutdownOutcome refused = RunShutdownCommand("\\\\pc", "m", true, false, 60, "refuse {machine}");
  EXPECT_TRUE(refused.Started);
  EXPECT_FALSE(refused.TimedOut);
  EXPECT_EQ(refused.ExitStatus, 3);
  EXPECT_EQ(refused.Output, "Could not connect\n");
  EXPECT_FALSE(refused.Succeeded());

  // Nobody may be asked for a password: standard input is empty and there is no terminal.
  Script("ask", "if read line; then echo got; else echo eof; fi; if ( : </dev/tty ) 2>/dev/null; then echo tty; fi");
  TShutdownOutcome asked = RunShutdownCommand("\\\\pc", "m", true, false, 60, "ask");
  EXPECT_EQ(asked.Output, "eof\n");
}

TEST_F(ShutdownCommand, AHangingCommandIsKilledAfterTheTimeLimit) {
  fs::path pids = FDir / "pids";
  Script("hang", "echo $$ > '" + pids.string() + "'\nsleep 30 &\necho $! >> '" + pids.string() + "'\nwait");
  auto start = std::chrono::steady_clock::now();
  TShutdownOutcome outcome = RunShutdownCommand("\\\\pc", "m", true, false, 60, "hang {machine}",
                                                std::chrono::milliseconds(500));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_TRUE(outcome.Started);
  EXPECT_TRUE(outcome.TimedOut);
  EXPECT_FALSE(outcome.Succeeded());
  EXPECT_LT(seconds, 10.0);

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
