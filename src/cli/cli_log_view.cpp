#include "cli/cli_log_view.h"

#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "run/log_priority.h"

namespace {
// Characters on screen of a UTF-8 text (continuation bytes take no room).
int DisplayWidth(const std::string& Text) {
  int width = 0;
  for (unsigned char c : Text)
    if ((c & 0xC0) != 0x80) ++width;
  return width;
}

// The first Width characters of a UTF-8 text.
std::string FirstCharacters(const std::string& Text, int Width) {
  int seen = 0;
  for (size_t i = 0; i < Text.size(); ++i) {
    if ((static_cast<unsigned char>(Text[i]) & 0xC0) != 0x80) {
      if (seen == Width) return Text.substr(0, i);
      ++seen;
    }
  }
  return Text;
}

// Control characters in log text (a file name may hold any byte but "/") must not steer the terminal.
std::string Printable(const std::string& Text) {
  std::string out;
  out.reserve(Text.size());
  for (char c : Text) out += (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) ? '?' : c;
  return out;
}
}  // namespace

TCliLogView::TCliLogView(int Fd, bool Terminal) : FFd(Fd), FTerminal(Terminal) {}

TCliLogView::~TCliLogView() { Finish(); }

void TCliLogView::Write(const std::string& Text) {
  size_t done = 0;
  while (done < Text.size()) {
    ssize_t n = ::write(FFd, Text.data() + done, Text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void TCliLogView::WriteLine(const std::string& Line) {
  Write((FJournal ? JournalPrefix(LogTextPriority(Line)) : std::string()) + Line + "\n");
}

int TCliLogView::Columns() const {
  struct winsize size {};
  if (ioctl(FFd, TIOCGWINSZ, &size) == 0 && size.ws_col > 0) return size.ws_col;
  return 80;
}

int TCliLogView::RowsOf(const std::string& Line) const {
  int columns = Columns();
  int width = DisplayWidth(Line);
  return width == 0 ? 1 : (width + columns - 1) / columns;
}

void TCliLogView::EraseBar() {
  if (!FBarDrawn) return;
  Write("\r\033[K");
  FBarDrawn = false;
}

void TCliLogView::DrawBar() {
  if (!FTerminal || !FBarActive) return;
  int columns = Columns();
  const int barWidth = 20;
  int filled = static_cast<int>(FPosition * barWidth / 100);
  if (filled > barWidth) filled = barWidth;
  // Appended (a sum that starts with a literal makes GCC 12 warn with -Wrestrict).
  std::string bar = "[";
  bar.append(static_cast<size_t>(filled), '#');
  bar.append(static_cast<size_t>(barWidth - filled), '-');
  bar += "] ";
  bar += std::to_string(FPosition);
  bar += " %";
  if (!FSpeed.empty()) bar += "  Restdauer: " + FSpeed;
  if (!FCurrentFile.empty()) bar += "  " + FCurrentFile;
  Write("\r\033[K" + FirstCharacters(bar, columns - 1));
  FBarDrawn = true;
}

void TCliLogView::AddLine(const std::string& Line, bool ReplaceLastLine) {
  std::string line = Printable(Line);
  // The file being copied, for the bar: the copy thread names it in "+-- Copy <source> ==> <target>".
  size_t copy = line.find(": +-- Copy ");
  if (copy != std::string::npos) {
    std::string rest = line.substr(copy + 11);
    size_t arrow = rest.find(" ==> ");
    std::string source = arrow == std::string::npos ? rest : rest.substr(0, arrow);
    FCurrentFile = source.substr(source.rfind('/') + 1);
  }
  if (!FTerminal) {
    if (FHasPending && !ReplaceLastLine && !FPendingWritten) WriteLine(FPending);
    FPending = line;
    FHasPending = true;
    FPendingWritten = false;
    // A step that starts ("...") is told at once; the line that ends it follows as a line of its own.
    // Progress lines go out now and then, so a reader of the journal sees that the copy goes on.
    const bool starts = line.size() >= 3 && line.compare(line.size() - 3, 3, "...") == 0;
    if (starts || ProgressDue(line)) {
      WriteLine(line);
      FPendingWritten = true;
    }
    return;
  }
  EraseBar();
  if (ReplaceLastLine && !FLastLine.empty()) {
    int rows = RowsOf(FLastLine);
    Write("\033[" + std::to_string(rows) + "A\r\033[J");
  }
  Write(line + "\n");
  FLastLine = line;
  DrawBar();
}

bool TCliLogView::ProgressDue(const std::string& Line) {
  static const std::string Marker = "Kopierfortschritt: ";
  const size_t at = Line.find(Marker);
  if (at == std::string::npos) return false;
  const int percent = std::atoi(Line.c_str() + at + Marker.size());
  const auto now = std::chrono::steady_clock::now();
  // A new file starts again from a low percentage.
  if (percent < FLastProgressPercent) FLastProgressPercent = -100;
  if (percent < FLastProgressPercent + 10 && now - FLastProgressTime < std::chrono::seconds(60)) return false;
  FLastProgressPercent = percent;
  FLastProgressTime = now;
  return true;
}

void TCliLogView::StartProgress() {
  FBarActive = true;
  FPosition = 0;
  FSpeed.clear();
  DrawBar();
}

void TCliLogView::UpdateProgress(int64_t Position, const std::string& SpeedStr) {
  FPosition = Position;
  FSpeed = Printable(SpeedStr);
  DrawBar();
}

void TCliLogView::EndProgress() {
  EraseBar();
  FBarActive = false;
}

void TCliLogView::Finish() {
  if (FTerminal) {
    EraseBar();
    FBarActive = false;
    return;
  }
  if (FHasPending && !FPendingWritten) WriteLine(FPending);
  FHasPending = false;
}
