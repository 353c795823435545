#include "copy/sha256_stream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>


TSha256Stream::TSha256Stream() : FContext(EVP_MD_CTX_new()) {
  if (!FContext || EVP_DigestInit_ex(FContext, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(FContext);
    throw std::runtime_error("SHA-256 is not available");
  }
}

TSha256Stream::~TSha256Stream() { EVP_MD_CTX_free(FContext); }

void TSha256Stream::Update(const void* Data, size_t Size) {
  if (Size > 0) EVP_DigestUpdate(FContext, Data, Size);
}

void Sha256UpdateZeros(EVP_MD_CTX* Context, uint64_t Count) {
  static const unsigned char kZeros[65536] = {};
  while (Count > 0) {
    const size_t step = Count < sizeof(kZeros) ? static_cast<size_t>(Count) : sizeof(kZeros);
    EVP_DigestUpdate(Context, kZeros, step);
    Count -= step;
  }
}

void TSha256Stream::UpdateZeros(uint64_t Count) { Sha256UpdateZeros(FContext, Count); }

std::string TSha256Stream::FinalHex() {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(FContext, digest, &length);
  EVP_DigestInit_ex(FContext, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[digest[i] >> 4];
    text += kHex[digest[i] & 15];
  }
  return text;
}

TParallelSha256::TParallelSha256() : FThread([this] { Run(); }) {}

TParallelSha256::~TParallelSha256() {
  {
    std::lock_guard<std::mutex> lock(FLock);
    FQuit = true;
  }
  FChanged.notify_all();
  FThread.join();
}

void TParallelSha256::Run() {
  std::unique_lock<std::mutex> lock(FLock);
  for (;;) {
    FChanged.wait(lock, [this] { return FBusy || FQuit; });
    if (!FBusy) return;
    const void* data = FData;
    const size_t size = FSize;
    const uint64_t zeros = FZeros;
    lock.unlock();
    if (zeros > 0) FStream.UpdateZeros(zeros);
    FStream.Update(data, size);
    lock.lock();
    FBusy = false;
    FData = nullptr;
    FSize = 0;
    FZeros = 0;
    FChanged.notify_all();
  }
}

void TParallelSha256::Submit(const void* Data, size_t Size) {
  std::unique_lock<std::mutex> lock(FLock);
  FChanged.wait(lock, [this] { return !FBusy; });
  FData = Data;
  FSize = Size;
  FBusy = true;
  FChanged.notify_all();
}

void TParallelSha256::SubmitZeros(uint64_t Count) {
  std::unique_lock<std::mutex> lock(FLock);
  FChanged.wait(lock, [this] { return !FBusy; });
  FZeros = Count;
  FBusy = true;
  FChanged.notify_all();
}

void TParallelSha256::Wait() {
  std::unique_lock<std::mutex> lock(FLock);
  FChanged.wait(lock, [this] { return !FBusy; });
}

std::string TParallelSha256::FinalHex() {
  Wait();
  return FStream.FinalHex();
}

namespace {
constexpr size_t kReadBlock = 4 * 1024 * 1024;
constexpr size_t kAlignment = 4096;
constexpr int64_t kZerosStep = 256LL * 1024 * 1024;  // zeros hashed between two looks at Stop

struct TFreeDeleter {
  void operator()(void* P) const { std::free(P); }
};
}  // namespace

std::string Sha256OfFileUncached(int Fd, std::string& Error, const std::function<bool()>& Stop,
                                 const std::function<void(int64_t)>& OnProgress) {
  TParallelSha256 hasher;
  return HashFileUncached(Fd, hasher, Error, Stop, OnProgress);
}

std::string HashFileUncached(int Fd, TStreamHasher& Hasher, std::string& Error, const std::function<bool()>& Stop,
                             const std::function<void(int64_t)>& OnProgress) {
  std::unique_ptr<char, TFreeDeleter> buffer(static_cast<char*>(std::aligned_alloc(kAlignment, kReadBlock)));
  if (!buffer) {
    Error = std::strerror(ENOMEM);
    return "";
  }
  // Pages this machine still holds would answer instead of the disk; O_DIRECT goes past them, and where the
  // filesystem refuses it they are dropped (pages of a file being written are kept by the kernel anyway).
  const int flags = fcntl(Fd, F_GETFL);
  const bool direct = flags >= 0 && fcntl(Fd, F_SETFL, flags | O_DIRECT) == 0;
  posix_fadvise(Fd, 0, 0, POSIX_FADV_DONTNEED);
  // Two buffers: the hasher may still read one while the next piece is read into the other.
  std::unique_ptr<char, TFreeDeleter> second(static_cast<char*>(std::aligned_alloc(kAlignment, kReadBlock)));
  if (!second) {
    Error = std::strerror(ENOMEM);
    return "";
  }
  int64_t offset = 0;
  bool useDirect = direct;
  // The holes of a sparse copy are hashed as the zeros they read as, without being read: a copy of a
  // large, mostly empty image is checked in the time its data takes.
  struct stat st {};
  bool holes = fstat(Fd, &st) == 0 && S_ISREG(st.st_mode);
  const int64_t size = holes ? static_cast<int64_t>(st.st_size) : 0;
  for (;;) {
    if (Stop && Stop()) {
      Error = "stopped";
      break;
    }
    size_t want = kReadBlock;
    if (holes && offset < size) {
      off_t data = lseek(Fd, offset, SEEK_DATA);
      if (data < 0 && errno == ENXIO) data = size;  // nothing but a hole up to the end
      if (data < 0) {
        holes = false;  // the filesystem cannot tell: everything is read
      } else {
        const int64_t zerosEnd = std::min<int64_t>(data, size) / kAlignment * kAlignment;
        if (zerosEnd > offset) {
          const int64_t step = std::min<int64_t>(zerosEnd - offset, kZerosStep);
          Hasher.SubmitZeros(static_cast<uint64_t>(step));
          offset += step;
          if (OnProgress) OnProgress(step);
          continue;
        }
        const off_t hole = lseek(Fd, offset, SEEK_HOLE);
        if (hole > offset)
          want = std::min<size_t>(kReadBlock, (static_cast<uint64_t>(hole - offset) + kAlignment - 1) / kAlignment * kAlignment);
      }
    }
    ssize_t got = pread(Fd, buffer.get(), want, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EINVAL && useDirect) {
      // Some filesystems take the flag but refuse the reads.
      fcntl(Fd, F_SETFL, flags);
      useDirect = false;
      continue;
    }
    if (got < 0) {
      Error = std::strerror(errno);
      break;
    }
    if (got == 0) break;
    Hasher.Submit(buffer.get(), static_cast<size_t>(got));
    buffer.swap(second);
    if (!useDirect) posix_fadvise(Fd, offset, got, POSIX_FADV_DONTNEED);
    offset += got;
    if (OnProgress) OnProgress(got);
  }
  if (direct) fcntl(Fd, F_SETFL, flags);
  const std::string checksum = Hasher.FinalHex();  // also when failed: the buffers end here
  return Error.empty() ? checksum : "";
}
