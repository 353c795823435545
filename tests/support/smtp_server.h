#pragma once
// A real SMTP server on 127.0.0.1 for the mail tests: Debian's aiosmtpd, driven by smtp_server.py, on a
// free port, with plain, STARTTLS or implicit TLS, chosen SASL mechanisms and accounts. It records what
// it received; the recordings are read back here. Test certificates are made with the openssl tool.

#include <sys/types.h>

#include <string>
#include <vector>

struct TSmtpServerOptions {
  std::string Tls = "none";                 // "none", "starttls" or "implicit"
  std::string CertFile;                     // PEM certificate and key for the TLS modes
  std::string KeyFile;
  std::string Mechanisms;                   // announced SASL mechanisms, comma separated; empty: no AUTH
  std::vector<std::string> Users;           // "user:password"
  std::vector<std::string> RefusedRecipients;
  bool RefuseStartTls = false;              // announces STARTTLS but refuses the command
  bool HangAfterEhlo = false;               // stops answering after EHLO
};

struct TReceivedMail {
  std::string MailFrom;
  std::vector<std::string> Recipients;      // envelope recipients
  std::string Auth;                         // mechanism that logged in, or "none"
  std::string AuthUser;
  bool Tls = false;
  std::string Data;                         // the message as received (dot-unstuffed)
  // The header value of Name (first occurrence, unfolded), empty when missing.
  std::string Header(const std::string& Name) const;
  bool HasHeader(const std::string& Name) const;
  // The body decoded from its transfer encoding.
  std::string DecodedBody() const;
};

class TSmtpTestServer {
 public:
  explicit TSmtpTestServer(const TSmtpServerOptions& Options);
  ~TSmtpTestServer();
  TSmtpTestServer(const TSmtpTestServer&) = delete;
  TSmtpTestServer& operator=(const TSmtpTestServer&) = delete;

  int Port() const { return FPort; }
  const std::string& OutDir() const { return FDir; }
  std::vector<TReceivedMail> Mails() const;
  // Commands of all connections in order: "EHLO", "STARTTLS", "AUTH PLAIN", "MAIL a@b", "RCPT c@d", "DATA".
  std::vector<std::string> Commands() const;

 private:
  void Stop();

  std::string FDir;
  pid_t FPid = -1;
  int FPort = 0;
};

// Certificates made once per test program in a temporary folder (removed at exit).
struct TTestCertificates {
  std::string CAFile;          // the test CA
  std::string ServerCert;      // signed by the test CA, SAN localhost and 127.0.0.1
  std::string ServerKey;
  std::string SelfSignedCert;  // self-signed, SAN localhost and 127.0.0.1
  std::string SelfSignedKey;
  std::string OtherHostCert;   // signed by the test CA for another name only
  std::string OtherHostKey;
  static const TTestCertificates& Get();
};

// A loopback port on which nothing listens (connection refused).
int ClosedLoopbackPort();

// Runs a program (argument vector, no shell); true when it exits with status 0.
bool RunProgram(const std::vector<std::string>& Args);
// A fresh temporary folder, and its removal with everything in it.
std::string MakeTempDir(const std::string& Prefix);
void RemoveTree(const std::string& Path);
