#pragma once
// The run's log on standard output. On a terminal, a line that replaces the last one is rewritten in
// place and a progress bar below the log shows the current file, its percentage, speed and remaining
// time. In a pipe or a file only final lines are written: a line goes out once the next line is added;
// a line ending in "..." (a step that starts) goes out at once, and progress lines no more often than
// every 10 % or 60 seconds.

#include <cstdint>
#include <chrono>
#include <cstdio>
#include <string>

class TCliLogView {
public:
  // Fd: where the log goes; Terminal: whether it is a terminal (in-place rewriting and the bar).
  TCliLogView(int Fd, bool Terminal);
  ~TCliLogView();
  TCliLogView(const TCliLogView&) = delete;
  TCliLogView& operator=(const TCliLogView&) = delete;

  // The log goes to the journal: each line starts with its priority ("<3>" an error, "<4>" a warning,
  // "<6>" the rest), so that the journal can pick the failures out.
  void SetJournal(bool Value) { FJournal = Value; }

  void AddLine(const std::string& Line, bool ReplaceLastLine);
  void StartProgress();
  void UpdateProgress(int64_t Position, const std::string& SpeedStr);
  void EndProgress();
  // Writes what is still pending and leaves the cursor on a fresh line.
  void Finish();

private:
  void Write(const std::string& Text);
  // A final line in a pipe or file, with its priority for the journal.
  void WriteLine(const std::string& Line);
  void EraseBar();
  void DrawBar();
  int Columns() const;
  bool ProgressDue(const std::string& Line);
  int RowsOf(const std::string& Line) const;

  int FFd;
  bool FTerminal;
  bool FJournal = false;
  std::string FPending;      // pipe: the last line, not yet written
  bool FHasPending = false;
  bool FPendingWritten = false;  // pipe: the pending line went out already
  int FLastProgressPercent = -100;
  std::chrono::steady_clock::time_point FLastProgressTime {};
  std::string FLastLine;     // terminal: the line just above the bar
  bool FBarActive = false;
  bool FBarDrawn = false;
  std::string FCurrentFile;
  int64_t FPosition = 0;
  std::string FSpeed;
};
