// The mail sender against a real SMTP server (aiosmtpd) on 127.0.0.1.

#include <gtest/gtest.h>

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "report/mail_encoding.h"
#include "report/smtp_client.h"
#include "report/u_mail.h"
#include "support/slow_smtp_server.h"
#include "support/smtp_server.h"

namespace {

// Used for every login in these tests. Each error text is searched for it, both as written and in
// base64 form.
const std::string Password = "s3cr3t-Pa55";

struct TMailCall {
  std::string Host = "127.0.0.1";
  // Send maps the test server's real, free port to this value in Options.PortRoles. The client
  // then picks plain, STARTTLS or implicit TLS as it would for 25, 587 or 465, while connecting to
  // the test port.
  int RolePort = 465;  // the port whose TLS mode the server's free port stands for
  std::string User;
  std::string Pass;
  TMailConnectionOptions Options;
  std::string Subject = "Pallaston-Backup erfolgreich abgeschlossen";
  std::vector<std::string> Body = {"<html>", "</html>"};
  std::vector<std::string> To = {"admin@example.test"};
  std::vector<std::string> CC;
  std::vector<std::string> BCC;
  int Priority = 2;
};

// Works on a copy of the call's options, so adding the port role leaves the caller's TMailCall
// unchanged. The result is the error text, empty on success, which is what the tests compare
// against "".
std::string Send(const TMailCall& Call, int Port) {
  TMailConnectionOptions Options = Call.Options;
  Options.PortRoles[Port] = Call.RolePort;
  return SendMail(Call.Subject, Call.Body, Call.To, Call.CC, Call.BCC, "Pallaston", "backup@example.test", Call.Host,
                  Port, Call.User, Call.Pass, Call.Priority, Options);
}

bool Contains(const std::vector<std::string>& List, const std::string& Item) {
  return std::find(List.begin(), List.end(), Item) != List.end();
}

// rfind with position 0 can only match at the start, so this is a starts-with test over the list.
bool AnyStartsWith(const std::vector<std::string>& List, const std::string& Prefix) {
  return std::any_of(List.begin(), List.end(), [&](const std::string& S) { return S.rfind(Prefix, 0) == 0; });
}

// Decodes a header of UTF-8 "B" encoded words (and plain text between them).
std::string DecodeHeader(const std::string& Value) {
  std::string Out;
  size_t Pos = 0;
  while (Pos < Value.size()) {
    // The 10 skipped characters are the length of "=?UTF-8?B?". The base64 text runs from there to
    // the next "?=", and decoding resumes two characters past it.
    const size_t Start = Value.find("=?UTF-8?B?", Pos);
    if (Start == std::string::npos) {
      Out += Value.substr(Pos);
      break;
    }
    std::string Between = Value.substr(Pos, Start - Pos);
    // Text between two encoded words is kept only if it holds more than blanks and tabs. The
    // folding space between adjacent encoded words is therefore dropped, and the words join into
    // one string.
    if (Between.find_first_not_of(" \t") != std::string::npos) Out += Between;
    const size_t End = Value.find("?=", Start + 10);
    Out += Base64ToText(Value.substr(Start + 10, End - Start - 10));
    Pos = End + 2;
  }
  return Out;
}

TSmtpServerOptions ServerWith(const std::string& Tls, const std::string& Mechs = "",
                              const std::string& Cert = TTestCertificates::Get().ServerCert,
                              const std::string& Key = TTestCertificates::Get().ServerKey) {
  TSmtpServerOptions O;
  O.Tls = Tls;
  O.CertFile = Cert;
  O.KeyFile = Key;
  O.Mechanisms = Mechs;
  // Two accounts share the password: "backup" and an empty user name. A call that sets only a
  // password can therefore still log in, as the "a password alone" case expects.
  O.Users = {"backup:" + Password, ":" + Password};
  return O;
}

// Trusts the CA file that issued the test server's certificate, so implicit TLS and STARTTLS
// connections can verify.
TMailConnectionOptions TrustTestCA() {
  TMailConnectionOptions O;
  O.CAFile = TTestCertificates::Get().CAFile;
  return O;
}

}  // namespace

// Which connection the port and the credentials lead to, and which login is chosen.
TEST(SendMail, TransportAndLogin) {
  // Three variants of the options used by the cases below. SelfTrusted trusts the self-signed
  // certificate through its own file. NoVerify switches checking off. ClearAllowed lifts the TLS
  // requirement.
  const auto& Certs = TTestCertificates::Get();
  TMailConnectionOptions SelfTrusted;
  SelfTrusted.CAFile = Certs.SelfSignedCert;
  TMailConnectionOptions NoVerify;
  NoVerify.VerifyCertificate = false;
  TMailConnectionOptions ClearAllowed;
  ClearAllowed.RequireTls = false;

  struct TCase {
    const char* Name;
    TSmtpServerOptions Server;
    TMailCall Call;
    bool Tls;
    const char* Auth;
    bool StartTlsSent;
  };
  // Builds a call for one case; only the role port, credentials, options and host differ between
  // cases.
  auto Call = [](int Role, const std::string& User, const std::string& Pass, const TMailConnectionOptions& O,
                 const std::string& Host = "127.0.0.1") {
    TMailCall C;
    C.RolePort = Role;
    C.User = User;
    C.Pass = Pass;
    C.Options = O;
    C.Host = Host;
    return C;
  };
  // After the server and call come three expectations. The first is whether the mail arrived over
  // TLS. The second is the mechanism the server recorded, with "none" when no AUTH was made. The
  // third is whether the client sent STARTTLS.
  const TCase Cases[] = {
      {"port 25 stays plain although STARTTLS is offered", ServerWith("starttls", "PLAIN"),
       Call(25, "", "", TrustTestCA()), false, "none", false},
      {"port 587 uses STARTTLS when offered", ServerWith("starttls"), Call(587, "", "", TrustTestCA(), "localhost"),
       true, "none", true},
      {"port 587 goes on unencrypted when STARTTLS is not offered", ServerWith("none"), Call(587, "", "", {}), false,
       "none", false},
      {"other ports use implicit TLS, verified against the CA file", ServerWith("implicit"),
       Call(465, "", "", TrustTestCA(), "localhost"), true, "none", false},
      {"a self-signed certificate trusted by its own file", ServerWith("implicit", "", Certs.SelfSignedCert, Certs.SelfSignedKey),
       Call(2465, "", "", SelfTrusted), true, "none", false},
      {"a self-signed certificate with verification switched off",
       ServerWith("implicit", "", Certs.SelfSignedCert, Certs.SelfSignedKey), Call(465, "", "", NoVerify), true, "none",
       false},
      {"port 25 with a password uses STARTTLS and PLAIN", ServerWith("starttls", "PLAIN,LOGIN"),
       Call(25, "backup", Password, TrustTestCA()), true, "PLAIN", true},
      {"PLAIN comes before LOGIN", ServerWith("implicit", "LOGIN,PLAIN"), Call(465, "backup", Password, TrustTestCA()),
       true, "PLAIN", false},
      {"LOGIN alone", ServerWith("implicit", "LOGIN"), Call(465, "backup", Password, TrustTestCA()), true, "LOGIN",
       false},
      {"ANONYMOUS comes before the CRAM mechanisms", ServerWith("implicit", "CRAM-MD5,ANONYMOUS"),
       Call(465, "backup", Password, TrustTestCA()), true, "ANONYMOUS", false},
      {"CRAM-MD5", ServerWith("implicit", "CRAM-MD5"), Call(465, "backup", Password, TrustTestCA()), true, "CRAM-MD5",
       false},
      {"CRAM-SHA1", ServerWith("implicit", "CRAM-SHA1"), Call(465, "backup", Password, TrustTestCA()), true,
       "CRAM-SHA1", false},
      {"opted out of TLS, the password goes only by challenge", ServerWith("none", "PLAIN,LOGIN,CRAM-MD5"),
       Call(587, "backup", Password, ClearAllowed), false, "CRAM-MD5", false},
      {"a password alone switches the login on", ServerWith("implicit", "PLAIN"), Call(465, "", Password, TrustTestCA()),
       true, "PLAIN", false},
      {"no credentials, no AUTH", ServerWith("implicit", "PLAIN,LOGIN"), Call(465, "", "", TrustTestCA()), true, "none",
       false},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Each case gets its own server, so exactly one received mail and a fresh command list belong
    // to that case alone.
    TSmtpTestServer Server(C.Server);
    EXPECT_EQ(Send(C.Call, Server.Port()), "");
    const auto Mails = Server.Mails();
    ASSERT_EQ(Mails.size(), 1u);
    EXPECT_EQ(Mails[0].Tls, C.Tls);
    EXPECT_EQ(Mails[0].Auth, C.Auth);
    const auto Commands = Server.Commands();
    EXPECT_EQ(Contains(Commands, "STARTTLS"), C.StartTlsSent);
    // When no login is expected, no AUTH command of any mechanism may appear, not even a rejected
    // one.
    if (std::string(C.Auth) == "none") {
      EXPECT_FALSE(AnyStartsWith(Commands, "AUTH"));
    }
    // On an unencrypted connection, PLAIN and LOGIN, which carry the password itself, must never
    // be sent. Only a challenge mechanism such as CRAM-MD5 is allowed, and only when TLS is opted
    // out of.
    if (!C.Tls) {
      EXPECT_FALSE(Contains(Commands, "AUTH PLAIN"));
      EXPECT_FALSE(Contains(Commands, "AUTH LOGIN"));
    }
  }
}

// Every failure comes back as a text; none of them carries the password.
TEST(SendMail, FailuresComeBackAsText) {
  const auto& Certs = TTestCertificates::Get();
  struct TCase {
    const char* Name;
    TSmtpServerOptions Server;  // Tls "" means no server at all
    int RolePort;
    std::string Host;
    TMailConnectionOptions Options;
    std::string User;
    std::string Expected;  // part of the error text
  };
  TSmtpServerOptions Refusing = ServerWith("implicit");
  Refusing.RefusedRecipients = {"admin@example.test"};
  // Hanging stops answering after EHLO. Its case pairs it with the 1000 ms read timeout of Short,
  // so the error is a time-out.
  TSmtpServerOptions Hanging = ServerWith("none");
  Hanging.HangAfterEhlo = true;
  TMailConnectionOptions Short;
  Short.ReadTimeoutMs = 1000;
  // Announces STARTTLS but answers the command with 454, so the client must stop rather than fall
  // back to plain text.
  TSmtpServerOptions RefusesStartTls = ServerWith("none", "PLAIN");
  RefusesStartTls.RefuseStartTls = true;
  TSmtpServerOptions NoServer;
  NoServer.Tls = "";
  TMailConnectionOptions ClearAllowed;
  ClearAllowed.RequireTls = false;

  const TCase Cases[] = {
      {"connection refused", NoServer, 25, "127.0.0.1", {}, "", "Connection refused"},
      {"TLS handshake with a plain-text server", ServerWith("none"), 465, "127.0.0.1", TrustTestCA(), "",
       "TLS handshake"},
      {"certificate of an unknown CA", ServerWith("implicit"), 465, "localhost", {}, "", "not trusted"},
      {"self-signed certificate not accepted unless asked for",
       ServerWith("implicit", "", Certs.SelfSignedCert, Certs.SelfSignedKey), 465, "127.0.0.1", TrustTestCA(), "",
       "not trusted"},
      {"certificate for another host name", ServerWith("implicit", "", Certs.OtherHostCert, Certs.OtherHostKey), 465,
       "localhost", TrustTestCA(), "", "mismatch"},
      {"certificate for another address", ServerWith("implicit", "", Certs.OtherHostCert, Certs.OtherHostKey), 465,
       "127.0.0.1", TrustTestCA(), "", "mismatch"},
      {"authentication refused", ServerWith("implicit", "PLAIN,LOGIN"), 465, "127.0.0.1", TrustTestCA(), "nobody",
       "Authentication failed: 535"},
      {"opted out of TLS, still no password over an unencrypted connection", ServerWith("none", "PLAIN,LOGIN"), 587,
       "127.0.0.1", ClearAllowed, "backup", "never sent unencrypted"},
      {"STARTTLS with an untrusted certificate, before any password", ServerWith("starttls", "PLAIN"), 25,
       "127.0.0.1", {}, "backup", "not trusted"},
      {"STARTTLS announced but refused", RefusesStartTls, 587, "127.0.0.1", {}, "", "refused STARTTLS: 454"},
      {"recipient refused", Refusing, 465, "127.0.0.1", TrustTestCA(), "", "refused the recipient admin@example.test"},
      {"server stops answering", Hanging, 25, "127.0.0.1", Short, "", "timed out"},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    std::unique_ptr<TSmtpTestServer> Server;
    if (!C.Server.Tls.empty()) Server = std::make_unique<TSmtpTestServer>(C.Server);
    TMailCall Call;
    Call.Host = C.Host;
    Call.RolePort = C.RolePort;
    Call.User = C.User;
    // A password is set only together with a user name, so cases with an empty User send no
    // credentials at all.
    Call.Pass = C.User.empty() ? "" : Password;
    Call.Options = C.Options;
    // A fault that makes the client wait must not hold the test for minutes.
    if (Call.Options.ReadTimeoutMs > 15000) Call.Options.ReadTimeoutMs = 15000;
    // Without a server, the call goes to ClosedLoopbackPort, where nobody listens, and the
    // connection is refused.
    const std::string Error = Send(Call, Server ? Server->Port() : ClosedLoopbackPort());
    EXPECT_NE(Error.find(C.Expected), std::string::npos) << Error;
    // AUTH PLAIN and LOGIN send the password in base64, so both forms are searched for in the
    // error text.
    EXPECT_EQ(Error.find(Password), std::string::npos) << Error;
    EXPECT_EQ(Error.find(TextToBase64(Password)), std::string::npos) << Error;
    if (Server) {
      EXPECT_TRUE(Server->Mails().empty());
      // When the connection stayed plain, or the certificate was rejected, no password-carrying
      // AUTH command may have reached the server.
      if (C.Server.Tls == "none" || C.Expected == "not trusted") {
        const auto Commands = Server->Commands();
        EXPECT_FALSE(Contains(Commands, "AUTH PLAIN"));
        EXPECT_FALSE(Contains(Commands, "AUTH LOGIN"));
      }
    }
  }
}

// The message as the server received it: envelope, headers and body.
TEST(SendMail, MessageAsReceived) {
  TSmtpTestServer Server(ServerWith("implicit"));
  TMailCall Call;
  Call.Options = TrustTestCA();
  Call.Host = "localhost";
  // Forty 'x' plus the umlauts make the subject long enough to need several encoded words.
  // DecodeHeader must join them back to the exact original.
  Call.Subject = "Bericht für Müller & Söhne – " + std::string(40, 'x') + " äöüß end";
  // One To entry holds two addresses separated by ';', one with a quoted display name containing a
  // comma. The envelope must split it into bare addresses, in order To, then CC, then BCC.
  Call.To = {"a@example.test; \"Doe, John\" <john@example.test>", "b@example.test"};
  Call.CC = {"c@example.test"};
  Call.BCC = {"hidden@example.test"};
  // A line that starts with a dot and a line that is only "." test dot stuffing. The server undoes
  // the stuffing, so the decoded body is the lines each ended by CRLF.
  Call.Body = {"<html>", ".a line with a leading dot", ".", "Grüße – ✓", "", "</html>"};
  ASSERT_EQ(Send(Call, Server.Port()), "");

  const auto Mails = Server.Mails();
  ASSERT_EQ(Mails.size(), 1u);
  const TReceivedMail& M = Mails[0];
  EXPECT_EQ(M.MailFrom, "backup@example.test");
  EXPECT_EQ(M.Recipients, (std::vector<std::string>{"a@example.test", "john@example.test", "b@example.test",
                                                      "c@example.test", "hidden@example.test"}));
  // The BCC address goes only into the envelope; neither a header nor the body may carry it.
  EXPECT_EQ(M.Data.find("hidden@example.test"), std::string::npos);
  EXPECT_FALSE(M.HasHeader("Bcc"));
  EXPECT_EQ(DecodeHeader(M.Header("Subject")), Call.Subject);
  EXPECT_EQ(M.Header("From"), "\"Pallaston\" <backup@example.test>");
  EXPECT_EQ(M.Header("Sender"), "backup@example.test");
  EXPECT_EQ(M.Header("Reply-To"), "backup@example.test");
  EXPECT_EQ(M.Header("To"), "a@example.test, \"Doe, John\" <john@example.test>, b@example.test");
  EXPECT_EQ(M.Header("Cc"), "c@example.test");
  EXPECT_EQ(M.Header("Content-Type"), "text/html; charset=UTF-8");
  EXPECT_EQ(M.Header("Content-Transfer-Encoding"), "base64");
  EXPECT_EQ(M.Header("MIME-Version"), "1.0");
  EXPECT_FALSE(M.Header("Date").empty());
  EXPECT_NE(M.Header("Message-ID").find("@example.test>"), std::string::npos);
  // Priority 2 is the normal level, so no X-Priority header is added.
  EXPECT_FALSE(M.HasHeader("X-Priority"));
  EXPECT_EQ(M.DecodedBody(), "<html>\r\n.a line with a leading dot\r\n.\r\nGrüße – ✓\r\n\r\n</html>\r\n");
  // Header lines stay within the line length limit of mail.
  for (size_t Pos = 0, End; (End = M.Data.find("\r\n", Pos)) != std::string::npos; Pos = End + 2)
    EXPECT_LE(End - Pos, 998u);
}

TEST(SendMail, LineBreaksInValuesAddNoHeaderOrCommand) {
  TSmtpTestServer Server(ServerWith("implicit"));
  TMailCall Call;
  Call.Options = TrustTestCA();
  // CR LF in the subject and the recipient must neither start a new header nor a second RCPT
  // command. The server therefore sees no Bcc header and exactly one recipient.
  Call.Subject = "Report\r\nBcc: evil@example.test";
  Call.To = {"admin@example.test\r\nRCPT TO:<evil@example.test>"};
  ASSERT_EQ(Send(Call, Server.Port()), "");
  const auto Mails = Server.Mails();
  ASSERT_EQ(Mails.size(), 1u);
  EXPECT_FALSE(Mails[0].HasHeader("Bcc"));
  EXPECT_EQ(Mails[0].Recipients.size(), 1u);
  const auto Commands = Server.Commands();
  EXPECT_EQ(std::count_if(Commands.begin(), Commands.end(), [](const std::string& C) { return C.rfind("RCPT", 0) == 0; }),
            1);
}

TEST(SendMail, PriorityHeadersForEveryLevelButNormal) {
  TSmtpTestServer Server(ServerWith("implicit"));
  struct TCase {
    int Priority;
    const char* XPriority;
    const char* Importance;
  };
  // Levels 0 to 4 map to X-Priority 1, 2, none, 4, 5, with Importance high for 0 and 1 and low for
  // 3 and 4.
  const TCase Cases[] = {{0, "1", "high"}, {1, "2", "high"}, {2, "", ""}, {3, "4", "low"}, {4, "5", "low"}};
  for (const auto& C : Cases) {
    TMailCall Call;
    Call.Options = TrustTestCA();
    Call.Priority = C.Priority;
    ASSERT_EQ(Send(Call, Server.Port()), "");
  }
  const auto Mails = Server.Mails();
  // One server collects all five mails in the order they were sent, so mail i belongs to Cases[i].
  ASSERT_EQ(Mails.size(), std::size(Cases));
  for (size_t i = 0; i < Mails.size(); ++i) {
    SCOPED_TRACE(Cases[i].Priority);
    // Only the first character is compared, so text after the number in X-Priority does not
    // matter. For level 2 the missing header compares as empty.
    EXPECT_EQ(Mails[i].Header("X-Priority").substr(0, 1), Cases[i].XPriority);
    EXPECT_EQ(Mails[i].Header("Importance"), Cases[i].Importance);
    EXPECT_EQ(Mails[i].HasHeader("Priority"), Cases[i].Priority != 2);
  }
}

TEST(SendMail, DotStuffing) {
  // A line that is "." or starts with "." gains one more dot; dots elsewhere stay. A missing final
  // CRLF is added.
  const std::pair<std::string, std::string> Cases[] = {
      {"a\r\n.\r\nb\r\n", "a\r\n..\r\nb\r\n"},
      {".start\r\n", "..start\r\n"},
      {"no dot\r\nin. lines\r\n", "no dot\r\nin. lines\r\n"},
      {"unterminated", "unterminated\r\n"},
  };
  for (const auto& [In, Out] : Cases) EXPECT_EQ(DotStuff(In), Out) << In;
}

// With a user name or password set, a server that offers no encryption (or anyone on the way who strips
// the STARTTLS offer) gets neither an AUTH command (a CRAM answer can be guessed at offline) nor the
// report; the error says why and how to opt out. Without credentials, or opted out, the mail goes on.
TEST(SendMail, CredentialsGoOnlyOverAnEncryptedConnection) {
  TMailConnectionOptions ClearAllowed;
  ClearAllowed.RequireTls = false;
  struct TCase {
    const char* Name;
    int RolePort;
    std::string User;
    std::string Pass;
    TMailConnectionOptions Options;
    bool Sent;
  };
  const TCase Cases[] = {
      {"587 with user and password", 587, "backup", Password, {}, false},
      {"587 with a password alone", 587, "", Password, {}, false},
      {"25 with user and password", 25, "backup", Password, {}, false},
      {"587 opted out: the challenge login goes in clear", 587, "backup", Password, ClearAllowed, true},
      {"25 without credentials stays plain", 25, "", "", {}, true},
      {"587 without credentials goes on unencrypted", 587, "", "", {}, true},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    // The server offers no STARTTLS but every mechanism, so only the client's own rule can keep
    // the login from happening.
    TSmtpTestServer Server(ServerWith("none", "PLAIN,LOGIN,CRAM-MD5"));
    TMailCall Call;
    Call.RolePort = C.RolePort;
    Call.User = C.User;
    Call.Pass = C.Pass;
    Call.Options = C.Options;
    const std::string Error = Send(Call, Server.Port());
    const auto Commands = Server.Commands();
    // Cases where the mail should go skip the refusal checks below.
    if (C.Sent) {
      EXPECT_EQ(Error, "");
      EXPECT_EQ(Server.Mails().size(), 1u);
      continue;
    }
    // The error must give both the cause and the setting, SMTPRequireTLS=0, that opts out of it.
    EXPECT_NE(Error.find("offers no encryption (no STARTTLS)"), std::string::npos) << Error;
    EXPECT_NE(Error.find("SMTPRequireTLS=0"), std::string::npos) << Error;
    EXPECT_TRUE(Server.Mails().empty());
    // The client stops right after EHLO: no AUTH, and not even an envelope or DATA, so the report
    // never leaves unencrypted.
    EXPECT_FALSE(AnyStartsWith(Commands, "AUTH"));
    EXPECT_FALSE(AnyStartsWith(Commands, "MAIL"));
    EXPECT_FALSE(Contains(Commands, "DATA"));
  }
  // Offered and taken, the same login goes on as before.
  TSmtpTestServer Tls(ServerWith("starttls", "PLAIN"));
  TMailCall Call;
  Call.RolePort = 587;
  Call.User = "backup";
  Call.Pass = Password;
  Call.Options = TrustTestCA();
  EXPECT_EQ(Send(Call, Tls.Port()), "");
  ASSERT_EQ(Tls.Mails().size(), 1u);
  EXPECT_TRUE(Tls.Mails()[0].Tls);
}

namespace {
// Counts SIGUSR1 deliveries. It is atomic because the handler on the mailer thread updates it
// while the test reads it.
std::atomic<int> GInterruptions{0};
void OnInterruption(int) { GInterruptions.fetch_add(1); }
double SecondsSince(std::chrono::steady_clock::time_point Start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - Start).count();
}
}  // namespace

// A server that sends one byte now and then resets no limit: the attempt as a whole ends at its deadline.
TEST(SendMail, ATricklingServerIsGivenUpAtTheDeadline) {
  // The server trickles bytes, so each read keeps getting data, and the 2000 ms read timeout alone
  // would not end the attempt. The 3000 ms DeadlineMs, reported as "3 s", must end it.
  TSlowSmtpServer Server(TSlowSmtpServer::TMode::Trickle, 100, 60000);
  ASSERT_NE(Server.Port(), 0);
  TMailCall Call;
  Call.RolePort = 25;
  Call.Options.ReadTimeoutMs = 2000;
  Call.Options.DeadlineMs = 3000;
  const auto Start = std::chrono::steady_clock::now();
  const std::string Error = Send(Call, Server.Port());
  const double Seconds = SecondsSince(Start);
  EXPECT_NE(Error.find("given up after its limit of 3 s"), std::string::npos) << Error;
  // Lasting at least 2.5 s shows the attempt ran close to its deadline instead of failing early
  // for some other reason.
  EXPECT_GE(Seconds, 2.5);
  EXPECT_LT(Seconds, 20.0) << "the deadline did not hold";
  // Once the deadline has passed, the client sends no QUIT.
  EXPECT_EQ(Server.Received().find("QUIT"), std::string::npos) << "no goodbye to a server that ran out of time";
}

// A signal that interrupts the wait does not start it anew, and after the time-out the program does not
// wait for the answer to a QUIT.
TEST(SendMail, InterruptedWaitsGoOnWithTheTimeThatIsLeft) {
  // Silent mode accepts the connection and answers nothing, so the client's first read waits until
  // its time-out.
  TSlowSmtpServer Server(TSlowSmtpServer::TMode::Silent, 100, 60000);
  ASSERT_NE(Server.Port(), 0);
  struct sigaction Action {}, Old {};
  Action.sa_handler = OnInterruption;  // without SA_RESTART: every signal ends the wait with EINTR
  sigemptyset(&Action.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR1, &Action, &Old), 0);
  GInterruptions = 0;
  // The signals target this thread, because Send runs here and its waits are the ones that must be
  // interrupted.
  const pthread_t Mailer = pthread_self();
  std::atomic<bool> Done{false};
  // Sends SIGUSR1 every 200 ms until Send returns, or for 30 s at most.
  std::thread Interrupter([&] {
    const auto Start = std::chrono::steady_clock::now();
    while (!Done && SecondsSince(Start) < 30) {
      pthread_kill(Mailer, SIGUSR1);
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
  });
  TMailCall Call;
  Call.RolePort = 25;
  // Signals arrive every 200 ms, so a wait that restarted on each signal would never reach 1500
  // ms. Only a wait that counts the time already spent ends.
  Call.Options.ReadTimeoutMs = 1500;
  const auto Start = std::chrono::steady_clock::now();
  const std::string Error = Send(Call, Server.Port());
  const double Seconds = SecondsSince(Start);
  Done = true;
  Interrupter.join();
  // Restores the earlier SIGUSR1 handling so later tests are unaffected.
  sigaction(SIGUSR1, &Old, nullptr);
  EXPECT_NE(Error.find("timed out"), std::string::npos) << Error;
  // More than three interruptions shows the wait really was cut short repeatedly.
  EXPECT_GT(GInterruptions.load(), 3) << "the wait was interrupted";
  // Were the wait started anew by every signal, it would end only with the signals, after 30 s.
  EXPECT_LT(Seconds, 25.0) << "every signal started the wait anew";
  // The pause gives any QUIT the client might have sent time to reach the server before Received
  // is read.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Server.Received().find("QUIT"), std::string::npos) << Server.Received();
}
