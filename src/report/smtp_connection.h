#pragma once
// One TCP connection to a mail server, plain or TLS, read and written line by line with time limits.

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

// Every failure of the mail sender; its message is the text that reaches the user.
class ESmtpError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct TTlsSettings {
  // Check the server's certificate chain against the trust store and its name against the host.
  bool VerifyCertificate = true;
  // Extra trusted certificates (PEM), for a server with its own or a self-signed certificate.
  std::string CAFile;
};

class TSmtpConnection {
 public:
  TSmtpConnection();
  ~TSmtpConnection();
  TSmtpConnection(const TSmtpConnection&) = delete;
  TSmtpConnection& operator=(const TSmtpConnection&) = delete;

  // Tries every address of Host in turn until one accepts, within TimeoutMs in all.
  void Connect(const std::string& Host, uint16_t Port, int TimeoutMs);
  // TLS 1.2 or newer over the open connection; Host is the name the certificate must carry.
  void StartTls(const std::string& Host, const TTlsSettings& Settings);
  bool Encrypted() const { return FSsl != nullptr; }
  bool Connected() const { return FSocket >= 0; }

  // The longest wait for a single read or write.
  int ReadTimeoutMs() const { return FReadTimeoutMs; }
  void SetReadTimeoutMs(int Value) { FReadTimeoutMs = Value; }
  // The end of the whole attempt, in milliseconds from now: no connect, read or write waits past it,
  // whatever the single limits say. 0 or less: no overall end.
  void SetDeadlineMs(int Value);
  // A wait ran out of time (a single limit or the overall end): the server is not to be waited for again.
  bool TimedOut() const { return FTimedOut; }

  void Write(const std::string& Data);
  // One line without its CR LF.
  std::string ReadLine();
  // Closes at once; safe to call more than once.
  void Close();

 private:
  struct TSslCtxFree {
    void operator()(SSL_CTX* P) const { SSL_CTX_free(P); }
  };
  struct TSslFree {
    void operator()(SSL* P) const { SSL_free(P); }
  };

  // Waits until the socket is readable (or writable); throws on time-out. A signal does not start the
  // wait anew: it goes on with the time that is left.
  void Wait(bool ForWrite, int TimeoutMs, const char* What);
  // TimeoutMs cut to what is left of the attempt; throws when nothing is left.
  int Limit(int TimeoutMs, const char* What);
  // Reads what is there into FIn; throws when the peer has closed.
  void Fill();

  int FSocket = -1;
  int FReadTimeoutMs = 120000;
  long long FDeadline = 0;  // steady clock, milliseconds; 0 for none
  int FDeadlineMs = 0;
  bool FTimedOut = false;
  std::unique_ptr<SSL_CTX, TSslCtxFree> FCtx;
  std::unique_ptr<SSL, TSslFree> FSsl;
  std::string FIn;
};
