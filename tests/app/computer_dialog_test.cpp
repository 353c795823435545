// "Test WOL" sends the magic packet with the values as they stand in the dialog; a port field that holds
// no number sends nothing and says so.

#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeView>
#include <QApplication>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "config/u_computers.h"
#include "dialogs/computer.h"
#include "dialogs/computers.h"
#include "dialogs/ipaddress_edit.h"
#include "held_command.h"
#include "udp_receiver.h"
#include "scripted_prompts.h"
#include "support/smtp_server.h"

using namespace std::string_literals;

namespace {

// Builds the expected wake-on-LAN payload from raw MAC bytes, not from MAC text. It is six 0xFF
// bytes followed by the six MAC bytes repeated sixteen times, so 6 + 16 × 6 = 102 bytes.
std::string ExpectedPacket(const std::string& Mac) {
  std::string Packet(6, '\xff');
  for (int i = 0; i < 16; ++i) Packet += Mac;
  return Packet;
}

// The receiver's own port is typed into the dialog, so the datagram the button sends arrives in
// this test. The second half then shows that an empty port produces a message and no datagram.
TEST(ComputerDialog, TestWolSendsTheDialogsValuesOrRefusesTheEmptyPort) {
  TScriptedPrompts Prompts;
  TUdpReceiver Receiver;
  TfrmComputer Dialog;
  Dialog.edtBC->SetText(QStringLiteral("127.0.0.1"));
  // Colons come in and dashes come out, and each digit keeps the letter case it was typed in
  // ("1a", "2B").
  Dialog.SetMACText(QStringLiteral("00:1a:2B:3c:4D:5e"));
  EXPECT_EQ(Dialog.medtMAC->text(), QStringLiteral("00-1a-2B-3c-4D-5e"));
  Dialog.edtWOL->setText(QString::number(Receiver.Port()));
  Dialog.bdgbtnWakeOnLan->click();
  // The case of the hex text does not change the bytes: "2B" and "2b" are both 0x2b.
  EXPECT_EQ(Receiver.Receive(2000), ExpectedPacket("\x00\x1a\x2b\x3c\x4d\x5e"s));
  EXPECT_TRUE(Prompts.Messages.isEmpty());

  Dialog.edtWOL->clear();
  Dialog.bdgbtnWakeOnLan->click();
  ASSERT_EQ(Prompts.Messages.size(), 1);
  EXPECT_EQ(Prompts.Messages[0], QStringLiteral("'' ist kein gültiger Integerwert"));
  // The shorter wait is enough to show that nothing arrives after the refused port.
  EXPECT_EQ(Receiver.Receive(200), std::string());
}

// Both computers use the receiver's port but have different MACs, so the packet that arrives shows
// which row the button acted on.
TEST(ComputerDialog, ListButtonsActOnTheFocusedComputerOnly) {
  TScriptedPrompts Prompts;
  TUdpReceiver Receiver;
  TDestinationList Computers;
  for (const char* Name : {"eins", "zwei"}) {
    auto Computer = std::make_unique<TDestination>();
    Computer->SetComputername(Name);
    Computer->SetBCAddress("127.0.0.1");
    Computer->SetWOLPort(Receiver.Port());
    Computer->SetMACAddress(std::string(Name) == "zwei" ? "02:00:00:00:00:02" : "01:00:00:00:00:01");
    Computers.Add(std::move(Computer));
  }
  TfrmComputer Computer;
  TfrmComputers List(&Computer);
  List.DestinationList = &Computers;
  List.FillDestinationList();
  // Without a focused row none of the buttons does anything.
  List.bdgbtnWakeOnLan->click();
  List.bdgbtnLoeschen->click();
  List.bdgbtnAendern->click();
  EXPECT_EQ(Receiver.Receive(200), std::string());
  EXPECT_EQ(Computers.Count(), 2);

  // Row 1 is expected to be "zwei", the second one added. The packet check below confirms this,
  // and column 4 must show its port.
  List.VSTDestination->setCurrentIndex(List.VSTDestination->model()->index(1, 0));
  EXPECT_EQ(List.VSTDestination->model()->data(List.VSTDestination->model()->index(1, 4)).toString(),
            QString::number(Receiver.Port()));
  List.bdgbtnWakeOnLan->click();
  EXPECT_EQ(Receiver.Receive(2000), ExpectedPacket("\x02\x00\x00\x00\x00\x02"s));

  // Changing keeps the GUID; a broken port leaves the old one but keeps the name written before it.
  const TGUID Guid = Computers.Items(1)->GUID();
  // Answers the computer dialog that "Ändern" opens. It checks that the dialog came filled from
  // the focused row, then renames the computer. It also enters a port too large for an integer and
  // accepts.
  Prompts.Expect(QStringLiteral("frmComputer"), [](QDialog& Dialog) {
    auto& Form = static_cast<TfrmComputer&>(Dialog);
    EXPECT_EQ(Form.edtComputername->text(), QStringLiteral("zwei"));
    Form.edtComputername->setText(QStringLiteral("zwei-neu"));
    Form.edtWOL->setText(QStringLiteral("99999999999"));
    return int(QDialog::Accepted);
  });
  List.bdgbtnAendern->click();
  // The name typed before the broken port is stored, the port keeps its old value, and the GUID is
  // unchanged.
  EXPECT_EQ(Computers.Items(1)->Computername(), "zwei-neu");
  EXPECT_EQ(Computers.Items(1)->WOLPort(), Receiver.Port());
  EXPECT_EQ(Computers.Items(1)->GUID(), Guid);
  ASSERT_EQ(Prompts.Messages.size(), 1);
  EXPECT_EQ(Prompts.Messages[0], QStringLiteral("'99999999999' ist kein gültiger Integerwert"));

  // Row 0 is "eins". Deleting it leaves only the edited computer, now at index 0.
  List.VSTDestination->setCurrentIndex(List.VSTDestination->model()->index(0, 0));
  List.bdgbtnLoeschen->click();
  ASSERT_EQ(Computers.Count(), 1);
  EXPECT_EQ(Computers.Items(0)->Computername(), "zwei-neu");
}

// A name that a command would take for an option or for several words is not accepted: "Speichern"
// keeps the dialog open with an error box, and "Shutdown" runs nothing.
TEST(ComputerDialog, NamesThatCouldBecomeOptionsAreRefused) {
  TScriptedPrompts Prompts;
  const std::string Dir = MakeTempDir("pallaston-computer-name");
  const std::string Ran = Dir + "/ran";
  TfrmComputer Dialog;
  // The shutdown command would create the file Ran if it ever ran. The file's absence at the end
  // shows that no name reached a command.
  Dialog.ShutdownCommand = "/usr/bin/touch " + Ran;
  Dialog.edtWOL->setText(QStringLiteral("7"));
  Dialog.SetMACText(QStringLiteral("00:1a:2b:3c:4d:5e"));
  // One name starts with a dash. The other two contain a blank and a tab.
  for (const QString& Name : {QStringLiteral("-oProxyCommand=touch /tmp/x"), QStringLiteral("pc 1"),
                              QStringLiteral("pc\t1")}) {
    SCOPED_TRACE(Name.toStdString());
    Prompts.Messages.clear();
    // Resetting the result before each click ensures an Accepted can only come from this click of
    // "Speichern", not from an earlier one.
    Dialog.setResult(QDialog::Rejected);
    Dialog.edtComputername->setText(Name);
    Dialog.bdgbtnSpeichern->click();
    EXPECT_EQ(Dialog.result(), int(QDialog::Rejected));
    Dialog.bdgbtnShutdown->click();
    // Each name gives two messages: one from "Speichern" and one from "Shutdown". Only the first
    // is checked for the quoted dash.
    ASSERT_EQ(Prompts.Messages.size(), 2);
    EXPECT_TRUE(Prompts.Messages[0].contains(QStringLiteral("\"-\""))) << Prompts.Messages[0].toStdString();
  }
  EXPECT_FALSE(std::filesystem::exists(Ran));
  Prompts.Messages.clear();
  // A dash inside the name, with letters and digits around it, is accepted without any message.
  Dialog.edtComputername->setText(QStringLiteral("fileserver-1"));
  Dialog.bdgbtnSpeichern->click();
  EXPECT_EQ(Dialog.result(), int(QDialog::Accepted));
  EXPECT_TRUE(Prompts.Messages.isEmpty());
  RemoveTree(Dir);
}

// "Shutdown" in the computer dialog and in the list: the request runs while the window keeps painting and
// taking input; the button waits until it has ended.
class ShutdownButton : public ::testing::TestWithParam<bool> {};

TEST_P(ShutdownButton, TheWindowStaysResponsiveWhileTheRequestRuns) {
  // False presses the computer dialog's button, true presses the list's button on its focused row.
  const bool FromList = GetParam();
  TScriptedPrompts Prompts;
  THeldCommand Command;
  TDestinationList Computers;
  auto Destination = std::make_unique<TDestination>();
  Destination->SetComputername("nas-keller");
  Computers.Add(std::move(Destination));
  TfrmComputer Computer;
  TfrmComputers List(&Computer);
  List.DestinationList = &Computers;
  List.FillDestinationList();
  List.VSTDestination->setCurrentIndex(List.VSTDestination->model()->index(0, 0));
  // Both dialogs get the held command, so whichever button is pressed runs a command that stays
  // open until Release.
  List.ShutdownCommand = Command.Template().toStdString();
  Computer.ShutdownCommand = Command.Template().toStdString();
  Computer.edtComputername->setText(QStringLiteral("nas-keller"));
  QDialog& Window = FromList ? static_cast<QDialog&>(List) : static_cast<QDialog&>(Computer);
  QPushButton* Button = FromList ? List.bdgbtnShutdown : Computer.bdgbtnShutdown;
  Window.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&Window));

  Button->click();
  // The button is disabled and the busy cursor set right away, before the held command has even
  // reported that it started.
  EXPECT_FALSE(Button->isEnabled());
  ASSERT_NE(QApplication::overrideCursor(), nullptr);
  EXPECT_EQ(QApplication::overrideCursor()->shape(), Qt::BusyCursor);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Command.Started(); }, 20000));
  // Ten timeouts at an interval of 50 can only arrive if the event loop keeps running while the
  // command is held.
  int Ticks = 0;
  QTimer Timer;
  QObject::connect(&Timer, &QTimer::timeout, [&] { ++Ticks; });
  Timer.start(50);
  EXPECT_TRUE(QTest::qWaitFor([&] { return Ticks >= 10; }, 20000));
  EXPECT_FALSE(Command.Ended());
  EXPECT_FALSE(Button->isEnabled());
  // The other buttons still work meanwhile; a second "Shutdown" starts nothing.
  EXPECT_TRUE(Computer.edtWOL->isEnabled());
  Button->click();

  Command.Release();
  // The button comes back only after the request has ended. The long wait covers slow machines.
  ASSERT_TRUE(QTest::qWaitFor([&] { return Button->isEnabled(); }, 60000));
  EXPECT_TRUE(Command.Ended());
  // Exactly one machine line shows that the second click during the request started nothing.
  EXPECT_EQ(Command.Machines(), QStringLiteral("nas-keller\n"));
  // The busy cursor is removed once the request is over.
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  // The end of the request is reported.
  ASSERT_EQ(Prompts.Messages.size(), 1);
  EXPECT_EQ(Prompts.Messages[0], QStringLiteral("Shutdown von \"nas-keller\": die Anfrage wurde angenommen."));
}

// Runs the test once per dialog, with the test name ending in "Computer" or "List".
INSTANTIATE_TEST_SUITE_P(ComputerDialogs, ShutdownButton, ::testing::Values(false, true),
                         [](const auto& Info) { return std::string(Info.param ? "List" : "Computer"); });

}  // namespace
