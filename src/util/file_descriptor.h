#pragma once
// Owns one file descriptor and closes it when it goes out of scope.

#include <unistd.h>

class TFileDescriptor {
 public:
  explicit TFileDescriptor(int Fd = -1) : FFd(Fd) {}
  TFileDescriptor(const TFileDescriptor&) = delete;
  TFileDescriptor& operator=(const TFileDescriptor&) = delete;
  TFileDescriptor(TFileDescriptor&& Other) noexcept : FFd(Other.FFd) { Other.FFd = -1; }
  TFileDescriptor& operator=(TFileDescriptor&& Other) noexcept {
    if (this != &Other) {
      Close();
      FFd = Other.FFd;
      Other.FFd = -1;
    }
    return *this;
  }
  ~TFileDescriptor() { Close(); }
  int Fd() const { return FFd; }
  bool Valid() const { return FFd >= 0; }
  void Reset(int Fd) {
    Close();
    FFd = Fd;
  }
  void Close() {
    if (FFd >= 0) ::close(FFd);
    FFd = -1;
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
