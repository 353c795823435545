#pragma once
// The messages between a run and its copy worker: a kind letter and fields (numbers, texts), framed by
// their length, over a pipe.

#include <cstdint>
#include <string>

class TWireMessage {
 public:
  explicit TWireMessage(char Kind = 0) : FKind(Kind) {}
  char Kind() const { return FKind; }
  TWireMessage& Int(int64_t Value);
  TWireMessage& Text(const std::string& Value);
  // The framed bytes.
  std::string Frame() const;

  // Reading a received message field by field; a missing field reads as 0 / empty and makes Ok() false.
  static TWireMessage Parse(char Kind, std::string Payload);
  int64_t NextInt();
  std::string NextText();
  bool Ok() const { return FOk; }

 private:
  char FKind;
  std::string FData;
  size_t FRead = 0;
  bool FOk = true;
};

// The largest message accepted (a list of file names, a log line).
constexpr uint32_t kMaxWireMessage = 16 * 1024 * 1024;

// Writes a whole frame; false when the other side is gone.
bool WriteWireMessage(int Fd, const TWireMessage& Message);
// Reads one whole frame, waiting as long as it takes; false at the end of the pipe or on garbage.
bool ReadWireMessage(int Fd, TWireMessage& Message);

// Collects bytes that arrive in pieces and cuts them into messages.
class TWireBuffer {
 public:
  void Append(const char* Data, size_t Size) { FBytes.append(Data, Size); }
  // The next complete message; false when none is complete yet (or the stream is garbage: Broken()).
  bool Next(TWireMessage& Message);
  bool Broken() const { return FBroken; }

 private:
  std::string FBytes;
  bool FBroken = false;
};
