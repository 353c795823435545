/*
 * Builds the report mail's wire text from a TMailMessage and reads the address lists it carries.
 * ParseAddressList splits a list into entries and ParseEntry turns each into a name and an
 * address. Compose writes Date, Message-ID, the sender headers, To and Cc (through AddressHeader),
 * Subject and the priority headers, then the Base64 body and, when there are inline images, one
 * part per image inside a multipart/related frame. Recipients reads the same three lists for the
 * envelope, so a BCC address reaches the server but never a header.
 */
#include "report/mail_message.h"

#include <cctype>

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "report/mail_encoding.h"

namespace {

std::string Trim(const std::string& Text) {
  const size_t First = Text.find_first_not_of(" \t");
  if (First == std::string::npos) return std::string();
  const size_t Last = Text.find_last_not_of(" \t");
  return Text.substr(First, Last - First + 1);
}

std::string Unquote(const std::string& Text) {
  if (Text.size() < 2 || Text.front() != '"' || Text.back() != '"') return Text;
  std::string Out;
  for (size_t i = 1; i + 1 < Text.size(); ++i) {
    if (Text[i] == '\\' && i + 2 < Text.size()) ++i;
    Out += Text[i];
  }
  return Out;
}

// rfind takes the last angle brackets, so a name holding "<" still parses; without a bracket pair
// the whole entry, already trimmed by the caller, is the address and the name stays empty.
TMailAddress ParseEntry(const std::string& Entry) {
  TMailAddress Result;
  const size_t Open = Entry.rfind('<');
  const size_t Close = Entry.rfind('>');
  if (Open != std::string::npos && Close != std::string::npos && Close > Open) {
    Result.Name = Unquote(Trim(Entry.substr(0, Open)));
    Result.Address = Trim(Entry.substr(Open + 1, Close - Open - 1));
  } else {
    Result.Address = Entry;
  }
  return Result;
}

// Entries after the first go on continuation lines (comma, CR LF, blank), so a long list never
// makes one long header line.
std::string AddressHeader(const std::vector<TMailAddress>& List) {
  std::string Out;
  for (const auto& A : List) {
    if (!Out.empty()) Out += ",\r\n ";
    Out += A.Name.empty() ? A.Address : EncodeDisplayName(A.Name) + " <" + A.Address + ">";
  }
  return Out;
}

// Returns 2 * Bytes lowercase hex digits; when RAND_bytes reports failure, std::rand fills the
// buffer instead, so a Message-ID or boundary is still produced.
std::string HexRandom(size_t Bytes) {
  std::vector<unsigned char> Buf(Bytes);
  if (RAND_bytes(Buf.data(), static_cast<int>(Buf.size())) != 1) {
    for (size_t i = 0; i < Bytes; ++i) Buf[i] = static_cast<unsigned char>(std::rand());
  }
  std::string Out;
  char Hex[3];
  for (unsigned char B : Buf) {
    std::snprintf(Hex, sizeof Hex, "%02x", B);
    Out += Hex;
  }
  return Out;
}

// Keeps only letters, digits, "." and "-" from the text after the last "@", so the Message-ID's
// right side cannot carry a ">" or a blank; with no "@", or nothing left after filtering, a fixed
// local domain is used.
std::string MessageIdDomain(const std::string& Sender) {
  const size_t At = Sender.rfind('@');
  std::string Domain;
  if (At != std::string::npos)
    for (char C : Sender.substr(At + 1))
      if ((C >= 'a' && C <= 'z') || (C >= 'A' && C <= 'Z') || (C >= '0' && C <= '9') || C == '.' || C == '-')
        Domain += C;
  return Domain.empty() ? "pallaston.localdomain" : Domain;
}

// Priority 0 gives "X-Priority: 1 (Highest)", "Priority: urgent" and "Importance: high"; 4 gives
// "5 (Lowest)", "non-urgent" and "low". The normal value 2 and anything outside 0..4 add no
// header.
void PriorityHeaders(std::string& Out, int Priority) {
  static const char* const XPriority[] = {"1 (Highest)", "2 (High)", "3 (Normal)", "4 (Low)", "5 (Lowest)"};
  if (Priority < 0 || Priority > 4 || Priority == 2) return;
  Out += std::string("X-Priority: ") + XPriority[Priority] + "\r\n";
  Out += std::string("Priority: ") + (Priority < 2 ? "urgent" : "non-urgent") + "\r\n";
  Out += std::string("Importance: ") + (Priority < 2 ? "high" : "low") + "\r\n";
}


}  // namespace

std::vector<TMailAddress> ParseAddressList(const std::string& Input) {
  const std::string Text = SingleLine(Input);
  std::vector<TMailAddress> Result;
  std::string Entry;
  bool InQuotes = false;
  bool InAngle = false;
  auto Flush = [&] {
    const std::string Clean = Trim(Entry);
    Entry.clear();
    if (Clean.empty()) return;
    TMailAddress A = ParseEntry(Clean);
    if (!A.Address.empty()) Result.push_back(A);
  };
  for (size_t i = 0; i < Text.size(); ++i) {
    const char C = Text[i];
    // Inside quotes a backslash and the character after it are copied together, so an escaped
    // quote does not end the quoted part. Quote and bracket characters stay in the entry for
    // ParseEntry and Unquote. Example: "Doe, J" <j@x>; k@y gives two entries, since the comma
    // inside quotes does not split.
    if (InQuotes) {
      if (C == '\\' && i + 1 < Text.size()) {
        Entry += C;
        Entry += Text[++i];
        continue;
      }
      if (C == '"') InQuotes = false;
    } else if (C == '"') {
      InQuotes = true;
    } else if (C == '<') {
      InAngle = true;
    } else if (C == '>') {
      InAngle = false;
    } else if ((C == ';' || C == ',') && !InAngle) {
      Flush();
      continue;
    }
    Entry += C;
  }
  Flush();
  return Result;
}

std::string MailDate() {
  static const char* const Days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static const char* const Months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t T = std::time(nullptr);
  std::tm Local{};
  localtime_r(&T, &Local);
  // tm_gmtoff is the local offset from UTC in seconds; in minutes it is split into hours and
  // minutes, so -90 gives "-0130" and 330 gives "+0530".
  const long Offset = Local.tm_gmtoff / 60;
  char Buf[64];
  std::snprintf(Buf, sizeof Buf, "%s, %d %s %04d %02d:%02d:%02d %c%02ld%02ld", Days[Local.tm_wday], Local.tm_mday,
                Months[Local.tm_mon], Local.tm_year + 1900, Local.tm_hour, Local.tm_min, Local.tm_sec,
                Offset < 0 ? '-' : '+', (Offset < 0 ? -Offset : Offset) / 60, (Offset < 0 ? -Offset : Offset) % 60);
  return Buf;
}

std::vector<std::string> TMailMessage::Recipients() const {
  std::vector<std::string> Out;
  for (const std::string* List : {&To, &CC, &BCC})
    for (const auto& A : ParseAddressList(*List)) Out.push_back(A.Address);
  return Out;
}

std::string TMailMessage::Compose() const {
  // The sender goes into Sender, From, Reply-To and the Message-ID; with its line breaks removed
  // it cannot start a header of its own.
  const std::string Sender = SingleLine(SenderEmail);
  std::string Out;
  Out += "Date: " + MailDate() + "\r\n";
  Out += "Message-ID: <" + HexRandom(16) + "@" + MessageIdDomain(Sender) + ">\r\n";
  Out += "Sender: " + Sender + "\r\n";
  Out += "From: " + (SenderName.empty() ? Sender : EncodeDisplayName(SenderName) + " <" + Sender + ">") + "\r\n";
  Out += "Reply-To: " + Sender + "\r\n";
  const auto ToList = ParseAddressList(To);
  if (!ToList.empty()) Out += "To: " + AddressHeader(ToList) + "\r\n";
  const auto CCList = ParseAddressList(CC);
  if (!CCList.empty()) Out += "Cc: " + AddressHeader(CCList) + "\r\n";
  Out += "Subject: " + EncodeHeaderText(Subject) + "\r\n";
  PriorityHeaders(Out, Priority);
  Out += "MIME-Version: 1.0\r\n";
  const std::string BodyType = SingleLine(ContentType.empty() ? std::string("text/plain") : ContentType);
  // Base64 never holds "=_", so the boundary cannot occur inside a part.
  const std::string Boundary = "=_pallaston_" + HexRandom(12);
  // With images, the top-level type is multipart/related and the body's own type is named in its
  // type parameter; the body becomes the first part after the opening boundary. Without images the
  // body's headers stand directly in the message header.
  if (!InlineImages.empty()) {
    Out += "Content-Type: multipart/related; boundary=\"" + Boundary + "\"; type=\"" + BodyType + "\"\r\n\r\n";
    Out += "--" + Boundary + "\r\n";
  }
  Out += "Content-Type: " + BodyType + "; charset=UTF-8\r\n";
  Out += "Content-Transfer-Encoding: base64\r\n";
  Out += "\r\n";
  std::string Text;
  for (const auto& L : Body) Text += L + "\r\n";
  Out += Base64Body(Text);
  if (InlineImages.empty()) return Out;
  for (const TMailInlineImage& Image : InlineImages) {
    std::string Id, File;
    // Only letters, digits, "-", "." and "@" go into the Content-ID, and quotes and backslashes
    // are dropped from the file name, so neither can close the angle brackets or the quoted name
    // parameter.
    for (const char C : Image.ContentId)
      if (std::isalnum(static_cast<unsigned char>(C)) || C == '-' || C == '.' || C == '@') Id += C;
    for (const char C : SingleLine(Image.FileName))
      if (C != '"' && C != '\\') File += C;
    Out += "--" + Boundary + "\r\n";
    Out += "Content-Type: " + SingleLine(Image.ContentType) + "; name=\"" + File + "\"\r\n";
    Out += "Content-Transfer-Encoding: base64\r\n";
    Out += "Content-ID: <" + Id + ">\r\n";
    Out += "Content-Disposition: inline; filename=\"" + File + "\"\r\n\r\n";
    Out += Base64Body(Image.Data);
  }
  Out += "--" + Boundary + "--\r\n";
  return Out;
}
