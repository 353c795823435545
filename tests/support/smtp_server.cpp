/*
 * Test helpers around an SMTP server run as a separate Python process. The constructor spawns it
 * with flags built from the options, reads the "PORT n" line from its stdout pipe, and throws with
 * its stderr log when none comes. The server records each message as msg-N.env and msg-N.eml, and
 * each connection's commands as conn-N.txt, in a temporary folder that Mails and Commands read
 * back in number order. Stop ends the process and removes that folder, so recordings must be read
 * before destruction.
 */
#include "support/smtp_server.h"

#include "support/files.h"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <tuple>

#include "report/mail_encoding.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

std::string Lower(std::string S) {
  for (char& C : S) C = static_cast<char>(std::tolower(static_cast<unsigned char>(C)));
  return S;
}

// Starts Args[0] by exact path, since posix_spawn does not search PATH. Stdout goes to StdoutFd,
// or /dev/null when it is negative, and stderr is appended to StderrPath; -1 when the spawn fails.
pid_t Spawn(const std::vector<std::string>& Args, int StdoutFd, const std::string& StderrPath) {
  posix_spawn_file_actions_t Actions;
  posix_spawn_file_actions_init(&Actions);
  if (StdoutFd >= 0) posix_spawn_file_actions_adddup2(&Actions, StdoutFd, 1);
  else posix_spawn_file_actions_addopen(&Actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&Actions, 2, StderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  std::vector<char*> Argv;
  for (const auto& A : Args) Argv.push_back(const_cast<char*>(A.c_str()));
  Argv.push_back(nullptr);
  pid_t Pid = -1;
  const int Rc = posix_spawn(&Pid, Argv[0], &Actions, nullptr, Argv.data(), environ);
  posix_spawn_file_actions_destroy(&Actions);
  return Rc == 0 ? Pid : -1;
}

// Waits for Pid at most Ms milliseconds; true when it has ended.
bool WaitBounded(pid_t Pid, int Ms, int* Status = nullptr) {
  // Polls every 10 ms with WNOHANG, so 60000 ms allows about 6001 checks; a child seen ended is
  // reaped by that same waitpid.
  for (int Waited = 0; Waited <= Ms; Waited += 10) {
    int S = 0;
    if (waitpid(Pid, &S, WNOHANG) == Pid) {
      if (Status) *Status = S;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

bool RunProgram(const std::vector<std::string>& Args) {
  const pid_t Pid = Spawn(Args, -1, "/dev/null");
  if (Pid < 0) return false;
  int Status = 0;
  // A child still running after a minute is killed and reaped, so no zombie remains, and that
  // counts as failure.
  if (!WaitBounded(Pid, 60000, &Status)) {
    kill(Pid, SIGKILL);
    waitpid(Pid, nullptr, 0);
    return false;
  }
  return WIFEXITED(Status) && WEXITSTATUS(Status) == 0;
}

std::string MakeTempDir(const std::string& Prefix) {
  const char* Tmp = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the six X characters in place,
  // hence Pattern.data().
  std::string Pattern = std::string(Tmp && *Tmp ? Tmp : "/tmp") + "/" + Prefix + "XXXXXX";
  if (!mkdtemp(Pattern.data())) throw std::runtime_error("mkdtemp failed");
  return Pattern;
}

void RemoveTree(const std::string& Path) {
  std::error_code Ec;
  // The error_code overload keeps a missing or unremovable folder from throwing.
  fs::remove_all(Path, Ec);
}

std::string TReceivedMail::Header(const std::string& Name) const {
  // Only the block before the first blank line is searched, or all of Data when there is none.
  const size_t End = Data.find("\r\n\r\n");
  const std::string Head = Data.substr(0, End);
  const std::string Key = Lower(Name) + ":";
  size_t Pos = 0;
  while (Pos < Head.size()) {
    size_t Eol = Head.find("\r\n", Pos);
    if (Eol == std::string::npos) Eol = Head.size();
    // Key includes the colon, so a "To" lookup does not match a "Tone:" line; names compare
    // case-insensitively.
    if (Lower(Head.substr(Pos, Key.size())) == Key) {
      std::string Value = Head.substr(Pos + Key.size(), Eol - Pos - Key.size());
      // Folded continuation lines.
      while (Eol + 2 < Head.size() && (Head[Eol + 2] == ' ' || Head[Eol + 2] == '\t')) {
        size_t Next = Head.find("\r\n", Eol + 2);
        if (Next == std::string::npos) Next = Head.size();
        Value += Head.substr(Eol + 2, Next - Eol - 2);
        Eol = Next;
      }
      const size_t First = Value.find_first_not_of(" \t");
      return First == std::string::npos ? std::string() : Value.substr(First);
    }
    // At the last line Eol equals Head.size(), so Pos passes the end and the loop stops.
    Pos = Eol + 2;
  }
  return std::string();
}

bool TReceivedMail::HasHeader(const std::string& Name) const {
  // The leading CRLF lets the first line match like the others, so only names at the start of a
  // line count.
  const std::string Head = "\r\n" + Lower(Data.substr(0, Data.find("\r\n\r\n")));
  return Head.find("\r\n" + Lower(Name) + ":") != std::string::npos;
}

std::string TReceivedMail::DecodedBody() const {
  const size_t End = Data.find("\r\n\r\n");
  if (End == std::string::npos) return std::string();
  // Everything after the blank line is decoded as Base64; without a blank line the result is
  // empty.
  return Base64ToText(Data.substr(End + 4));
}

TSmtpTestServer::TSmtpTestServer(const TSmtpServerOptions& Options) {
  FDir = MakeTempDir("pallaston-smtp-");
  // The script path is the source folder joined by string-literal concatenation; recordings go
  // into FDir.
  std::vector<std::string> Args = {"/usr/bin/python3", PALLASTON_SOURCE_DIR "/tests/support/smtp_server.py",
                                   "--out", FDir, "--tls", Options.Tls, "--mechs", Options.Mechanisms};
  // The key is passed only together with a certificate.
  if (!Options.CertFile.empty()) Args.insert(Args.end(), {"--cert", Options.CertFile, "--key", Options.KeyFile});
  for (const auto& U : Options.Users) Args.insert(Args.end(), {"--user", U});
  for (const auto& R : Options.RefusedRecipients) Args.insert(Args.end(), {"--refuse", R});
  if (Options.RefuseStartTls) Args.push_back("--fake-starttls");
  if (Options.HangAfterEhlo) Args.insert(Args.end(), {"--hang-after", "ehlo"});

  int Pipe[2];
  // Both ends are close-on-exec; only the child's stdout copy made by dup2 survives exec, so the
  // read end reaches end of file when the child closes it.
  if (pipe2(Pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  FPid = Spawn(Args, Pipe[1], FDir + "/stderr.log");
  // Closing the parent's write end is what lets read return 0 if the child ends before printing a
  // port.
  close(Pipe[1]);
  std::string Out;
  const auto Deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Reads until the first newline, end of file, a failed spawn or 20 seconds.
  while (Out.find('\n') == std::string::npos && FPid > 0 && std::chrono::steady_clock::now() < Deadline) {
    pollfd P{Pipe[0], POLLIN, 0};
    if (poll(&P, 1, 200) > 0) {
      char Buf[128];
      const ssize_t N = read(Pipe[0], Buf, sizeof Buf);
      if (N <= 0) break;
      Out.append(Buf, static_cast<size_t>(N));
    }
  }
  close(Pipe[0]);
  // Only output that begins with "PORT " counts; atoi stops at the newline, so "PORT 2525\n" gives
  // 2525.
  if (Out.rfind("PORT ", 0) == 0) FPort = std::atoi(Out.c_str() + 5);
  if (FPort <= 0) {
    // Stop removes the folder, so the log is read first.
    const std::string Err = ReadFile(FDir + "/stderr.log");
    Stop();
    throw std::runtime_error("the SMTP test server did not start: " + Err);
  }
}

TSmtpTestServer::~TSmtpTestServer() { Stop(); }

void TSmtpTestServer::Stop() {
  if (FPid > 0) {
    kill(FPid, SIGTERM);
    // SIGTERM first; SIGKILL after 5 seconds without exit, and the child is reaped either way.
    if (!WaitBounded(FPid, 5000)) {
      kill(FPid, SIGKILL);
      waitpid(FPid, nullptr, 0);
    }
    FPid = -1;
  }
  // Resetting FPid and FDir makes a repeated Stop do nothing.
  if (!FDir.empty()) RemoveTree(FDir);
  FDir.clear();
}

std::vector<TReceivedMail> TSmtpTestServer::Mails() const {
  std::vector<TReceivedMail> Out;
  // Messages are numbered from 1; the first missing .env ends the list, so any later files are not
  // read.
  for (int N = 1;; ++N) {
    const std::string Base = FDir + "/msg-" + std::to_string(N);
    if (!fs::exists(Base + ".env")) break;
    TReceivedMail M;
    std::istringstream Env(ReadFile(Base + ".env"));
    std::string Line;
    while (std::getline(Env, Line)) {
      // Each line is a key, a space and a value; unknown keys are ignored and tls is true only for
      // exactly "1".
      const size_t Sp = Line.find(' ');
      const std::string Key = Line.substr(0, Sp);
      const std::string Value = Sp == std::string::npos ? std::string() : Line.substr(Sp + 1);
      if (Key == "mailfrom") M.MailFrom = Value;
      else if (Key == "rcpt") M.Recipients.push_back(Value);
      else if (Key == "auth") M.Auth = Value;
      else if (Key == "authuser") M.AuthUser = Value;
      else if (Key == "tls") M.Tls = Value == "1";
    }
    M.Data = ReadFile(Base + ".eml");
    Out.push_back(M);
  }
  return Out;
}

std::vector<std::string> TSmtpTestServer::Commands() const {
  std::vector<std::string> Out;
  // Connections are read in number order like the messages, their lines joined into one list.
  for (int N = 1;; ++N) {
    const std::string Path = FDir + "/conn-" + std::to_string(N) + ".txt";
    if (!fs::exists(Path)) break;
    std::istringstream In(ReadFile(Path));
    std::string Line;
    while (std::getline(In, Line)) Out.push_back(Line);
  }
  return Out;
}

const TTestCertificates& TTestCertificates::Get() {
  static const TTestCertificates Certs = [] {
    // Dir is static so the captureless atexit lambda can name it; the whole set is made once, on
    // first use.
    static const std::string Dir = MakeTempDir("pallaston-certs-");
    std::atexit([] { RemoveTree(Dir); });
    TTestCertificates C;
    C.CAFile = Dir + "/ca.pem";
    C.ServerCert = Dir + "/server.pem";
    C.ServerKey = Dir + "/server.key";
    C.SelfSignedCert = Dir + "/self.pem";
    C.SelfSignedKey = Dir + "/self.key";
    C.OtherHostCert = Dir + "/other.pem";
    C.OtherHostKey = Dir + "/other.key";
    const std::string CAKey = Dir + "/ca.key";
    const std::string Ext = Dir + "/ext.cnf";
    const std::string OtherExt = Dir + "/other.cnf";
    std::ofstream(Ext) << "subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n";
    std::ofstream(OtherExt) << "subjectAltName=DNS:mail.example.invalid\nbasicConstraints=CA:FALSE\n";
    const std::string Ossl = "/usr/bin/openssl";
    // A test CA and a self-signed localhost certificate, each valid for two days; && skips every
    // later command after the first failure.
    bool Ok =
        RunProgram({Ossl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", CAKey, "-out", C.CAFile, "-days",
                    "2", "-subj", "/CN=Pallaston Test CA"}) &&
        RunProgram({Ossl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", C.SelfSignedKey, "-out",
                    C.SelfSignedCert, "-days", "2", "-subj", "/CN=localhost", "-addext",
                    "subjectAltName=DNS:localhost,IP:127.0.0.1"});
    for (const auto& [Cert, Key, Cnf, Cn] :
         {std::tuple{C.ServerCert, C.ServerKey, Ext, std::string("/CN=localhost")},
          std::tuple{C.OtherHostCert, C.OtherHostKey, OtherExt, std::string("/CN=mail.example.invalid")}}) {
      const std::string Csr = Cert + ".csr";
      Ok = Ok &&
           RunProgram({Ossl, "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", Key, "-out", Csr, "-subj", Cn}) &&
           RunProgram({Ossl, "x509", "-req", "-in", Csr, "-CA", C.CAFile, "-CAkey", CAKey, "-CAcreateserial", "-out",
                       Cert, "-days", "2", "-extfile", Cnf});
    }
    // Throwing here leaves Certs uninitialised, so the caller sees the failure.
    if (!Ok) throw std::runtime_error("making the test certificates failed");
    return C;
  }();
  return Certs;
}

int ClosedLoopbackPort() {
  // Bound but not listening: the kernel answers a connection attempt with a reset.
  static int Fd = -1;
  // Made and bound once to port 0, so the kernel chooses; the socket stays open, so the port stays
  // reserved and every call returns the same number.
  if (Fd < 0) {
    Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in A{};
    A.sin_family = AF_INET;
    A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(Fd, reinterpret_cast<sockaddr*>(&A), sizeof A);
  }
  sockaddr_in A{};
  socklen_t Len = sizeof A;
  getsockname(Fd, reinterpret_cast<sockaddr*>(&A), &Len);
  return ntohs(A.sin_port);
}
