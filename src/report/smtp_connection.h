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

  // Waits until the socket is readable (or writable); throws on time-out.
  void Wait(bool ForWrite, int TimeoutMs, const char* What);
  // Reads what is there into FIn; throws when the peer has closed.
  void Fill();

  int FSocket = -1;
  int FReadTimeoutMs = 120000;
  std::unique_ptr<SSL_CTX, TSslCtxFree> FCtx;
  std::unique_ptr<SSL, TSslFree> FSsl;
  std::string FIn;
};
