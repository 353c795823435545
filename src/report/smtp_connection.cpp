/*
 * Holds one SMTP socket, optional TLS over it, and the buffer of received bytes. Connect opens a
 * non-blocking TCP connection, StartTls puts OpenSSL on top, and ReadLine, Fill and Write move the
 * data; whenever the socket is not ready they call Wait, which polls with the read timeout cut by
 * Limit to what is left of the overall deadline. FTimedOut records that a wait or the deadline ran
 * out, and Close undoes TLS, socket and buffer so a connection can be opened again.
 */
#include "report/smtp_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

namespace {

// A reply line longer than this is no SMTP; stop before it eats the memory.
constexpr size_t MaxLineLength = 64 * 1024;

std::string OpenSslErrors() {
  std::string Out;
  while (unsigned long E = ERR_get_error()) {
    char Buf[256];
    ERR_error_string_n(E, Buf, sizeof Buf);
    if (!Out.empty()) Out += "; ";
    Out += Buf;
  }
  return Out;
}

// An IP address gets no SNI name and is checked against the certificate's IP entries rather than
// its DNS names.
bool IsIpLiteral(const std::string& Host) {
  unsigned char Buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, Host.c_str(), Buf) == 1 || inet_pton(AF_INET6, Host.c_str(), Buf) == 1;
}

// OpenSSL writes to the socket with write(), which raises SIGPIPE when the server has gone. The signal
// is held back for this thread while TLS writes and swallowed if it came.
class TSigPipeGuard {
 public:
  // Whether SIGPIPE was already pending is noted before blocking it, so the destructor discards
  // only a SIGPIPE raised while the guard stood.
  TSigPipeGuard() {
    sigemptyset(&FSet);
    sigaddset(&FSet, SIGPIPE);
    sigset_t Pending;
    sigpending(&Pending);
    FWasPending = sigismember(&Pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &FSet, &FOld);
  }
  ~TSigPipeGuard() {
    if (!FWasPending) {
      const timespec Zero{0, 0};
      while (sigtimedwait(&FSet, nullptr, &Zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &FOld, nullptr);
  }

 private:
  sigset_t FSet;
  sigset_t FOld;
  bool FWasPending = false;
};

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

TSmtpConnection::TSmtpConnection() = default;

void TSmtpConnection::SetDeadlineMs(int Value) {
  FDeadlineMs = Value;
  FDeadline = Value > 0 ? NowMs() + Value : 0;
}

// Returns the smaller of TimeoutMs and the time left, or throws once the deadline has passed.
// Example: a 120000 ms read with 30000 ms left waits at most 30000 ms.
int TSmtpConnection::Limit(int TimeoutMs, const char* What) {
  if (FDeadline == 0) return TimeoutMs;
  const long long Left = FDeadline - NowMs();
  if (Left <= 0) {
    FTimedOut = true;
    throw ESmtpError(std::string("The mail attempt was given up after its limit of ") + std::to_string(FDeadlineMs / 1000) +
                     " s (" + What + ")");
  }
  return static_cast<int>(std::min<long long>(TimeoutMs, Left));
}

TSmtpConnection::~TSmtpConnection() { Close(); }

void TSmtpConnection::Connect(const std::string& Host, uint16_t Port, int TimeoutMs) {
  Close();
  addrinfo Hints{};
  Hints.ai_family = AF_UNSPEC;
  Hints.ai_socktype = SOCK_STREAM;
  addrinfo* List = nullptr;
  const std::string Service = std::to_string(Port);
  const int Rc = getaddrinfo(Host.c_str(), Service.c_str(), &Hints, &List);
  if (Rc != 0) throw ESmtpError("Host not found: " + Host + " (" + gai_strerror(Rc) + ")");
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> Guard(List, &freeaddrinfo);

  FTimedOut = false;
  // One TimeoutMs budget is shared by all the addresses getaddrinfo returns rather than given to
  // each.
  const long long Deadline = NowMs() + Limit(TimeoutMs, "connecting");
  std::string LastError = "no address";
  for (addrinfo* A = List; A; A = A->ai_next) {
    const int Fd = socket(A->ai_family, A->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, A->ai_protocol);
    if (Fd < 0) {
      LastError = std::strerror(errno);
      continue;
    }
    FSocket = Fd;
    if (connect(Fd, A->ai_addr, A->ai_addrlen) == 0) return;
    if (errno != EINPROGRESS) {
      LastError = std::strerror(errno);
      Close();
      continue;
    }
    // A non-blocking connect normally returns EINPROGRESS; the socket turning writable means the
    // attempt has ended, and SO_ERROR then tells how.
    pollfd P{Fd, POLLOUT, 0};
    int Ready = 0;
    // A signal that happens to arrive while we wait is no reason to give up the server.
    for (;;) {
      const long long Left = Deadline - NowMs();
      Ready = Left > 0 ? poll(&P, 1, static_cast<int>(Left)) : 0;
      if (Ready >= 0 || errno != EINTR) break;
    }
    if (Ready <= 0) {
      LastError = Ready == 0 ? "connect timed out" : std::strerror(errno);
      Close();
      // A timeout has used up the shared budget, so no further address is tried; a poll error only
      // moves on to the next address.
      if (Ready == 0) {
        FTimedOut = true;
        break;
      }
      continue;
    }
    int Err = 0;
    socklen_t Len = sizeof Err;
    getsockopt(Fd, SOL_SOCKET, SO_ERROR, &Err, &Len);
    if (Err == 0) return;
    LastError = std::strerror(Err);
    Close();
  }
  throw ESmtpError("Could not connect to " + Host + ":" + Service + ": " + LastError);
}

void TSmtpConnection::StartTls(const std::string& Host, const TTlsSettings& Settings) {
  ERR_clear_error();
  FCtx.reset(SSL_CTX_new(TLS_client_method()));
  if (!FCtx) throw ESmtpError("TLS setup failed: " + OpenSslErrors());
  SSL_CTX_set_min_proto_version(FCtx.get(), TLS1_2_VERSION);
  // With verification, the default trust store is loaded, CAFile is added when given, and the peer
  // name is checked against Host; without it, any certificate is accepted.
  if (Settings.VerifyCertificate) {
    SSL_CTX_set_verify(FCtx.get(), SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_default_verify_paths(FCtx.get());
    if (!Settings.CAFile.empty() &&
        SSL_CTX_load_verify_locations(FCtx.get(), Settings.CAFile.c_str(), nullptr) != 1)
      throw ESmtpError("Cannot read the trusted certificates in " + Settings.CAFile + ": " + OpenSslErrors());
  } else {
    SSL_CTX_set_verify(FCtx.get(), SSL_VERIFY_NONE, nullptr);
  }
  FSsl.reset(SSL_new(FCtx.get()));
  if (!FSsl) throw ESmtpError("TLS setup failed: " + OpenSslErrors());
  const bool IpHost = IsIpLiteral(Host);
  if (!IpHost) SSL_set_tlsext_host_name(FSsl.get(), Host.c_str());
  if (Settings.VerifyCertificate) {
    X509_VERIFY_PARAM* Param = SSL_get0_param(FSsl.get());
    const int Ok = IpHost ? X509_VERIFY_PARAM_set1_ip_asc(Param, Host.c_str())
                          : X509_VERIFY_PARAM_set1_host(Param, Host.c_str(), Host.size());
    if (Ok != 1) throw ESmtpError("TLS setup failed: cannot check the server name " + Host);
  }
  SSL_set_fd(FSsl.get(), FSocket);
  // Plain text that came before the handshake must not pass for protected data.
  FIn.clear();
  TSigPipeGuard NoSigPipe;
  for (;;) {
    const int Rc = SSL_connect(FSsl.get());
    if (Rc == 1) return;
    const int Err = SSL_get_error(FSsl.get(), Rc);
    if (Err == SSL_ERROR_WANT_READ || Err == SSL_ERROR_WANT_WRITE) {
      Wait(Err == SSL_ERROR_WANT_WRITE, FReadTimeoutMs, "TLS handshake");
      continue;
    }
    const long Verify = SSL_get_verify_result(FSsl.get());
    std::string Reason;
    // A failed certificate check is reported as such; otherwise the OpenSSL error queue, or a
    // generic reason when it is empty.
    if (Settings.VerifyCertificate && Verify != X509_V_OK)
      Reason = std::string("server certificate not trusted: ") + X509_verify_cert_error_string(Verify);
    else {
      Reason = OpenSslErrors();
      if (Reason.empty()) Reason = Err == SSL_ERROR_SYSCALL ? "connection closed by the server" : "protocol error";
    }
    // Nothing more goes over a connection whose encryption failed, not even a QUIT in clear.
    FSsl.reset();
    // FSsl is reset first, so Close sends no TLS close alert before the socket is closed.
    Close();
    throw ESmtpError("TLS handshake with " + Host + " failed: " + Reason);
  }
}

void TSmtpConnection::Wait(bool ForWrite, int TimeoutMs, const char* What) {
  pollfd P{FSocket, static_cast<short>(ForWrite ? POLLOUT : POLLIN), 0};
  // The single wait is cut to what is left of the deadline, and after a signal interrupts poll, it
  // resumes with only the remaining time.
  const long long End = NowMs() + Limit(TimeoutMs, What);
  for (;;) {
    const long long Left = End - NowMs();
    const int Rc = Left > 0 ? poll(&P, 1, static_cast<int>(Left)) : 0;
    if (Rc > 0) return;
    if (Rc < 0 && errno == EINTR) continue;
    if (Rc == 0) {
      FTimedOut = true;
      // The overall end has come, or a single wait ran out.
      Limit(TimeoutMs, What);
      throw ESmtpError(std::string("Read timed out: no answer from the server within ") +
                       std::to_string(TimeoutMs / 1000) + " s (" + What + ")");
    }
    throw ESmtpError(std::string("Connection error: ") + std::strerror(errno));
  }
}

void TSmtpConnection::Fill() {
  if (FSocket < 0) throw ESmtpError("Not connected");
  char Buf[4096];
  for (;;) {
    if (FSsl) {
      TSigPipeGuard NoSigPipe;
      ERR_clear_error();
      const int Rc = SSL_read(FSsl.get(), Buf, sizeof Buf);
      if (Rc > 0) {
        FIn.append(Buf, static_cast<size_t>(Rc));
        return;
      }
      const int Err = SSL_get_error(FSsl.get(), Rc);
      if (Err == SSL_ERROR_WANT_READ || Err == SSL_ERROR_WANT_WRITE) {
        Wait(Err == SSL_ERROR_WANT_WRITE, FReadTimeoutMs, "reading");
        continue;
      }
      if (Err == SSL_ERROR_ZERO_RETURN || Err == SSL_ERROR_SYSCALL)
        throw ESmtpError("Connection closed by the server");
      throw ESmtpError("TLS error while reading: " + OpenSslErrors());
    }
    const ssize_t Rc = recv(FSocket, Buf, sizeof Buf, 0);
    if (Rc > 0) {
      FIn.append(Buf, static_cast<size_t>(Rc));
      return;
    }
    if (Rc == 0) throw ESmtpError("Connection closed by the server");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      Wait(false, FReadTimeoutMs, "reading");
      continue;
    }
    throw ESmtpError(std::string("Connection error: ") + std::strerror(errno));
  }
}

std::string TSmtpConnection::ReadLine() {
  for (;;) {
    // A line ends at LF and one CR before it is dropped, so both CR LF and bare LF lines are
    // accepted. The length check runs only while no LF is buffered, so FIn grows to at most
    // MaxLineLength plus one 4096-byte chunk.
    const size_t Lf = FIn.find('\n');
    if (Lf != std::string::npos) {
      std::string Line = FIn.substr(0, Lf);
      FIn.erase(0, Lf + 1);
      if (!Line.empty() && Line.back() == '\r') Line.pop_back();
      return Line;
    }
    if (FIn.size() > MaxLineLength) throw ESmtpError("The server sent a line that is too long");
    Fill();
  }
}

void TSmtpConnection::Write(const std::string& Data) {
  if (FSocket < 0) throw ESmtpError("Not connected");
  TSigPipeGuard NoSigPipe;
  size_t Done = 0;
  while (Done < Data.size()) {
    // Chunks of at most 1 MiB keep the length within the int that SSL_write takes; partial writes
    // advance Done and the loop goes on.
    const size_t Chunk = std::min<size_t>(Data.size() - Done, 1 << 20);
    if (FSsl) {
      ERR_clear_error();
      const int Rc = SSL_write(FSsl.get(), Data.data() + Done, static_cast<int>(Chunk));
      if (Rc > 0) {
        Done += static_cast<size_t>(Rc);
        continue;
      }
      const int Err = SSL_get_error(FSsl.get(), Rc);
      if (Err == SSL_ERROR_WANT_READ || Err == SSL_ERROR_WANT_WRITE) {
        Wait(Err == SSL_ERROR_WANT_WRITE, FReadTimeoutMs, "writing");
        continue;
      }
      throw ESmtpError("Connection lost while sending: " + OpenSslErrors());
    }
    // MSG_NOSIGNAL keeps a plain send from raising SIGPIPE; the guard covers SSL_write, which
    // cannot pass that flag.
    const ssize_t Rc = send(FSocket, Data.data() + Done, Chunk, MSG_NOSIGNAL);
    if (Rc > 0) {
      Done += static_cast<size_t>(Rc);
      continue;
    }
    if (Rc < 0 && errno == EINTR) continue;
    if (Rc < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      Wait(true, FReadTimeoutMs, "writing");
      continue;
    }
    throw ESmtpError(std::string("Connection lost while sending: ") + std::strerror(errno));
  }
}

// Leaves the object unconnected and empty from any state, so Connect can call it first and the
// destructor can call it again.
void TSmtpConnection::Close() {
  if (FSsl) {
    // One attempt at a clean close; the socket is non-blocking, so this cannot hang.
    TSigPipeGuard NoSigPipe;
    SSL_shutdown(FSsl.get());
    FSsl.reset();
  }
  FCtx.reset();
  if (FSocket >= 0) {
    ::close(FSocket);
    FSocket = -1;
  }
  FIn.clear();
}
