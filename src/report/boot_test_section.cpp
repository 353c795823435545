/*
 * Renders boot-test results as an HTML table followed by inline screenshots, and splices that
 * section into a finished report. Each readable screenshot becomes a TMailInlineImage whose
 * content id its img tag names through cid:, so the Images vector must go into the same mail as
 * the HTML.
 */
#include "report/boot_test_section.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "report/u_htmlresult.h"

namespace {

// A screenshot larger than this stays out of the mail (the file is still beside the log).
constexpr off_t MaxPictureBytes = 8 << 20;

// Opens without following a symbolic link and reads only a regular, non-empty file of at most 8
// MiB; any failure gives "", and a read that stops early keeps what it got.
std::string ReadPicture(const std::string& Path) {
  const int fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return "";
  struct stat st {};
  std::string data;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= MaxPictureBytes) {
    data.resize(static_cast<size_t>(st.st_size));
    size_t done = 0;
    ssize_t n;
    while (done < data.size() && (n = read(fd, data.data() + done, data.size() - done)) > 0) done += static_cast<size_t>(n);
    data.resize(done);
  }
  close(fd);
  return data;
}

}  // namespace

std::string HtmlBootTestSection(const std::vector<TReportBootTest>& Tests, std::vector<TMailInlineImage>& Images) {
  if (Tests.empty()) return "";
  std::string html = "<h2>Boot-Test</h2>\r\n<table border=\"1\" cellpadding=\"4\" cellspacing=\"0\">\r\n"
                     "<tr><th>Job</th><th>Dom&auml;ne</th><th>Ergebnis</th></tr>\r\n";
  for (const TReportBootTest& test : Tests) {
    html += "<tr><td>" + HtmlEscape(test.Job) + "</td><td>" + HtmlEscape(test.Domain) + "</td><td" +
            (test.Good ? "" : " style=\"color:#b00000\"") + ">" + HtmlEscape(test.Result) + "</td></tr>\r\n";
  }
  html += "</table>\r\n";
  for (const TReportBootTest& test : Tests) {
    if (test.Screenshot.empty()) continue;
    std::string data = ReadPicture(test.Screenshot);
    if (data.empty()) continue;
    TMailInlineImage image;
    // Numbering continues from the images already in the vector: with two present, the next id is
    // boottest-3.
    image.ContentId = "boottest-" + std::to_string(Images.size() + 1) + "@pallaston";
    // Without a slash, rfind returns npos and npos + 1 wraps to 0, so the whole path becomes the
    // name.
    image.FileName = test.Screenshot.substr(test.Screenshot.rfind('/') + 1);
    image.Data = std::move(data);
    html += "<p>" + HtmlEscape(test.Job) + (test.Domain.empty() ? "" : " (" + HtmlEscape(test.Domain) + ")") +
            ":<br><img src=\"cid:" + image.ContentId + "\" alt=\"Bildschirm der Testdom&auml;ne\"></p>\r\n";
    Images.push_back(std::move(image));
  }
  return html;
}

std::string WithBootTestSection(const std::string& Report, const std::string& Section) {
  if (Section.empty()) return Report;
  // The section goes before the last </body>; a report without one gets it appended at the end.
  const size_t end = Report.rfind("</body>");
  if (end == std::string::npos) return Report + Section;
  return Report.substr(0, end) + Section + Report.substr(end);
}
