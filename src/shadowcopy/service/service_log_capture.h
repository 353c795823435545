#pragma once
// The lines that the snapshot service says on one thread while a capture lives there go to the capture
// instead of the service's receiver. A copy job takes its snapshot on a worker thread and removes it on
// its own: it captures the service's lines there and writes them into its log right below the line they
// explain ("Create Snapshot failed", "Removing Snapshot failed"), where the log view, the saved run log
// and the terminal all show them.

#include <string>
#include <vector>

class TServiceLogCapture {
public:
  TServiceLogCapture();
  ~TServiceLogCapture();
  TServiceLogCapture(const TServiceLogCapture&) = delete;
  TServiceLogCapture& operator=(const TServiceLogCapture&) = delete;

  // The lines captured so far; the capture is empty afterwards.
  std::vector<std::string> Take();

  // For the service: true when a capture lives on this thread and has taken Text.
  static bool Capture(const std::string& Text);

private:
  std::vector<std::string> FLines;
  TServiceLogCapture* FOuter;
};
