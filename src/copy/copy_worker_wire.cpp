/*
 * Encodes and decodes the messages on the pipe between a run and its worker. Each frame is a
 * 4-byte little-endian length, then the kind letter, then the fields: numbers as 8 little-endian
 * bytes, and texts as a 4-byte length followed by their bytes. WriteWireMessage and
 * ReadWireMessage move whole frames over a blocking descriptor. TWireBuffer cuts frames out of
 * bytes that arrive in pieces.
 */
#include "copy/copy_worker_wire.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {
void PutU32(std::string& Out, uint32_t Value) {
  for (int i = 0; i < 4; ++i) Out.push_back(static_cast<char>((Value >> (8 * i)) & 0xff));
}
uint32_t GetU32(const char* At) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(At[i])) << (8 * i);
  return v;
}

// Retries when a signal interrupts the read. A zero read (the pipe's end) or an error answers
// false, even after part of the data has arrived.
bool ReadAll(int Fd, char* Data, size_t Size) {
  while (Size > 0) {
    ssize_t n = read(Fd, Data, Size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    Data += n;
    Size -= static_cast<size_t>(n);
  }
  return true;
}
}  // namespace

TWireMessage& TWireMessage::Int(int64_t Value) {
  for (int i = 0; i < 8; ++i) FData.push_back(static_cast<char>((static_cast<uint64_t>(Value) >> (8 * i)) & 0xff));
  return *this;
}

TWireMessage& TWireMessage::Text(const std::string& Value) {
  PutU32(FData, static_cast<uint32_t>(Value.size()));
  FData += Value;
  return *this;
}

std::string TWireMessage::Frame() const {
  std::string out;
  // The length counts the kind letter: 12 bytes of fields give a length of 13, so the frame is 17
  // bytes.
  PutU32(out, static_cast<uint32_t>(FData.size() + 1));
  out.push_back(FKind);
  out += FData;
  return out;
}

TWireMessage TWireMessage::Parse(char Kind, std::string Payload) {
  TWireMessage m(Kind);
  m.FData = std::move(Payload);
  return m;
}

int64_t TWireMessage::NextInt() {
  // On a short field, Ok() turns false and the read position stays where it was.
  if (FData.size() - FRead < 8) {
    FOk = false;
    return 0;
  }
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<unsigned char>(FData[FRead + i])) << (8 * i);
  FRead += 8;
  return static_cast<int64_t>(v);
}

std::string TWireMessage::NextText() {
  if (FData.size() - FRead < 4) {
    FOk = false;
    return {};
  }
  uint32_t size = GetU32(FData.data() + FRead);
  // Subtracts from the remainder instead of adding to FRead, so a huge size cannot overflow.
  // Example: 10 bytes left and a size of 7 gives 10-4=6, less than 7, so the read fails.
  if (FData.size() - FRead - 4 < size) {
    FOk = false;
    return {};
  }
  std::string text = FData.substr(FRead + 4, size);
  FRead += 4 + size;
  return text;
}

bool WriteWireMessage(int Fd, const TWireMessage& Message) {
  const std::string frame = Message.Frame();
  const char* data = frame.data();
  size_t size = frame.size();
  while (size > 0) {
    ssize_t n = write(Fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

bool ReadWireMessage(int Fd, TWireMessage& Message) {
  char head[5];
  if (!ReadAll(Fd, head, 4)) return false;
  uint32_t size = GetU32(head);
  // A length of 0 is refused: body[0] below needs at least the kind letter.
  if (size == 0 || size > kMaxWireMessage) return false;
  std::string body(size, '\0');
  if (!ReadAll(Fd, body.data(), size)) return false;
  Message = TWireMessage::Parse(body[0], body.substr(1));
  return true;
}

bool TWireBuffer::Next(TWireMessage& Message) {
  if (FBroken || FBytes.size() < 4) return false;
  uint32_t size = GetU32(FBytes.data());
  // A bad length marks the stream broken for good; later Appends never make Next succeed again.
  if (size == 0 || size > kMaxWireMessage) {
    FBroken = true;
    return false;
  }
  // The frame is incomplete, so its bytes wait for the next Append.
  if (FBytes.size() < 4 + static_cast<size_t>(size)) return false;
  Message = TWireMessage::Parse(FBytes[4], FBytes.substr(5, size - 1));
  FBytes.erase(0, 4 + static_cast<size_t>(size));
  return true;
}
