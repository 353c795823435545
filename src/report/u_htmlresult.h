#pragma once
// The HTML report of a run: a heading with the total duration, a summary table with one row per job
// and a detail table per job with one row per source entry. It is the body of the report mail.

#include <string>
#include <vector>

#include "copy/u_ResultInfo.h"
#include "util/datetime.h"

// The whole document; the footer carries the current local time.
std::string BuildHtmlReport(const TResultInfoList& Results);
// The same with the footer's time given, so a document can be compared byte for byte.
std::string BuildHtmlReport(const TResultInfoList& Results, TDateTime GeneratedAt);

// Why the failed jobs failed: the computer that ran them and, per item of the results (same order), the
// error and warning lines of its log. The report with these has a section after its tables that names
// the computer and, for every failed job, its description and these lines (or, without any, the
// comments of its result).
struct TReportReasons {
  std::string Host;
  std::vector<std::vector<std::string>> JobLines;
};
std::string BuildHtmlReport(const TResultInfoList& Results, const TReportReasons& Reasons);
std::string BuildHtmlReport(const TResultInfoList& Results, const TReportReasons& Reasons, TDateTime GeneratedAt);
// That section alone.
std::string HtmlReasonSection(const TResultInfoList& Results, const TReportReasons& Reasons);
// The lines that say why an item failed: Lines when there are any, else the comment of the job and of
// each failed source entry (with its file name).
std::vector<std::string> FailureReasonLines(const TResultInfo& Item, const std::vector<std::string>& Lines);

// The opening of the document up to the end of its head section.
std::string HtmlHead();
// The body, the footer and the closing tag.
std::string HtmlBody(const TResultInfoList& Results);
std::string HtmlBody(const TResultInfoList& Results, TDateTime GeneratedAt);

// Replaces the quote, ampersand, angle brackets and the German umlauts and sharp s by their entities;
// every other character (of the UTF-8 text) is copied unchanged.
std::string HtmlEscape(const std::string& Text);
// "Erfolgreich" or "Error".
std::string ResultText(bool Flag);
