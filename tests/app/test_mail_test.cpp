// The settings dialog's test mail goes out with the values as they stand in the dialog, to a real SMTP
// server on loopback with implicit TLS, checked against the CA file named in the dialog.

#include <QCheckBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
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
  ASSERT_EQ(Prompts.Messages.size(), 2);
  EXPECT_TRUE(Prompts.Messages[1].startsWith(QStringLiteral("Sende E-Mail: "))) << Prompts.Messages[1].toStdString();
  EXPECT_GT(Prompts.Messages[1].size(), 14);
  EXPECT_EQ(Server.Mails().size(), 1u);
}

}  // namespace
