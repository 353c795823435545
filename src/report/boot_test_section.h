#pragma once
// The report mail's section on the night's boot tests: one row per job with its result, and the picture
// of the test domain's screen shown inline (multipart/related, "cid:").

#include <string>
#include <vector>

#include "report/mail_message.h"

struct TReportBootTest {
  std::string Job;
  std::string Domain;
  std::string Result;      // "ok after 23 s (copies of ...)" and the like
  bool Good = false;
  std::string Screenshot;  // PNG file, "" for none
};

// The HTML section; the screenshots it shows are added to Images.
std::string HtmlBootTestSection(const std::vector<TReportBootTest>& Tests, std::vector<TMailInlineImage>& Images);

// The section put into a whole report, before the end of its body.
std::string WithBootTestSection(const std::string& Report, const std::string& Section);
