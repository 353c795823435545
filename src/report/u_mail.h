#pragma once
// The mail sender: TSSLEmail sends one HTML or text mail over SMTP with TLS chosen by port and SASL
// login; SendMail fills one from plain values and returns the error text instead of raising.

#include <map>
#include <string>
#include <vector>

#include "report/mail_message.h"
#include "report/smtp_client.h"

// The limit of one mail attempt: five minutes.
constexpr int DefaultMailDeadlineMs = 5 * 60 * 1000;

// What the settings file adds to a mail's values, and the limits of the connection.
struct TMailConnectionOptions {
  // Check the server certificate against the system's trust store and the server name. Switching it
  // off accepts any server, for a self-signed one when no CA file is at hand.
  bool VerifyCertificate = true;
  // Further trusted certificates (PEM), for example a server's self-signed certificate.
  std::string CAFile;
  int ConnectTimeoutMs = 60000;
  // Longest wait for any answer of the server, so that a server that stops answering cannot hang a run.
  int ReadTimeoutMs = 120000;
  // The whole attempt ends after this, however slowly the server keeps answering (one byte a minute
  // resets no limit): connect, TLS, login and message together.
  int DeadlineMs = DefaultMailDeadlineMs;
  // With a user name or password set, the mail goes only over an encrypted connection (implicit TLS or
  // STARTTLS); a server that offers neither gets no AUTH and no message. False opts out, for an old
  // internal server ("SMTPRequireTLS=0").
  bool RequireTls = true;
  // Ports that stand for another when the TLS mode is chosen: {40123, 587} treats 40123 like 587.
  std::map<int, int> PortRoles;
};

// Port 25: plain SMTP, but STARTTLS when offered and a password is to be sent. Port 587: STARTTLS when
// offered. Every other port: implicit TLS. SSLConnection false: no TLS at all.
TSmtpTlsMode TlsModeForPort(int Port, bool SSLConnection, bool HasCredentials);

class TSSLEmail {
 public:
  TSSLEmail();
  TSSLEmail(const std::string& ASMTPServer, int ASMTPPort, const std::string& AUserName,
            const std::string& APassword);
  TSSLEmail(const TSSLEmail&) = delete;
  TSSLEmail& operator=(const TSSLEmail&) = delete;

  const std::string& edBCCEmail() const { return FedBCCEmail; }
  void SetedBCCEmail(const std::string& Value) { FedBCCEmail = Value; }
  const std::vector<std::string>& edBody() const { return FedBody; }
  void SetedBody(const std::vector<std::string>& Value) { FedBody = Value; }
  const std::string& edCCEmail() const { return FedCCEmail; }
  void SetedCCEmail(const std::string& Value) { FedCCEmail = Value; }
  const std::string& edPassword() const { return FedPassword; }
  void SetedPassword(const std::string& Value) { FedPassword = Value; }
  // 0 highest, 1 high, 2 normal, 3 low, 4 lowest.
  int edPriority() const { return FedPriority; }
  void SetedPriority(int Value) { FedPriority = Value; }
  const std::string& edSenderEmail() const { return FedSenderEmail; }
  void SetedSenderEmail(const std::string& Value) { FedSenderEmail = Value; }
  const std::string& edSenderName() const { return FedSenderName; }
  void SetedSenderName(const std::string& Value) { FedSenderName = Value; }
  const std::string& edSMTPServer() const { return FedSMTPServer; }
  void SetedSMTPServer(const std::string& Value) { FedSMTPServer = Value; }
  int edSMTPPort() const { return FedSMTPPort; }
  void SetedSMTPPort(int Value) { FedSMTPPort = Value; }
  bool edSSLConnection() const { return FedSSLConnection; }
  void SetedSSLConnection(bool Value) { FedSSLConnection = Value; }
  // Addresses separated by ";" or ",".
  const std::string& edToEmail() const { return FedToEmail; }
  void SetedToEmail(const std::string& Value) { FedToEmail = Value; }
  const std::string& edUserName() const { return FedUserName; }
  void SetedUserName(const std::string& Value) { FedUserName = Value; }
  const std::string& edSubject() const { return FedSubject; }
  void SetedSubject(const std::string& Value) { FedSubject = Value; }
  const std::string& edContentType() const { return FedContentType; }
  void SetedContentType(const std::string& Value) { FedContentType = Value; }
  const TMailConnectionOptions& Options() const { return FOptions; }
  void SetOptions(const TMailConnectionOptions& Value) { FOptions = Value; }
  // Pictures the HTML body shows by "cid:".
  const std::vector<TMailInlineImage>& InlineImages() const { return FInlineImages; }
  void SetInlineImages(const std::vector<TMailInlineImage>& Value) { FInlineImages = Value; }

  // Builds the message, connects, logs in, sends and disconnects. Raises ESmtpError on every failure,
  // after the connection has been closed.
  void SendEmail();

 private:
  std::vector<std::string> FedBody;
  int FedSMTPPort = 0;
  std::string FedToEmail;
  std::string FedSubject;
  std::string FedSMTPServer;
  std::string FedCCEmail;
  std::string FedPassword;
  std::string FedBCCEmail;
  std::string FedSenderName;
  std::string FedUserName;
  int FedPriority = 2;
  std::string FedSenderEmail;
  bool FedSSLConnection = true;
  std::string FedContentType;
  TMailConnectionOptions FOptions;
  std::vector<TMailInlineImage> FInlineImages;
};

// Sends an HTML mail; returns the empty text on success, otherwise the error's text. Never raises.
std::string SendMail(const std::string& Subject, const std::vector<std::string>& Body,
                     const std::vector<std::string>& To, const std::vector<std::string>& CC,
                     const std::vector<std::string>& BCC, const std::string& SenderName,
                     const std::string& SenderEmail, const std::string& Server, int Port, const std::string& UserName,
                     const std::string& Password, int Priority, const TMailConnectionOptions& Options = {},
                     const std::vector<TMailInlineImage>& InlineImages = {});
