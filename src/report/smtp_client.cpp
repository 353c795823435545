/*
 * Runs one SMTP session over a TSmtpConnection: Connect reads the greeting and sends EHLO (again
 * after STARTTLS), Authenticate tries the server's SASL mechanisms in a fixed order, Send passes
 * the envelope and the dot-stuffed message, and Disconnect sends QUIT and closes. Every command
 * goes through Command, which writes one line and returns the reply that ReadReply assembles;
 * every error goes through Fail, which masks the password before throwing ESmtpError. Ehlo fills
 * FCapabilities and FServerMechanisms, which Connect and Authenticate read, so it has to run first
 * on each connection.
 */
#include "report/smtp_client.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "report/mail_encoding.h"

namespace {

std::string Upper(std::string S) {
  for (char& C : S) C = static_cast<char>(std::toupper(static_cast<unsigned char>(C)));
  return S;
}

std::vector<std::string> Words(const std::string& Text) {
  std::vector<std::string> Out;
  size_t i = 0;
  while (i < Text.size()) {
    while (i < Text.size() && (Text[i] == ' ' || Text[i] == '\t')) ++i;
    size_t j = i;
    while (j < Text.size() && Text[j] != ' ' && Text[j] != '\t') ++j;
    if (j > i) Out.push_back(Text.substr(i, j - i));
    i = j;
  }
  return Out;
}

// The buffer is zeroed and gethostname gets one byte less than its size, so the name always ends
// in a NUL. A name with any character other than a letter, digit, "-" or "." falls back to
// "localhost" instead of going into the EHLO line.
std::string LocalName() {
  char Buf[256] = {};
  if (gethostname(Buf, sizeof Buf - 1) != 0 || !Buf[0]) return "localhost";
  for (const char* P = Buf; *P; ++P)
    if (!std::isalnum(static_cast<unsigned char>(*P)) && *P != '-' && *P != '.') return "localhost";
  return Buf;
}

bool IsPositive(const TSmtpReply& R) { return R.Code >= 200 && R.Code < 400; }

// The order in which mechanisms are tried. One-time-password mechanisms (OTP, S/KEY) are not supported.
const char* const TrialOrder[] = {"PLAIN", "LOGIN", "EXTERNAL", "ANONYMOUS", "CRAM-MD5", "CRAM-SHA1"};

// These two put the password itself, only Base64 encoded, on the wire; Authenticate keeps them off
// a connection without TLS.
bool SendsPassword(const std::string& Mechanism) { return Mechanism == "PLAIN" || Mechanism == "LOGIN"; }

}  // namespace

std::string TSmtpReply::Text() const {
  std::string Out = std::to_string(Code);
  for (const auto& L : Lines) Out += " " + L;
  return Out;
}

// A dot is doubled only at the very start or after an LF, so ".x\r\n" turns into "..x\r\n". A
// message not ending in LF gets a CR LF, so the ".\r\n" that Send appends always stands on its own
// line.
std::string DotStuff(const std::string& Message) {
  std::string Out;
  Out.reserve(Message.size() + Message.size() / 64);
  bool LineStart = true;
  for (char C : Message) {
    if (LineStart && C == '.') Out += '.';
    Out += C;
    LineStart = C == '\n';
  }
  if (!Out.empty() && Out.back() != '\n') Out += "\r\n";
  return Out;
}

std::string CramResponse(const std::string& Digest, const std::string& User, const std::string& Password,
                         const std::string& Challenge) {
  // Any digest name other than CRAM-SHA1 uses MD5. The HMAC is keyed with the password over the
  // decoded challenge and written as lowercase hex, 32 digits for MD5 and 40 for SHA-1; Respond
  // then Base64 encodes the whole answer.
  const EVP_MD* Md = Digest == "CRAM-SHA1" ? EVP_sha1() : EVP_md5();
  unsigned char Mac[EVP_MAX_MD_SIZE];
  unsigned int Len = 0;
  HMAC(Md, Password.data(), static_cast<int>(Password.size()), reinterpret_cast<const unsigned char*>(Challenge.data()),
       Challenge.size(), Mac, &Len);
  std::string Hex;
  char Buf[3];
  for (unsigned int i = 0; i < Len; ++i) {
    std::snprintf(Buf, sizeof Buf, "%02x", Mac[i]);
    Hex += Buf;
  }
  return User + " " + Hex;
}

std::string TSmtpClient::Redact(std::string Text) const {
  if (FPassword.empty()) return Text;
  // Three forms are masked: the PLAIN login blob, the password in Base64 as LOGIN sends it, and
  // the bare password. After each replacement the search resumes behind the eight-character mask,
  // so the mask is never searched again.
  const std::string Forms[] = {
      TextToBase64(std::string(1, '\0') + FUserName + std::string(1, '\0') + FPassword),
      TextToBase64(FPassword),
      FPassword,
  };
  for (const auto& F : Forms)
    for (size_t P = Text.find(F); P != std::string::npos; P = Text.find(F, P + 8)) Text.replace(P, F.size(), "********");
  return Text;
}

void TSmtpClient::Fail(const std::string& Text) const { throw ESmtpError(Redact(Text)); }

TSmtpReply TSmtpClient::ReadReply() {
  TSmtpReply Reply;
  // "250-..." announces more lines, while "250 ..." or a bare code ends the reply. The first
  // line's code becomes the reply's code, and each line's text after the fourth character is kept.
  // A line not starting with three digits, or more than 1000 lines, ends the session with an
  // error.
  for (;;) {
    const std::string Line = FConnection.ReadLine();
    if (Line.size() < 3 || !std::isdigit(static_cast<unsigned char>(Line[0])) ||
        !std::isdigit(static_cast<unsigned char>(Line[1])) || !std::isdigit(static_cast<unsigned char>(Line[2])))
      Fail("The server's answer is not SMTP: " + Line.substr(0, 200));
    const int Code = std::stoi(Line.substr(0, 3));
    if (Reply.Lines.empty()) Reply.Code = Code;
    Reply.Lines.push_back(Line.size() > 4 ? Line.substr(4) : std::string());
    if (Reply.Lines.size() > 1000) Fail("The server's answer has too many lines");
    if (Line.size() < 4 || Line[3] != '-') return Reply;
  }
}

TSmtpReply TSmtpClient::Command(const std::string& Line) {
  // With CR and LF refused, no value in a command, such as an address, can add a second command.
  if (Line.find_first_of("\r\n") != std::string::npos) Fail("A line break is not allowed in an SMTP command");
  FConnection.Write(Line + "\r\n");
  return ReadReply();
}

void TSmtpClient::Ehlo() {
  TSmtpReply Reply = Command("EHLO " + LocalName());
  // Cleared on every call, so the EHLO after STARTTLS replaces what the plain-text one announced.
  FCapabilities.clear();
  FServerMechanisms.clear();
  if (Reply.Code != 250) {
    // A server without ESMTP still takes the mail, but offers neither STARTTLS nor AUTH.
    Reply = Command("HELO " + LocalName());
    if (Reply.Code != 250) Fail("The server refused the greeting (EHLO/HELO): " + Reply.Text());
    return;
  }
  // Lines[0] is the server's greeting text, so capabilities are read from the second line on. Both
  // "AUTH PLAIN LOGIN" and "AUTH=PLAIN LOGIN" add their mechanisms, each name only once.
  for (size_t i = 1; i < Reply.Lines.size(); ++i) {
    const std::string Cap = Upper(Reply.Lines[i]);
    FCapabilities.push_back(Cap);
    std::vector<std::string> W = Words(Cap);
    if (W.empty()) continue;
    std::vector<std::string> Mechs;
    if (W[0] == "AUTH")
      Mechs.assign(W.begin() + 1, W.end());
    else if (W[0].rfind("AUTH=", 0) == 0) {
      Mechs.push_back(W[0].substr(5));
      Mechs.insert(Mechs.end(), W.begin() + 1, W.end());
    }
    for (const auto& M : Mechs)
      if (std::find(FServerMechanisms.begin(), FServerMechanisms.end(), M) == FServerMechanisms.end())
        FServerMechanisms.push_back(M);
  }
}

void TSmtpClient::Connect() {
  FMechanism.clear();
  FConnection.SetReadTimeoutMs(FReadTimeoutMs);
  FConnection.SetDeadlineMs(FDeadlineMs);
  FConnection.Connect(FHost, FPort, FConnectTimeoutMs);
  if (FTlsMode == TSmtpTlsMode::Implicit) FConnection.StartTls(FHost, FTls);
  TSmtpReply Greeting = ReadReply();
  if (Greeting.Code != 220) Fail("The server refused the connection: " + Greeting.Text());
  Ehlo();
  // In StartTls mode, a server that does not announce STARTTLS stays in plain text; Authenticate
  // then withholds PLAIN and LOGIN.
  if (FTlsMode == TSmtpTlsMode::StartTls &&
      std::find(FCapabilities.begin(), FCapabilities.end(), "STARTTLS") != FCapabilities.end()) {
    TSmtpReply Reply = Command("STARTTLS");
    if (Reply.Code != 220) Fail("The server refused STARTTLS: " + Reply.Text());
    FConnection.StartTls(FHost, FTls);
    // What the server announced before the encryption is void.
    Ehlo();
  }
}

TSmtpReply TSmtpClient::Respond(const std::string& Plain) {
  const std::string Encoded = Plain.empty() ? std::string() : TextToBase64(Plain);
  return Command(Encoded);
}

bool TSmtpClient::TryMechanism(const std::string& Mechanism, TSmtpReply& Refusal) {
  TSmtpReply Reply;
  // PLAIN sends NUL, user name, NUL, password as one initial response; LOGIN answers two 334
  // prompts, user name then password; EXTERNAL and ANONYMOUS use "=" for an empty initial
  // response; the CRAM mechanisms read their challenge from the 334 reply's text.
  if (Mechanism == "PLAIN") {
    Reply = Command("AUTH PLAIN " + TextToBase64(std::string(1, '\0') + FUserName + std::string(1, '\0') + FPassword));
  } else if (Mechanism == "LOGIN") {
    Reply = Command("AUTH LOGIN");
    if (Reply.Code == 334) Reply = Respond(FUserName);
    if (Reply.Code == 334) Reply = Respond(FPassword);
  } else if (Mechanism == "EXTERNAL") {
    Reply = Command("AUTH EXTERNAL =");
  } else if (Mechanism == "ANONYMOUS") {
    Reply = Command("AUTH ANONYMOUS " + (FUserName.empty() ? std::string("=") : TextToBase64(FUserName)));
  } else {  // CRAM-MD5, CRAM-SHA1
    Reply = Command("AUTH " + Mechanism);
    if (Reply.Code == 334) {
      const std::string Challenge = Base64ToText(Reply.Lines.empty() ? std::string() : Reply.Lines[0]);
      Reply = Respond(CramResponse(Mechanism, FUserName, FPassword, Challenge));
    }
  }
  // A challenge we do not expect ends the exchange.
  if (Reply.Code == 334) Reply = Command("*");
  // Only 235 counts as a login; any other code, including the answer to the "*" cancel, is handed
  // back as the refusal.
  if (Reply.Code == 235) return true;
  Refusal = Reply;
  return false;
}

void TSmtpClient::Authenticate() {
  if (FUserName.empty() && FPassword.empty()) return;
  std::vector<std::string> Withheld;
  TSmtpReply LastRefusal;
  bool Tried = false;
  // Mechanisms are tried in TrialOrder, not the server's order; the first one accepted is kept in
  // FMechanism. Example: over plain text, a server offering only PLAIN and LOGIN gets no attempt
  // and the "not attempted" error.
  for (const char* M : TrialOrder) {
    if (std::find(FServerMechanisms.begin(), FServerMechanisms.end(), M) == FServerMechanisms.end()) continue;
    if (SendsPassword(M) && !FConnection.Encrypted()) {
      Withheld.push_back(M);
      continue;
    }
    Tried = true;
    if (TryMechanism(M, LastRefusal)) {
      FMechanism = M;
      return;
    }
  }
  // Order of the errors: the last refusal if any mechanism was tried, then the withheld password
  // mechanisms, then no mechanism announced, then none of the announced ones supported.
  if (Tried) Fail("Authentication failed: " + LastRefusal.Text());
  if (!Withheld.empty())
    Fail("Authentication not attempted: the server " + FHost +
         " offers no encrypted connection, and the password is never sent unencrypted");
  if (FServerMechanisms.empty()) Fail("Authentication failed: the server " + FHost + " offers no login");
  std::string Offered;
  for (const auto& M : FServerMechanisms) Offered += (Offered.empty() ? "" : " ") + M;
  Fail("Authentication failed: none of the server's mechanisms is supported (" + Offered + ")");
}

void TSmtpClient::Send(const std::string& From, const std::vector<std::string>& Recipients,
                       const std::string& Message) {
  if (Recipients.empty()) Fail("The mail has no recipient");
  TSmtpReply Reply = Command("MAIL FROM:<" + From + ">");
  if (!IsPositive(Reply)) Fail("The server refused the sender " + From + ": " + Reply.Text());
  for (const auto& R : Recipients) {
    Reply = Command("RCPT TO:<" + R + ">");
    if (!IsPositive(Reply)) Fail("The server refused the recipient " + R + ": " + Reply.Text());
  }
  Reply = Command("DATA");
  if (Reply.Code != 354) Fail("The server refused the message (DATA): " + Reply.Text());
  // The dot-stuffed message is ended by a line holding only a dot; the reply read after it is the
  // server's verdict on the whole message, and only 250 counts.
  FConnection.Write(DotStuff(Message) + ".\r\n");
  Reply = ReadReply();
  if (Reply.Code != 250) Fail("The server refused the message: " + Reply.Text());
}

void TSmtpClient::Disconnect() {
  // A server that has let a wait run out gets no QUIT: its answer would only be waited for again.
  if (FConnection.Connected() && !FConnection.TimedOut()) {
    try {
      // A server that has stopped answering must not hold up the end: a short wait for the goodbye.
      FConnection.SetReadTimeoutMs(std::min(FReadTimeoutMs, 5000));
      Command("QUIT");
    } catch (const std::exception&) {
    }
  }
  FConnection.Close();
}
