/*
 * Keeps an INI file in memory as a list of sections of raw lines, so a save writes every comment
 * and unknown line back unchanged. The constructor reads the file within size and type limits,
 * DecodeContent turns its encoding into UTF-8, and Parse splits it into sections and key lines.
 * The key and section indexes map lower-case names to the first occurrence, and they must be
 * rebuilt after any change that shifts positions. Reads go through FindSection and FindLine,
 * writes edit the lines and set FModified, and UpdateFile renders Text() and replaces the file in
 * its folder.
 */
#include "config/inifile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "util/file_descriptor.h"
#include "util/textcase.h"
#include "util/utf16.h"
#include "util/writer_temporary.h"

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Blanks are spaces and tabs only; From and To bound the part to trim, and a To past the end is
// clamped.
std::string Trim(const std::string& s, size_t From = 0, size_t To = std::string::npos) {
  if (To > s.size()) To = s.size();
  while (From < To && IsBlank(s[From])) ++From;
  while (To > From && IsBlank(s[To - 1])) --To;
  return s.substr(From, To - From);
}

// Windows-1252 to Unicode for 0x80..0x9F; the five unassigned bytes keep their value, as Windows'
// own conversion does.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Called for a line that is not valid UTF-8; each byte becomes one code point, 0xA0 to 0xFF
// keeping their own value and 0x80 to 0x9F going through kCp1252High.
std::string Cp1252ToUtf8(const std::string& s) {
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  for (const char ch : s) {
    const unsigned char b = static_cast<unsigned char>(ch);
    if (b < 0x80)
      out += ch;
    else if (b < 0xA0)
      AppendUtf8(out, kCp1252High[b - 0x80]);
    else
      AppendUtf8(out, b);
  }
  return out;
}

constexpr char kUtf8Bom[] = "\xEF\xBB\xBF";

// Text of the whole file as UTF-8, whatever it was written in.
std::string DecodeRaw(const std::string& Raw) {
  // FF FE marks UTF-16 little-endian and FE FF big-endian; big-endian bytes are swapped pairwise
  // and go through the same little-endian conversion. Anything else stays as it is and is sorted
  // out line by line in Parse.
  if (Raw.size() >= 2 && static_cast<unsigned char>(Raw[0]) == 0xFF && static_cast<unsigned char>(Raw[1]) == 0xFE)
    return Utf16LEToUtf8(reinterpret_cast<const uint8_t*>(Raw.data()) + 2, Raw.size() - 2);
  if (Raw.size() >= 2 && static_cast<unsigned char>(Raw[0]) == 0xFE && static_cast<unsigned char>(Raw[1]) == 0xFF) {
    std::vector<uint8_t> swapped(Raw.begin() + 2, Raw.end());
    for (size_t i = 0; i + 1 < swapped.size(); i += 2) std::swap(swapped[i], swapped[i + 1]);
    return Utf16LEToUtf8(swapped);
  }
  return Raw;
}

// Every byte order mark at the start goes, not only the first: a file that an editor or a
// concatenation gave two would otherwise hide its first section behind the second mark, and a save
// (which writes no mark) would bring that section back to life with values nobody checked.
std::string DecodeContent(const std::string& Raw) {
  std::string text = DecodeRaw(Raw);
  size_t start = 0;
  while (text.compare(start, 3, kUtf8Bom) == 0) start += 3;
  return start ? text.substr(start) : text;
}

// Cuts a UTF-8 text after Max code points.
void TruncateChars(std::string& s, size_t Max) {
  // Counts lead bytes, the ones that are not continuation bytes; the cut lands before the lead
  // byte of code point Max + 1, so no character is split, and a shorter text is left whole.
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (chars == Max) {
        s.resize(i);
        return;
      }
      ++chars;
    }
  }
}

// The value of a key line: trimmed, and without a pair of matching quotes around it.
std::string Unquoted(const std::string& Raw, size_t ValuePos) {
  std::string v = Trim(Raw, ValuePos);
  // Only the same quote at both ends is removed, and only once: a value written as ""x"" reads as
  // "x" with its quotes.
  if (v.size() >= 2 && v.front() == v.back() && (v.front() == '"' || v.front() == '\''))
    v = v.substr(1, v.size() - 2);
  return v;
}

std::string EncodeValue(const std::string& Value) {
  std::string v = Value;
  // Each CR and each LF becomes its own blank, so a CRLF turns into two blanks.
  for (char& c : v)
    if (c == '\r' || c == '\n') c = ' ';
  const bool blankAtEnds = !v.empty() && (IsBlank(v.front()) || IsBlank(v.back()));
  const bool quoted = v.size() >= 2 && v.front() == v.back() && (v.front() == '"' || v.front() == '\'');
  // Example: the value "x" with its quotes is written as ""x"", and Unquoted takes only the outer
  // pair off again.
  if (blankAtEnds || quoted) return '"' + v + '"';
  return v;
}

}  // namespace

// Rebuilds Keys from scratch; emplace keeps the first line of each lower-case key, which is what
// makes the first key win. KeyEnd ends one past the last key line, or at 0 when the section has no
// key.
void TIniFile::TSection::Reindex() {
  Keys.clear();
  KeyEnd = 0;
  for (size_t i = 0; i < Lines.size(); ++i)
    if (Lines[i].IsKey) {
      Keys.emplace(Utf8ToLower(Lines[i].Key), i);
      KeyEnd = i + 1;
    }
}

TIniFile::TIniFile(const std::string& FileName) : FFileName(FileName) {
  // FSections[0] exists even when nothing is read, for the lines before the first header.
  FSections.push_back(std::make_unique<TSection>());
  if (FFileName.empty()) return;
  // O_NONBLOCK keeps the open from waiting on something like a FIFO, which then fails the
  // regular-file check below.
  const int fd = open(FFileName.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    // A missing file, or a missing folder on its path, is an empty settings file that may be
    // written; any other open failure marks it unreadable so UpdateFile refuses to overwrite it.
    FReadFailed = errno != ENOENT && errno != ENOTDIR;
    return;
  }
  std::string raw;
  struct stat st;
  // The size is checked before reading and again while reading, since the file can grow after
  // fstat.
  bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size <= MaxFileSize;
  if (ok) {
    raw.reserve(static_cast<size_t>(st.st_size));
    char buf[65536];
    for (;;) {
      const ssize_t n = read(fd, buf, sizeof buf);
      // A read interrupted by a signal is retried.
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      raw.append(buf, static_cast<size_t>(n));
      if (static_cast<int64_t>(raw.size()) > MaxFileSize) {
        ok = false;
        break;
      }
    }
  }
  close(fd);
  if (!ok) {
    FReadFailed = true;
    return;
  }
  Parse(DecodeContent(raw));
}

TIniFile::~TIniFile() = default;

void TIniFile::Parse(const std::string& Content) {
  // Lines before the first header go to FSections[0], where they can never become keys.
  TSection* current = FSections.back().get();
  size_t pos = 0;
  while (pos < Content.size()) {
    // CRLF, LF and a lone CR all end a line, so no value can hold a line break.
    size_t end = Content.find_first_of("\r\n", pos);
    if (end == std::string::npos) end = Content.size();
    std::string line = Content.substr(pos, end - pos);
    // The first line end of the file sets FLineEnd for the whole file; a one-line file without a
    // line end keeps the CRLF default.
    if (pos == 0 && end < Content.size())
      FLineEnd = Content.compare(end, 2, "\r\n") == 0 ? "\r\n" : Content.substr(end, 1);
    // Example: in "a", CR, LF, "b" the line ends at 1 and pos becomes 3; a lone CR or LF moves on
    // by one.
    pos = end + ((end + 1 < Content.size() && Content[end] == '\r' && Content[end + 1] == '\n') ? 2 : 1);
    // Decided per line, so a file mixing UTF-8 lines with Windows-1252 lines keeps both readable.
    if (!IsValidUtf8(line)) line = Cp1252ToUtf8(line);

    size_t first = 0;
    while (first < line.size() && IsBlank(line[first])) ++first;
    // A line whose first non-blank is "[" opens a section even without a closing bracket, the name
    // then being everything after "["; the header keeps its original text for Text().
    if (first < line.size() && line[first] == '[') {
      auto section = std::make_unique<TSection>();
      size_t close = line.find(']', first + 1);
      if (close == std::string::npos) close = line.size();
      section->Name = Trim(line, first + 1, close);
      section->Folded = Utf8ToLower(section->Name);
      section->HasHeader = true;
      section->Header = std::move(line);
      current = section.get();
      FSections.push_back(std::move(section));
      continue;
    }
    TLine l;
    const size_t eq = line.find('=');
    // The key is what stands before the first "=", so a value may itself contain "="; a line
    // without "=" stays a plain line.
    if (eq != std::string::npos && current->HasHeader) {
      l.IsKey = true;
      l.Key = Trim(line, 0, eq);
      l.ValuePos = eq + 1;
    }
    l.Raw = std::move(line);
    current->Lines.push_back(std::move(l));
  }
  // Indexes are built once at the end, so every duplicate resolves to its first occurrence.
  for (auto& s : FSections) s->Reindex();
  ReindexSections();
}

void TIniFile::ReindexSections() {
  FSectionIndex.clear();
  for (size_t i = 0; i < FSections.size(); ++i)
    if (FSections[i]->HasHeader) FSectionIndex.emplace(FSections[i]->Folded, i);
}

const TIniFile::TSection* TIniFile::FindSection(const std::string& Section) const {
  // The name is trimmed and lower-cased just as Parse stored it, so " Main " finds [main].
  const auto it = FSectionIndex.find(Utf8ToLower(Trim(Section)));
  return it == FSectionIndex.end() ? nullptr : FSections[it->second].get();
}

TIniFile::TSection* TIniFile::FindSection(const std::string& Section) {
  // The non-const overload reuses the const lookup; the section belongs to this object, which is
  // not const here.
  return const_cast<TSection*>(static_cast<const TIniFile*>(this)->FindSection(Section));
}

const TIniFile::TLine* TIniFile::FindLine(const std::string& Section, const std::string& Ident) const {
  const TSection* s = FindSection(Section);
  if (!s) return nullptr;
  const auto it = s->Keys.find(Utf8ToLower(Trim(Ident)));
  return it == s->Keys.end() ? nullptr : &s->Lines[it->second];
}

std::string TIniFile::ReadString(const std::string& Section, const std::string& Ident,
                                 const std::string& Default) const {
  const TLine* l = FindLine(Section, Ident);
  if (!l) return Default;
  std::string v = Unquoted(l->Raw, l->ValuePos);
  // Only the returned copy is cut; the line kept in memory and written back stays whole.
  TruncateChars(v, MaxValueLength);
  return v;
}

bool TIniFile::TryParseInteger(const std::string& Value, int32_t& Result) {
  const std::string& s = Value;
  // Hex needs at least one digit after the prefix: "0x" alone has size 2, takes the decimal path
  // and fails there on "x".
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    uint64_t v = 0;
    for (size_t i = 2; i < s.size(); ++i) {
      const char c = s[i];
      int d;
      if (c >= '0' && c <= '9')
        d = c - '0';
      else if (c >= 'a' && c <= 'f')
        d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F')
        d = c - 'A' + 10;
      else
        return false;
      v = (v << 4) | static_cast<uint64_t>(d);
      // Checked after each digit, so overflow stops the loop early; leading zeros keep v at 0, so
      // 0x000000FF is still accepted.
      if (v > 0xFFFFFFFFu) return false;
    }
    // Eight hexadecimal digits cover the whole 32 bits: 0xFFFFFFFF is -1.
    Result = static_cast<int32_t>(static_cast<uint32_t>(v));
    return true;
  }
  size_t i = 0;
  bool negative = false;
  // No blanks are accepted here; ReadString has already trimmed the value.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
  if (i == s.size()) return false;
  int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
    // The bound INT32_MAX + 1 lets "-2147483648" through while stopping v early; "2147483648" is
    // then rejected below.
    if (v > int64_t{INT32_MAX} + 1) return false;
  }
  if (negative) v = -v;
  if (v > INT32_MAX || v < INT32_MIN) return false;
  Result = static_cast<int32_t>(v);
  return true;
}

int32_t TIniFile::ReadInteger(const std::string& Section, const std::string& Ident, int32_t Default) const {
  // A missing key reads as an empty string, which TryParseInteger rejects, so it gives Default.
  const std::string s = ReadString(Section, Ident, "");
  int32_t v;
  return TryParseInteger(s, v) ? v : Default;
}

bool TIniFile::ReadBool(const std::string& Section, const std::string& Ident, bool Default) const {
  // Example: a stored "yes" is no integer and gives Default, not true.
  return ReadInteger(Section, Ident, Default ? 1 : 0) != 0;
}

void TIniFile::WriteString(const std::string& Section, const std::string& Ident, const std::string& Value) {
  const std::string key = Trim(Ident);
  const std::string raw = key + "=" + EncodeValue(Value);
  // FModified is set even when the value written equals the old one.
  FModified = true;
  TSection* s = FindSection(Section);
  if (!s) {
    auto ns = std::make_unique<TSection>();
    ns->Name = Trim(Section);
    ns->Folded = Utf8ToLower(ns->Name);
    ns->HasHeader = true;
    // A new section's header is written in the plain form "[Name]".
    ns->Header = "[" + ns->Name + "]";
    s = ns.get();
    // A section erased and written anew goes back where it was, so the file keeps its layout.
    const auto erased = FErasedAt.find(ns->Folded);
    if (erased != FErasedAt.end()) {
      // Clamped, since sections erased in the meantime can have shortened the list below the
      // remembered position.
      const size_t at = std::min(erased->second, FSections.size());
      FErasedAt.erase(erased);
      FSections.insert(FSections.begin() + static_cast<std::ptrdiff_t>(at), std::move(ns));
      // An insertion shifts the sections behind it, so the whole index is rebuilt; an append only
      // adds its own entry.
      ReindexSections();
    } else {
      FSectionIndex.emplace(ns->Folded, FSections.size());
      FSections.push_back(std::move(ns));
    }
  }
  const std::string folded = Utf8ToLower(key);
  TLine line;
  line.IsKey = true;
  line.Key = key;
  line.ValuePos = key.size() + 1;
  line.Raw = raw;
  const auto it = s->Keys.find(folded);
  // The first line of that key is overwritten with the key as spelled now, so its letter case may
  // change; later duplicates stay as they are.
  if (it != s->Keys.end()) {
    s->Lines[it->second] = std::move(line);
    return;
  }
  // After the last key of the section, so blank lines and comments ahead of the next section stay
  // there. Only non-key lines follow that point, so the key index keeps its positions.
  const size_t pos = s->KeyEnd;
  // In a section without keys KeyEnd is 0, so the new key goes first, above any comment lines;
  // after EraseKeys it goes where the first key stood.
  s->Lines.insert(s->Lines.begin() + static_cast<std::ptrdiff_t>(pos), std::move(line));
  s->Keys.emplace(folded, pos);
  s->KeyEnd = pos + 1;
}

void TIniFile::WriteInteger(const std::string& Section, const std::string& Ident, int32_t Value) {
  WriteString(Section, Ident, std::to_string(Value));
}

void TIniFile::WriteBool(const std::string& Section, const std::string& Ident, bool Value) {
  WriteString(Section, Ident, Value ? "1" : "0");
}

bool TIniFile::SectionExists(const std::string& Section) const { return FindSection(Section) != nullptr; }

bool TIniFile::ValueExists(const std::string& Section, const std::string& Ident) const {
  return FindLine(Section, Ident) != nullptr;
}

std::vector<std::string> TIniFile::ReadSections() const {
  std::vector<std::string> names;
  for (const auto& s : FSections)
    if (s->HasHeader) names.push_back(s->Name);
  return names;
}

std::vector<std::string> TIniFile::ReadSection(const std::string& Section) const {
  std::vector<std::string> keys;
  if (const TSection* s = FindSection(Section))
    for (size_t i = 0; i < s->Lines.size(); ++i)
      if (s->Lines[i].IsKey && s->Keys.at(Utf8ToLower(s->Lines[i].Key)) == i) keys.push_back(s->Lines[i].Key);
  return keys;
}

void TIniFile::EraseSection(const std::string& Section) {
  const std::string folded = Utf8ToLower(Trim(Section));
  const size_t before = FSections.size();
  // Only the position of the first section of the name is remembered, for WriteString to put a new
  // one back there.
  for (size_t i = 0; i < FSections.size(); ++i)
    if (FSections[i]->HasHeader && FSections[i]->Folded == folded) {
      FErasedAt[folded] = i;
      break;
    }
  // Every section of the name goes, duplicates included; the index is rebuilt only when something
  // was removed.
  std::erase_if(FSections, [&](const std::unique_ptr<TSection>& s) { return s->HasHeader && s->Folded == folded; });
  if (FSections.size() != before) {
    FModified = true;
    ReindexSections();
  }
}

void TIniFile::EraseKeys(const std::string& Section) {
  TSection* s = FindSection(Section);
  if (!s) return;
  // first becomes the position of the first key; with no key at all nothing changes, not even
  // FModified.
  size_t first = s->Lines.size();
  for (size_t i = 0; i < s->Lines.size(); ++i)
    if (s->Lines[i].IsKey) {
      first = i;
      break;
    }
  if (first == s->Lines.size()) return;
  std::erase_if(s->Lines, [](const TLine& l) { return l.IsKey; });
  FModified = true;
  // Reindex leaves KeyEnd at 0 with no keys left; the lines before the first key were no keys and
  // have not moved, so first still marks the spot right after them.
  s->Reindex();
  // The comments that stood above the keys stay above them.
  s->KeyEnd = first;
}

void TIniFile::DeleteKey(const std::string& Section, const std::string& Ident) {
  TSection* s = FindSection(Section);
  if (!s) return;
  const std::string folded = Utf8ToLower(Trim(Ident));
  const size_t before = s->Lines.size();
  // Every line of that key goes, duplicates included.
  std::erase_if(s->Lines, [&](const TLine& l) { return l.IsKey && Utf8ToLower(l.Key) == folded; });
  if (s->Lines.size() != before) {
    FModified = true;
    s->Reindex();
  }
}

std::vector<TIniFile::TDuplicate> TIniFile::Duplicates() const {
  std::vector<TDuplicate> found;
  for (size_t i = 0; i < FSections.size(); ++i) {
    const TSection& s = *FSections[i];
    if (!s.HasHeader) continue;
    // A section that the index does not point to is a later one of the same name, reported with an
    // empty Key; inside it, as in every section, only keys repeated within that section are
    // listed.
    if (FSectionIndex.at(s.Folded) != i) found.push_back({s.Name, "", ""});
    for (size_t j = 0; j < s.Lines.size(); ++j) {
      const TLine& l = s.Lines[j];
      if (!l.IsKey || s.Keys.at(Utf8ToLower(l.Key)) == j) continue;
      found.push_back({s.Name, l.Key, Unquoted(l.Raw, l.ValuePos)});
    }
  }
  return found;
}

// Sections and lines in memory order, each line closed by FLineEnd, so the last line always gets a
// line end; FSections[0] has no header, so its lines come first.
std::string TIniFile::Text() const {
  std::string out;
  for (const auto& s : FSections) {
    if (s->HasHeader) out += s->Header + FLineEnd;
    for (const TLine& l : s->Lines) out += l.Raw + FLineEnd;
  }
  return out;
}

void TIniFile::WriteError(const std::string& Reason) const {
  throw EIniFileException("In " + FFileName + " kann nicht geschrieben werden" + (Reason.empty() ? "" : ": " + Reason));
}

void TIniFile::UpdateFile() {
  // A file we could not read would lose everything in it.
  if (FFileName.empty()) WriteError();
  if (FReadFailed) WriteError("die Datei konnte zuvor nicht gelesen werden");

  // A settings file that is a symbolic link stays one: the file it points to is replaced. But only a
  // file that the link's owner could have written: a link that someone else made must not let a save of
  // ours replace a file of root's (or of a third user's) choosing.
  std::string target = FFileName;
  struct stat lst;
  if (lstat(target.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    // A link that realpath cannot resolve keeps its own path as the target.
    if (char* real = realpath(target.c_str(), nullptr)) {
      target = real;
      std::free(real);
      struct stat st;
      // A link owned by root or by the effective user may lead to any file; anyone else's link
      // only to a file of the same owner, and a target that stat cannot reach counts as a
      // mismatch.
      const bool ownLink = lst.st_uid == 0 || lst.st_uid == geteuid();
      if (!ownLink && (stat(target.c_str(), &st) != 0 || st.st_uid != lst.st_uid))
        WriteError("der symbolische Link gehört einem anderen Benutzer als die Datei, auf die er zeigt");
    }
  }
  const size_t slash = target.rfind('/');
  // Example: "a.ini" gives folder ".", "/a.ini" gives "/", and "/x/y/a.ini" gives "/x/y".
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : target.substr(0, slash));

  const std::string text = Text();
  // Everything from here on happens relative to the folder opened once.
  const std::string name = slash == std::string::npos ? target : target.substr(slash + 1);
  TFileDescriptor folder(open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder.Valid()) WriteError(dir + ": " + std::strerror(errno));
  const std::string replaceError = ReplaceFileAt(folder.Fd(), name, name, text, 0600);
  if (!replaceError.empty()) WriteError(replaceError);
  // Cleared only after a successful replace; every failure above throws before this line.
  FModified = false;
}
