/*
 * Each capture makes itself the thread's current one and puts the previous one back when
 * destroyed, so captures nest; Capture fills only the innermost.
 */
#include "shadowcopy/service/service_log_capture.h"

namespace {
thread_local TServiceLogCapture* GCapture = nullptr;
}  // namespace

TServiceLogCapture::TServiceLogCapture() : FOuter(GCapture) { GCapture = this; }

TServiceLogCapture::~TServiceLogCapture() { GCapture = FOuter; }

std::vector<std::string> TServiceLogCapture::Take() {
  std::vector<std::string> lines;
  lines.swap(FLines);
  return lines;
}

bool TServiceLogCapture::Capture(const std::string& Text) {
  if (!GCapture) return false;
  GCapture->FLines.push_back(Text);
  return true;
}
