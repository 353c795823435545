// The settings dialog's test mail goes out with the values as they stand in the dialog, to a real SMTP
// server on loopback with implicit TLS, checked against the CA file named in the dialog.

#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QApplication>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <gtest/gtest.h>

#include "dialogs/einstellungen.h"
#include "scripted_prompts.h"
#include "support/smtp_server.h"

namespace {

TEST(TestMail, GoesOutWithTheDialogsValuesAndReportsTheOutcome) {
  const TTestCertificates& Certificates = TTestCertificates::Get();
  TSmtpServerOptions Options;
  Options.Tls = "implicit";
  Options.CertFile = Certificates.ServerCert;
  Options.KeyFile = Certificates.ServerKey;
  Options.Mechanisms = "PLAIN,LOGIN";
  Options.Users = {"pallaston:geh eim!"};
  TSmtpTestServer Server(Options);

  TScriptedPrompts Prompts;
  TfrmEinstellungen Dialog;
  Dialog.edtOwnName->setText(QStringLiteral("Serverraum"));
  Dialog.edtOwnEMail->setText(QStringLiteral("pallaston@example.org"));
  Dialog.edtSMTPServer->setText(QStringLiteral("127.0.0.1"));
  Dialog.edtSMTPPort->setText(QString::number(Server.Port()));
  Dialog.edtSMTPUser->setText(QStringLiteral("pallaston"));
  Dialog.edtSMTPPass->setText(QStringLiteral("geh eim!"));
  Dialog.chkSMTPVerifyCertificate->setChecked(true);
  Dialog.edtSMTPCAFile->setText(QString::fromStdString(Certificates.CAFile));
  Dialog.lstRecipients->addItem(QStringLiteral("it@example.org"));
  Dialog.lstCC->addItem(QStringLiteral("cc@example.org"));
  Dialog.lstBCC->addItem(QStringLiteral("bcc@example.org"));
  // Mailing need not be switched on for the test mail.
  Dialog.chkEmailActive->setChecked(false);

  Dialog.bdgbtnSendTestEmail->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return Dialog.bdgbtnSendTestEmail->isEnabled(); }, 60000));
  ASSERT_EQ(Prompts.Messages.size(), 1);
  EXPECT_EQ(Prompts.Messages[0], QStringLiteral("Sende E-mail ... erfolgreich"));
  const std::vector<TReceivedMail> Mails = Server.Mails();
  ASSERT_EQ(Mails.size(), 1u);
  EXPECT_TRUE(Mails[0].Tls);
  EXPECT_EQ(Mails[0].AuthUser, "pallaston");
  EXPECT_EQ(Mails[0].Header("Subject"), "Pallaston Test E-Mail");
  EXPECT_NE(Mails[0].DecodedBody().find("Ihre SMTP-Einstellungen sind korrekt."), std::string::npos);
  EXPECT_EQ(Mails[0].Recipients, (std::vector<std::string>{"it@example.org", "cc@example.org", "bcc@example.org"}));

  // Without the CA file the server's certificate is not trusted: nothing is sent, the error is shown.
  Dialog.edtSMTPCAFile->clear();
  Dialog.bdgbtnSendTestEmail->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return Dialog.bdgbtnSendTestEmail->isEnabled(); }, 60000));
  ASSERT_EQ(Prompts.Messages.size(), 2);
  EXPECT_TRUE(Prompts.Messages[1].startsWith(QStringLiteral("Sende E-Mail: "))) << Prompts.Messages[1].toStdString();
  EXPECT_GT(Prompts.Messages[1].size(), 14);
  EXPECT_EQ(Server.Mails().size(), 1u);
}

// A server on loopback that takes connections and never says a word: the kernel completes the
// handshake, nobody accepts. Closing it resets the waiting connections.
class TSilentServer {
public:
  TSilentServer() {
    FSocket = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(FSocket, reinterpret_cast<sockaddr*>(&Address), sizeof Address);
    listen(FSocket, 4);
    socklen_t Length = sizeof Address;
    getsockname(FSocket, reinterpret_cast<sockaddr*>(&Address), &Length);
    FPort = ntohs(Address.sin_port);
  }
  ~TSilentServer() { Close(); }
  int Port() const { return FPort; }
  void Close() {
    if (FSocket >= 0) close(FSocket);
    FSocket = -1;
  }

private:
  int FSocket = -1;
  int FPort = 0;
};

TEST(TestMail, TheDialogStaysResponsiveWhileTheServerDoesNotAnswer) {
  TSilentServer Server;
  TScriptedPrompts Prompts;
  TfrmEinstellungen Dialog;
  Dialog.edtSMTPServer->setText(QStringLiteral("127.0.0.1"));
  Dialog.edtSMTPPort->setText(QString::number(Server.Port()));
  Dialog.lstRecipients->addItem(QStringLiteral("it@example.org"));
  Dialog.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Dialog));

  Dialog.bdgbtnSendTestEmail->click();
  // The click returned while the mail waits for the server; the work shows at once.
  EXPECT_FALSE(Dialog.bdgbtnSendTestEmail->isEnabled());
  ASSERT_NE(QApplication::overrideCursor(), nullptr);
  EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::BusyCursor);
  EXPECT_TRUE(Prompts.Messages.isEmpty());
  // The event loop runs: timers fire and the dialog takes typing.
  int Ticks = 0;
  QTimer Timer;
  QObject::connect(&Timer, &QTimer::timeout, [&] { ++Ticks; });
  Timer.start(50);
  EXPECT_TRUE(QTest::qWaitFor([&] { return Ticks >= 10; }, 20000));
  Dialog.edtOwnName->setText(QStringLiteral("getippt"));
  EXPECT_FALSE(Dialog.bdgbtnSendTestEmail->isEnabled()) << "the mail ended before the server said anything";
  // A second click while it waits starts nothing.
  Dialog.bdgbtnSendTestEmail->click();

  // The server goes away: the outcome arrives, the button comes back.
  Server.Close();
  ASSERT_TRUE(QTest::qWaitFor([&] { return Dialog.bdgbtnSendTestEmail->isEnabled(); }, 60000));
  ASSERT_EQ(Prompts.Messages.size(), 1);
  EXPECT_TRUE(Prompts.Messages[0].startsWith(QStringLiteral("Sende E-Mail: "))) << Prompts.Messages[0].toStdString();
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}

}  // namespace
