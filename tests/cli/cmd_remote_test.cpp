/*
 * Tests the wake and shutdown commands of pallaston-cli against settings that the fixture writes.
 * Wake must send a Wake-on-LAN packet to a loopback UDP socket that the fixture bound. Shutdown
 * must run the configured command, here a script that writes each argument on its own line to a
 * file. RunCli runs the program through popen with stderr merged into stdout, and the tests
 * compare the status and the text. A second settings file uses a command that fails with status
 * 255.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>

#include "config/u_settings.h"

namespace fs = std::filesystem;

namespace {

// Status stays -1 when popen fails or the program did not exit normally.
struct TCliRun {
  int Status = -1;
  std::string Output;
};

// Runs pallaston-cli with the settings file and the words given (none of them needs quoting).
TCliRun RunCli(const fs::path& Config, const std::string& Words) {
  // Words is pasted in unquoted, hence the rule that none of them needs quoting.
  std::string command = "'" + std::string(PALLASTON_CLI) + "' --config '" + Config.string() + "' " +
                        Words + " 2>&1";
  TCliRun run;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return run;
  char buffer[4096];
  for (size_t n; (n = fread(buffer, 1, sizeof(buffer), pipe)) > 0;) run.Output.append(buffer, n);
  int status = pclose(pipe);
  // A program ended by a signal gives -1 rather than an exit status.
  run.Status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// A settings file with two destination computers, and a loopback UDP port standing in for the
// broadcast address of their subnet.
class RemoteCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "pallaston-cli-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    FDir = pattern;

    // The zeroed port asks the kernel for a free one, and getsockname reads that port back. It
    // becomes every working computer's WOL port, so wake packets land on this socket.
    FUdp = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    ASSERT_EQ(bind(FUdp, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
    socklen_t length = sizeof(a);
    getsockname(FUdp, reinterpret_cast<sockaddr*>(&a), &length);

    fs::path recorder = FDir / "record";
    std::ofstream(recorder) << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '"
                            << (FDir / "args").string() << "'\necho 'Shutdown of remote machine succeeded'\n";
    chmod(recorder.c_str(), 0755);
    fs::path refuser = FDir / "refuse";
    // The refusing script reports on stderr and exits with 255, the two things the failure test
    // looks for.
    std::ofstream(refuser) << "#!/bin/sh\necho 'Could not connect to server' >&2\nexit 255\n";
    chmod(refuser.c_str(), 0755);

    TSettings settings;
    auto add = [&](const std::string& Name, const std::string& Mac, int Port) {
      auto computer = std::make_unique<TDestination>();
      computer->SetComputername(Name);
      computer->SetMACAddress(Mac);
      computer->SetBCAddress("127.0.0.1");
      computer->SetWOLPort(Port);
      settings.Computerlist().Add(std::move(computer));
    };
    // The two MAC addresses use hyphens and colons, so both spellings are parsed.
    add("Backup-Server", "00-1A-2B-3C-4D-5E", ntohs(a.sin_port));
    add("Archiv", "11:22:33:44:55:66", ntohs(a.sin_port));
    // 70000 lies above 65535, the highest UDP port, which leads to "invalid port".
    add("Broken", "11:22:33:44:55:66", 70000);
    // As traced in the shutdown test, {message} becomes one argument even though it holds blanks,
    // {force} becomes -f, and {reboot} adds no word.
    settings.Programm().SetShutdownCommand(recorder.string() + " -S {machine} -C {message} -t {timeout} {force} {reboot}");
    FConfig = FDir / "pallaston.ini";
    settings.SaveToFile(FConfig.string());

    // The same settings are saved again with only the command changed.
    settings.Programm().SetShutdownCommand(refuser.string() + " {machine}");
    FRefusingConfig = FDir / "refusing.ini";
    settings.SaveToFile(FRefusingConfig.string());
  }
  void TearDown() override {
    if (FUdp >= 0) close(FUdp);
    std::error_code ignored;
    fs::remove_all(FDir, ignored);
  }
  // Waits at most 2000 ms. On a timeout it answers empty, so a missing packet fails the size check
  // instead of hanging.
  std::vector<uint8_t> Received() {
    pollfd p{FUdp, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) return {};
    std::vector<uint8_t> data(2048);
    ssize_t n = recv(FUdp, data.data(), data.size(), 0);
    data.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return data;
  }
  // One entry per argument. If the command never ran, the file is absent and the list is empty.
  std::vector<std::string> RecordedArguments() {
    std::vector<std::string> lines;
    std::ifstream in(FDir / "args");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  fs::path FDir, FConfig, FRefusingConfig;
  int FUdp = -1;
};

}  // namespace

TEST_F(RemoteCommands, WakeSendsTheMagicPacketOfTheNamedComputer) {
  // The name is matched regardless of case: "backup-server" finds Backup-Server.
  TCliRun run = RunCli(FConfig, "wake backup-server");
  EXPECT_EQ(run.Status, 0) << run.Output;
  EXPECT_EQ(run.Output, "WakeUp: Backup-Server\n");
  std::vector<uint8_t> packet = Received();
  // A magic packet is 6 bytes of 0xFF followed by the MAC address 16 times: 6 + 16 × 6 = 102
  // bytes.
  ASSERT_EQ(packet.size(), 102u);
  EXPECT_EQ(std::vector<uint8_t>(packet.begin(), packet.begin() + 12),
            (std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E}));

  run = RunCli(FConfig, "wake Archiv");
  EXPECT_EQ(run.Status, 0) << run.Output;
  packet = Received();
  ASSERT_EQ(packet.size(), 102u);
  // The last byte is the last MAC byte of Archiv.
  EXPECT_EQ(packet[101], 0x66);
}

TEST_F(RemoteCommands, ShutdownRunsTheConfiguredCommand) {
  TCliRun run = RunCli(FConfig, "shutdown ARCHIV");
  EXPECT_EQ(run.Status, 0) << run.Output;
  EXPECT_EQ(run.Output, "Shutdown Computer: Archiv\nShutdown of remote machine succeeded\n");
  EXPECT_EQ(RecordedArguments(),
            (std::vector<std::string>{"-S", "Archiv", "-C", "Shutdown by Pallaston", "-t", "60", "-f"}));

  run = RunCli(FRefusingConfig, "shutdown Archiv");
  EXPECT_EQ(run.Status, 1);
  EXPECT_NE(run.Output.find("Could not connect to server"), std::string::npos) << run.Output;
  EXPECT_NE(run.Output.find("exit status 255"), std::string::npos) << run.Output;
}

TEST_F(RemoteCommands, FailuresEndWithAnErrorStatus) {
  struct TCase {
    std::string Words;
    int Status;
    const char* InOutput;
  };
  const TCase cases[] = {
      {"wake Nobody", 1, "no destination computer named \"Nobody\""},
      {"shutdown Nobody", 1, "no destination computer named \"Nobody\""},
      {"wake", 2, "usage: wake NAME"},
      {"shutdown Archiv Backup-Server", 2, "usage: shutdown NAME"},
      {"wake Broken", 1, "invalid port"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Words);
    TCliRun run = RunCli(FConfig, c.Words);
    EXPECT_EQ(run.Status, c.Status);
    EXPECT_NE(run.Output.find(c.InOutput), std::string::npos) << run.Output;
  }
  // No case got as far as running the shutdown command, so the recorder never wrote its file.
  EXPECT_FALSE(fs::exists(FDir / "args"));
}
