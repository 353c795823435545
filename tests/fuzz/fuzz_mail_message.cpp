// Arbitrary values through the composition of the report mail and the report's escaping: no value may
// add a header line, a bare line break or a recipient with a line break; escaped text holds no markup.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "report/mail_message.h"
#include "report/u_htmlresult.h"

namespace {

// Traps, so that the fuzzer records the input as a crash.
void Check(bool Condition) {
  if (!Condition) __builtin_trap();
}

// Splits the input at NUL bytes and pads to at least seven fields, so indexes 0 to 6 exist. For
// example, "a\0b" gives "a", "b" and five empty strings. Fields past the seventh become body
// lines.
std::vector<std::string> Fields(const std::string& Text) {
  std::vector<std::string> Out(1);
  for (char C : Text) {
    if (C == '\0')
      Out.emplace_back();
    else
      Out.back() += C;
  }
  Out.resize(std::max<size_t>(Out.size(), 7));
  return Out;
}

// rfind with position 0 matches a name only at the start of the line.
bool KnownHeader(const std::string& Line) {
  static const char* const Names[] = {"Date:", "Message-ID:", "Sender:", "From:", "Reply-To:", "To:", "Cc:",
                                      "Subject:", "X-Priority:", "Priority:", "Importance:", "MIME-Version:",
                                      "Content-Type:", "Content-Transfer-Encoding:"};
  for (const char* N : Names)
    if (Line.rfind(N, 0) == 0) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const std::string Text(reinterpret_cast<const char*>(Data), Size);
  const std::vector<std::string> F = Fields(Text);

  TMailMessage M;
  M.SenderName = F[0];
  M.SenderEmail = F[1];
  M.To = F[2];
  M.CC = F[3];
  M.BCC = F[4];
  M.Subject = F[5];
  M.ContentType = F[6];
  M.Body.assign(F.begin() + 7, F.end());
  // Covers priorities 0 to 5.
  M.Priority = Size % 6;
  const std::string Message = M.Compose();

  // Every CR must be followed by LF and every LF preceded by CR, so that no bare line break gets
  // through.
  for (size_t i = 0; i < Message.size(); ++i) {
    if (Message[i] == '\r') Check(i + 1 < Message.size() && Message[i + 1] == '\n');
    if (Message[i] == '\n') Check(i > 0 && Message[i - 1] == '\r');
  }
  // The header ends at the first empty line. Each line before it must be a known header or a
  // continuation starting with a space.
  const size_t HeadEnd = Message.find("\r\n\r\n");
  Check(HeadEnd != std::string::npos);
  // The bound HeadEnd + 2 takes in the last header line, whose CRLF begins the blank-line marker.
  for (size_t Pos = 0; Pos < HeadEnd + 2;) {
    const size_t Eol = Message.find("\r\n", Pos);
    const std::string Line = Message.substr(Pos, Eol - Pos);
    Check(Line.empty() ? false : (Line[0] == ' ' || KnownHeader(Line)));
    Pos = Eol + 2;
  }
  for (const auto& R : M.Recipients()) Check(R.find_first_of("\r\n") == std::string::npos && !R.empty());

  // After escaping, no angle bracket or double quote may remain, and each ampersand must be
  // followed by a semicolon.
  const std::string Escaped = HtmlEscape(Text);
  Check(Escaped.find_first_of("<>\"") == std::string::npos);
  for (size_t P = Escaped.find('&'); P != std::string::npos; P = Escaped.find('&', P + 1))
    Check(Escaped.find(';', P) != std::string::npos);
  return 0;
}
