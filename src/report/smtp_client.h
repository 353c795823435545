#pragma once
// The SMTP conversation: greeting, EHLO, STARTTLS, SASL login, envelope and message.

#include <cstdint>
#include <string>
#include <vector>

#include "report/smtp_connection.h"

enum class TSmtpTlsMode {
  None,      // plain SMTP
  StartTls,  // STARTTLS after EHLO when the server offers it, plain otherwise
  Implicit,  // TLS from the first byte
};

struct TSmtpReply {
  int Code = 0;
  std::vector<std::string> Lines;  // the texts after the code
  // Code and texts on one line, as an error text shows them.
  std::string Text() const;
};

class TSmtpClient {
 public:
  TSmtpClient() = default;

  const std::string& Host() const { return FHost; }
  void SetHost(const std::string& Value) { FHost = Value; }
  uint16_t Port() const { return FPort; }
  void SetPort(uint16_t Value) { FPort = Value; }
  TSmtpTlsMode TlsMode() const { return FTlsMode; }
  void SetTlsMode(TSmtpTlsMode Value) { FTlsMode = Value; }
  const TTlsSettings& Tls() const { return FTls; }
  void SetTls(const TTlsSettings& Value) { FTls = Value; }
  int ConnectTimeoutMs() const { return FConnectTimeoutMs; }
  void SetConnectTimeoutMs(int Value) { FConnectTimeoutMs = Value; }
  int ReadTimeoutMs() const { return FReadTimeoutMs; }
  void SetReadTimeoutMs(int Value) { FReadTimeoutMs = Value; }
  // The limit of the whole attempt from Connect() on (connect, TLS, every read and write); 0 for none.
  int DeadlineMs() const { return FDeadlineMs; }
  void SetDeadlineMs(int Value) { FDeadlineMs = Value; }
  const std::string& UserName() const { return FUserName; }
  void SetUserName(const std::string& Value) { FUserName = Value; }
  void SetPassword(const std::string& Value) { FPassword = Value; }

  // TCP connection, TLS as the mode asks, greeting and EHLO.
  void Connect();
  // SASL login; does nothing when user name and password are both empty.
  void Authenticate();
  // MAIL FROM, RCPT TO for each recipient, DATA with Message (lines ended by CR LF).
  void Send(const std::string& From, const std::vector<std::string>& Recipients, const std::string& Message);
  // QUIT when the connection still stands and has not run out of time, then close; never throws.
  void Disconnect();

  bool Encrypted() const { return FConnection.Encrypted(); }
  // The mechanism that logged in, empty when none did.
  const std::string& Mechanism() const { return FMechanism; }
  // The mechanisms the server announced, upper case.
  const std::vector<std::string>& ServerMechanisms() const { return FServerMechanisms; }

 private:
  TSmtpReply ReadReply();
  TSmtpReply Command(const std::string& Line);
  void Ehlo();
  // One SASL mechanism; true when the server accepted the login, false when it refused it.
  bool TryMechanism(const std::string& Mechanism, TSmtpReply& Refusal);
  // Answers a challenge; returns the server's next reply.
  TSmtpReply Respond(const std::string& Plain);
  // Raises an error whose text can never carry the password or an encoded form of it.
  [[noreturn]] void Fail(const std::string& Text) const;
  std::string Redact(std::string Text) const;

  TSmtpConnection FConnection;
  std::string FHost;
  uint16_t FPort = 25;
  TSmtpTlsMode FTlsMode = TSmtpTlsMode::None;
  TTlsSettings FTls;
  int FConnectTimeoutMs = 60000;
  int FReadTimeoutMs = 120000;
  int FDeadlineMs = 0;
  std::string FUserName;
  std::string FPassword;
  std::vector<std::string> FCapabilities;
  std::vector<std::string> FServerMechanisms;
  std::string FMechanism;
};

// Doubles the dot at the start of every line, so no line of the message can end the DATA phase.
std::string DotStuff(const std::string& Message);
// The answer to a CRAM challenge: user, blank, the hex HMAC of the challenge keyed with the password.
std::string CramResponse(const std::string& Digest, const std::string& User, const std::string& Password,
                         const std::string& Challenge);
