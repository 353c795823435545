/*
 * Sends one mail over SMTP. SendEmail copies TSSLEmail's fields into a TMailMessage and picks the
 * TLS mode from the port or the port it stands for. It then drives a TSmtpClient through connect,
 * encryption check, login and send, closing the connection on success and failure alike. SendMail
 * fills a TSSLEmail with an HTML body and turns any exception into returned text.
 */
#include "report/u_mail.h"

#include "report/mail_encoding.h"
#include "report/mail_message.h"

namespace {

// Puts ";" after every entry, the last included: {"a@x", "b@y"} gives "a@x;b@y;", and an empty
// list gives the empty text.
std::string Joined(const std::vector<std::string>& List) {
  std::string Out;
  for (const auto& Entry : List) Out += Entry + ";";
  return Out;
}


}  // namespace

// The checks run in this order, so SSLConnection false wins over every port: 465 without it gives
// None.
TSmtpTlsMode TlsModeForPort(int Port, bool SSLConnection, bool HasCredentials) {
  if (!SSLConnection) return TSmtpTlsMode::None;
  if (Port == 25) return HasCredentials ? TSmtpTlsMode::StartTls : TSmtpTlsMode::None;
  if (Port == 587) return TSmtpTlsMode::StartTls;
  return TSmtpTlsMode::Implicit;
}

TSSLEmail::TSSLEmail() = default;

TSSLEmail::TSSLEmail(const std::string& ASMTPServer, int ASMTPPort, const std::string& AUserName,
                     const std::string& APassword)
    : FedSMTPPort(ASMTPPort),
      FedSMTPServer(ASMTPServer),
      FedPassword(APassword),
      FedUserName(AUserName),
      FedContentType("text/plain") {}

void TSSLEmail::SendEmail() {
  TMailMessage Message;
  Message.SenderName = FedSenderName;
  Message.SenderEmail = FedSenderEmail;
  Message.To = FedToEmail;
  Message.CC = FedCCEmail;
  Message.BCC = FedBCCEmail;
  Message.Subject = FedSubject;
  Message.ContentType = FedContentType;
  Message.Body = FedBody;
  Message.InlineImages = FInlineImages;
  Message.Priority = FedPriority;

  // Checked before the cast to 16 bits in SetPort, where 65536 would become 0 and 70000 would
  // become 4464.
  if (FedSMTPPort < 1 || FedSMTPPort > 65535)
    throw ESmtpError("Invalid SMTP port " + std::to_string(FedSMTPPort));
  const bool HasCredentials = !FedUserName.empty() || !FedPassword.empty();
  const auto Role = FOptions.PortRoles.find(FedSMTPPort);
  // PortRoles only changes the TLS mode: with {40123, 587} the mode is chosen as for 587
  // (StartTls), while the client still connects to 40123.
  const int RolePort = Role == FOptions.PortRoles.end() ? FedSMTPPort : Role->second;

  TSmtpClient Client;
  Client.SetHost(FedSMTPServer);
  Client.SetPort(static_cast<uint16_t>(FedSMTPPort));
  Client.SetTlsMode(TlsModeForPort(RolePort, FedSSLConnection, HasCredentials));
  Client.SetTls(TTlsSettings{FOptions.VerifyCertificate, FOptions.CAFile});
  Client.SetConnectTimeoutMs(FOptions.ConnectTimeoutMs);
  Client.SetReadTimeoutMs(FOptions.ReadTimeoutMs);
  Client.SetDeadlineMs(FOptions.DeadlineMs);
  Client.SetUserName(FedUserName);
  Client.SetPassword(FedPassword);
  try {
    // The encryption check sits between Connect and Authenticate, so when it throws, the server
    // has received neither AUTH nor the message.
    Client.Connect();
    // Neither the login (a CRAM answer can be guessed at offline) nor the report goes in clear.
    if (HasCredentials && FOptions.RequireTls && !Client.Encrypted())
      throw ESmtpError("The server " + FedSMTPServer +
                       " offers no encryption (no STARTTLS); with a user name or password set the mail is only sent "
                       "encrypted, so nothing was sent (SMTPRequireTLS=0 allows an unencrypted server)");
    Client.Authenticate();
    Client.Send(SingleLine(FedSenderEmail), Message.Recipients(), Message.Compose());
  } catch (...) {
    Client.Disconnect();
    throw;
  }
  Client.Disconnect();
}

std::string SendMail(const std::string& Subject, const std::vector<std::string>& Body,
                     const std::vector<std::string>& To, const std::vector<std::string>& CC,
                     const std::vector<std::string>& BCC, const std::string& SenderName,
                     const std::string& SenderEmail, const std::string& Server, int Port, const std::string& UserName,
                     const std::string& Password, int Priority, const TMailConnectionOptions& Options,
                     const std::vector<TMailInlineImage>& InlineImages) {
  // Every failure, from the port check to the send, arrives here as an exception: port 0, for
  // example, returns "Invalid SMTP port 0".
  try {
    TSSLEmail Mail(Server, Port, UserName, Password);
    Mail.SetOptions(Options);
    Mail.SetedSenderEmail(SenderEmail);
    Mail.SetedSenderName(SenderName);
    Mail.SetedSubject(Subject);
    Mail.SetedContentType("text/html");
    Mail.SetedBody(Body);
    Mail.SetInlineImages(InlineImages);
    Mail.SetedPriority(Priority);
    Mail.SetedToEmail(Joined(To));
    Mail.SetedCCEmail(Joined(CC));
    Mail.SetedBCCEmail(Joined(BCC));
    Mail.SendEmail();
    return std::string();
  } catch (const std::exception& E) {
    const std::string Text = E.what();
    // An empty exception message still yields a non-empty text, so the empty text keeps meaning
    // success.
    return Text.empty() ? std::string("Unknown error while sending the mail") : Text;
  } catch (...) {
    return "Unknown error while sending the mail";
  }
}
