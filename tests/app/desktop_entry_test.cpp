// The menu entry and the polkit action it goes through: both valid for the tools that read them, the
// entry starting the window by pkexec, and the action letting exactly that program open a window after
// one password prompt per session.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "shell_run.h"

#ifdef PALLASTON_POLKIT_ACTION
namespace {

std::string Trimmed(std::string Text) {
  while (!Text.empty() && (Text.back() == '\n' || Text.back() == ' ')) Text.pop_back();
  return Text;
}

TEST(DesktopEntry, ThePolkitActionValidatesAndNamesTheProgramWithAGuiAndAKeptAuthorization) {
  const std::string Action = PALLASTON_POLKIT_ACTION;
  const TShellOutcome Valid =
      RunShell("xmllint --noout --dtdvalid /usr/share/polkit-1/policyconfig-1.dtd '" + Action + "'");
  EXPECT_EQ(Valid.Status, 0) << Valid.Output;
  struct TCase {
    const char* Path;
    std::string Expected;
  } const Cases[] = {
      {"string(//action[@id='org.pallaston.window']/defaults/allow_active)", "auth_admin_keep"},
      {"string(//action/annotate[@key='org.freedesktop.policykit.exec.path'])", PALLASTON_WINDOW_PROGRAM_PATH},
      {"string(//action/annotate[@key='org.freedesktop.policykit.exec.allow_gui'])", "true"},
  };
  for (const TCase& Case : Cases) {
    const TShellOutcome Value = RunShell(std::string("xmllint --xpath \"") + Case.Path + "\" '" + Action + "'");
    EXPECT_EQ(Trimmed(Value.Output), Case.Expected) << Case.Path;
  }
}

TEST(DesktopEntry, TheMenuEntryValidatesAndStartsTheWindowThroughPkexec) {
  const std::string Entry = PALLASTON_DESKTOP_ENTRY;
  const TShellOutcome Valid = RunShell("desktop-file-validate '" + Entry + "'");
  EXPECT_EQ(Valid.Status, 0) << Valid.Output;
  EXPECT_EQ(Valid.Output.find("error"), std::string::npos) << Valid.Output;
  std::ifstream File(Entry);
  std::stringstream Text;
  Text << File.rdbuf();
  // pkexec finds the action by the program's full path.
  EXPECT_NE(Text.str().find(std::string("\nExec=pkexec ") + PALLASTON_WINDOW_PROGRAM_PATH + "\n"), std::string::npos)
      << Text.str();
}

}  // namespace
#endif
