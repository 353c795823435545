// A mail with pictures inside its HTML: multipart/related, the body first, each picture a part of its own
// named by its Content-ID; what a caller puts into the ID or the file name cannot add header lines.

#include <gtest/gtest.h>

#include <vector>

#include "config/base64.h"
#include "report/mail_message.h"

namespace {

// Returns the header lines of a part: the text from From up to, but not including, the blank line
// "\r\n\r\n" that ends them. Were no blank line to follow, find would give npos, and substr would
// take the rest of Text.
std::string HeaderBlockEnd(const std::string& Text, size_t From) { return Text.substr(From, Text.find("\r\n\r\n", From) - From); }

TEST(MailInlineImage, PicturesFollowTheBodyAsRelatedPartsNamedByTheirContentId) {
  TMailMessage message;
  message.SenderEmail = "backup@example.test";
  message.To = "admin@example.test";
  message.Subject = "Bericht";
  message.ContentType = "text/html";
  message.Body = {"<html><body><img src=\"cid:boottest-1@pallaston\"></body></html>"};
  // The 16 bytes hold CR, LF and two NUL bytes, so the explicit length keeps the string from
  // ending at the first NUL. The base64 round trip below then checks that binary data arrives
  // unchanged.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  message.InlineImages.push_back({"boottest-1@pallaston", "Pallaston_20261214_vm.png", "image/png", png});
  const std::string mail = message.Compose();

  // The boundary is read out of the composed mail itself, so the test does not depend on how it is
  // generated.
  const size_t type = mail.find("Content-Type: multipart/related; boundary=\"");
  ASSERT_NE(type, std::string::npos) << mail;
  const size_t start = type + std::string("Content-Type: multipart/related; boundary=\"").size();
  const std::string boundary = mail.substr(start, mail.find('"', start) - start);
  EXPECT_NE(mail.find("type=\"text/html\""), std::string::npos);
  std::vector<size_t> parts;
  // Each match of CRLF, "--", boundary, CRLF opens a part. Adding boundary.size() + 6 (two for the
  // leading CRLF, two for "--", two for the trailing CRLF) points at that part's first header
  // line. Two matches mean the HTML body and the one picture.
  for (size_t at = mail.find("\r\n--" + boundary + "\r\n"); at != std::string::npos;
       at = mail.find("\r\n--" + boundary + "\r\n", at + 1))
    parts.push_back(at + boundary.size() + 6);
  ASSERT_EQ(parts.size(), 2u) << mail;
  EXPECT_NE(mail.find("\r\n--" + boundary + "--\r\n"), std::string::npos) << "the closing boundary";
  EXPECT_EQ(HeaderBlockEnd(mail, parts[0]), "Content-Type: text/html; charset=UTF-8\r\nContent-Transfer-Encoding: base64");
  EXPECT_EQ(HeaderBlockEnd(mail, parts[1]),
            "Content-Type: image/png; name=\"Pallaston_20261214_vm.png\"\r\nContent-Transfer-Encoding: base64\r\n"
            "Content-ID: <boottest-1@pallaston>\r\nContent-Disposition: inline; filename=\"Pallaston_20261214_vm.png\"");
  // The picture's data begins four bytes past the blank line that ends its headers and runs up to
  // the closing boundary.
  const size_t data = mail.find("\r\n\r\n", parts[1]) + 4;
  const std::string encoded = mail.substr(data, mail.find("\r\n--" + boundary + "--", data) - data);
  const std::vector<uint8_t> decoded = Base64Decode(encoded);
  EXPECT_EQ(std::string(decoded.begin(), decoded.end()), png);

  // With no pictures left, the same message must compose as a single part with no multipart type
  // anywhere.
  message.InlineImages.clear();
  EXPECT_EQ(message.Compose().find("multipart"), std::string::npos) << "a mail without pictures stays one part";
}

TEST(MailInlineImage, AnIdOrFileNameCannotAddHeaderLines) {
  TMailMessage message;
  message.SenderEmail = "backup@example.test";
  message.To = "admin@example.test";
  message.ContentType = "text/html";
  message.Body = {"<p>x</p>"};
  message.InlineImages.push_back({"id>\r\nBcc: victim@example.test\r\n<x", "a\"\r\nBcc: victim@example.test.png",
                                  "image/png", "data"});
  const std::string mail = message.Compose();
  EXPECT_EQ(mail.find("\r\nBcc:"), std::string::npos) << mail;
  // The expected ID shows that the angle brackets, CR, LF, the colon and the blank are dropped,
  // while letters, '@' and '.' stay. The header therefore stays one line.
  EXPECT_NE(mail.find("Content-ID: <idBccvictim@example.testx>\r\n"), std::string::npos) << mail;
}

}  // namespace
