#pragma once
// Owns one file descriptor and closes it when it goes out of scope.

#include <unistd.h>

class TFileDescriptor {
 public:
  explicit TFileDescriptor(int Fd = -1) : FFd(Fd) {}
  TFileDescriptor(const TFileDescriptor&) = delete;
  TFileDescriptor& operator=(const TFileDescriptor&) = delete;
  TFileDescriptor(TFileDescriptor&& Other) noexcept : FFd(Other.Release()) {}
  TFileDescriptor& operator=(TFileDescriptor&& Other) noexcept {
    if (this != &Other) Reset(Other.Release());
    return *this;
  }
  ~TFileDescriptor() { Close(); }
  int Fd() const { return FFd; }
  bool Valid() const { return FFd >= 0; }
  void Close() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
  }
  void Reset(int Fd) {
    Close();
    FFd = Fd;
  }
  // Hands the descriptor over to the caller, who closes it.
  int Release() {
    int fd = FFd;
    FFd = -1;
    return fd;
  }

 private:
  int FFd;
};
