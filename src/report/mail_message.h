#pragma once
// The report mail as it goes over the wire: header fields and a Base64 body, composed from plain values.

#include <string>
#include <vector>

struct TMailAddress {
  std::string Name;     // display name, may be empty
  std::string Address;  // the bare address
};

// Parses an address list separated by ";" or ",", entries either "address" or "Name <address>".
// Separators inside quotes or angle brackets do not split; empty entries are dropped; line breaks are
// removed, so an entry can neither end a header line nor an SMTP command.
std::vector<TMailAddress> ParseAddressList(const std::string& Text);

// A picture shown inside the HTML body, where it is named "cid:" + ContentId.
struct TMailInlineImage {
  std::string ContentId;  // letters, digits and "-", "." and "@" only
  std::string FileName;
  std::string ContentType = "image/png";
  std::string Data;
};

struct TMailMessage {
  std::string SenderName;
  std::string SenderEmail;
  std::string To;        // address lists as ParseAddressList reads them
  std::string CC;
  std::string BCC;       // envelope only, never a header
  std::string Subject;
  std::string ContentType = "text/plain";
  std::vector<std::string> Body;  // lines, joined by CR LF
  int Priority = 2;      // 0 highest .. 4 lowest; 2 writes no priority header
  // With pictures, the message is multipart/related: the body first, then each picture.
  std::vector<TMailInlineImage> InlineImages;

  // Header and body of the message, lines ended by CR LF, not yet dot-stuffed.
  std::string Compose() const;
  // The addresses of the envelope: To, then CC, then BCC.
  std::vector<std::string> Recipients() const;
};

// The date header's value for the current local time, for example "Sun, 13 Dec 2026 01:02:03 +0100".
std::string MailDate();
