#pragma once
// The settings file as an INI text: "[Section]" lines open sections, "Key=Value" lines hold values.
//
// Behaves like the Windows private-profile functions the settings format was made with: section and key
// names match without regard to letter case (Unicode-aware); the first section of a name and the first
// key of a name in it win; blanks around names and values are dropped and a value enclosed in a pair of
// matching quotes loses them; a value is read up to 2047 characters; a written key replaces the old
// value in its own line, a new key goes after the last key of its section, a new section at the end
// (or, when it was erased from this object before, back where it stood);
// lines that are neither section nor key (comments, junk) are kept as they are.
//
// Files are read as UTF-8 (a byte order mark is skipped), and any line that is not valid UTF-8 as
// Windows-1252, so that a file written on Windows keeps its umlauts; UTF-16 files with a byte order mark
// are read too. They are written as UTF-8 with the line ends of the file as it was read (the first line
// end decides; a new file gets CRLF).
//
// Writes are held in memory until UpdateFile(), which replaces the file atomically (temporary file in
// the same folder with mode 0600, fsync, rename), so a failed save never leaves half a file behind.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <vector>

// A settings file that cannot be written: "In <path> kann nicht geschrieben werden".
class EIniFileException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TIniFile {
 public:
  // Longest value (in characters) that a read returns; longer values are cut.
  static constexpr size_t MaxValueLength = 2047;
  // Files larger than this are not read (and so not overwritten either).
  static constexpr int64_t MaxFileSize = 64 * 1024 * 1024;

  // Reads the file. A missing file gives an empty object; a file that exists but cannot be read (no
  // access, a directory, not a regular file, too large) gives an empty object too, with ReadFailed()
  // set, and UpdateFile() then refuses to replace it.
  explicit TIniFile(const std::string& FileName);
  ~TIniFile();
  TIniFile(const TIniFile&) = delete;
  TIniFile& operator=(const TIniFile&) = delete;

  const std::string& FileName() const { return FFileName; }
  bool ReadFailed() const { return FReadFailed; }
  // Something was written or erased since the file was read or last updated.
  bool Modified() const { return FModified; }

  std::string ReadString(const std::string& Section, const std::string& Ident, const std::string& Default) const;
  // Decimal, or hexadecimal after "0x"/"0X" when the value is longer than two characters; a value that
  // is no valid 32-bit integer gives Default.
  int32_t ReadInteger(const std::string& Section, const std::string& Ident, int32_t Default) const;
  // Read as an integer: anything other than 0 is true.
  bool ReadBool(const std::string& Section, const std::string& Ident, bool Default) const;

  // Line breaks in a value become blanks (a value cannot span lines, and must not be able to add keys);
  // a value that would lose blanks or quotes on reading is written in double quotes.
  void WriteString(const std::string& Section, const std::string& Ident, const std::string& Value);
  void WriteInteger(const std::string& Section, const std::string& Ident, int32_t Value);
  void WriteBool(const std::string& Section, const std::string& Ident, bool Value);

  bool SectionExists(const std::string& Section) const;
  bool ValueExists(const std::string& Section, const std::string& Ident) const;
  // Section names in file order, and the key names of a section in file order.
  std::vector<std::string> ReadSections() const;
  std::vector<std::string> ReadSection(const std::string& Section) const;

  // Removes every section of that name with all its lines.
  void EraseSection(const std::string& Section);
  // Removes every key of the section but keeps its other lines (comments, blank lines); keys written
  // next go where its first key stood.
  void EraseKeys(const std::string& Section);
  void DeleteKey(const std::string& Section, const std::string& Ident);

  // Writes the whole file atomically. Raises EIniFileException "In <path> kann nicht geschrieben werden"
  // when it cannot; the file on disk is then unchanged. Through a symbolic link the file it leads to is
  // replaced, but only when the link belongs to root, to us, or to the owner of that file.
  void UpdateFile();

  // What a read never sees: a key given again in its section, or a section given again (Key empty), in
  // file order. Value is the ignored value of the key.
  struct TDuplicate {
    std::string Section;
    std::string Key;
    std::string Value;
  };
  std::vector<TDuplicate> Duplicates() const;

  // The file's text as UpdateFile() would write it.
  std::string Text() const;

  // Parses a value as ReadInteger does.
  static bool TryParseInteger(const std::string& Value, int32_t& Result);

 private:
  struct TLine {
    std::string Raw;       // the line as it stands in the file (without line end)
    bool IsKey = false;
    std::string Key;       // trimmed key name
    size_t ValuePos = 0;   // offset of the value in Raw
  };
  struct TSection {
    std::string Name;      // trimmed name; empty for the lines before the first section
    std::string Folded;    // lower-case name
    bool HasHeader = false;
    std::string Header;    // the header line as it stands
    std::vector<TLine> Lines;
    std::unordered_map<std::string, size_t> Keys;  // lower-case key -> first line with it
    size_t KeyEnd = 0;     // just after the last key line: where new keys go
    void Reindex();
  };

  void Parse(const std::string& Content);
  void ReindexSections();
  const TSection* FindSection(const std::string& Section) const;
  TSection* FindSection(const std::string& Section);
  const TLine* FindLine(const std::string& Section, const std::string& Ident) const;
  [[noreturn]] void WriteError(const std::string& Reason = "") const;

  std::string FFileName;
  bool FReadFailed = false;
  bool FModified = false;
  std::string FLineEnd = "\r\n";
  std::vector<std::unique_ptr<TSection>> FSections;  // FSections[0] holds the lines before any header
  std::unordered_map<std::string, size_t> FSectionIndex;  // lower-case name -> first section with it
  std::unordered_map<std::string, size_t> FErasedAt;      // lower-case name -> where it stood when erased
};
