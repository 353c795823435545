/*
 * Builds the report mail's HTML as one string: HtmlHead gives the opening up to the end of the
 * head, and HtmlBody gives the heading with the run's total duration, a summary table with a row
 * per job, one detail table per job with a row per source entry, and the footer. Each line goes
 * through Line and so ends with LineSep, except the final closing tag. Row colours follow each
 * item's result, and text taken from the results passes through HtmlEscape.
 */
#include "report/u_htmlresult.h"

#include "util/u_tools.h"

namespace {

// Mail readers of the report's first users expected this order (LF then CR), so it stays.
const char* const LineSep = "\n\r";

// Each value carries its own double quotes, so it is pasted straight after bgcolor= or color=.
const char* const PageBackground = "\"#f5f8f1\"";
const char* const TableBackground = "\"#D3D672\"";
const char* const SuccessBackground = "\"#72D692\"";
const char* const SuccessText = "\"#000000\"";
const char* const FailedBackground = "\"#FF0000\"";
const char* const FailedText = "\"#FFFFFF\"";
const char* const WarningBackground = "\"#0000FF\"";
const char* const FreeSpaceText = "\"#FFFFFF\"";
const char* const TimeFormat = "yyyy-mm-dd hh:nn:ss";

struct TRowColours {
  const char* Background;
  const char* Text;
};

TRowColours ColoursOf(bool Result) {
  return Result ? TRowColours{SuccessBackground, SuccessText} : TRowColours{FailedBackground, FailedText};
}

// SplitReport in end_of_run.cpp cuts the finished document at the same two characters into the
// mail's body lines, so LineSep and ReportLineSep must stay equal.
void Line(std::string& Out, const std::string& Text) {
  Out += Text;
  Out += LineSep;
}

std::string Cell(const std::string& Text) { return "<td align=\"center\">" + Text + "</td>"; }

// The warning replaces the row background with WarningBackground. Without it the cell keeps the
// row's background, so a failed row shows FailedBackground here. The text colour is FreeSpaceText
// either way.
std::string FreeSpaceCell(bool Warning, const TRowColours& Row, int64_t Bytes) {
  return std::string("<td align=\"center\" bgcolor=") + (Warning ? WarningBackground : Row.Background) +
         " color=" + FreeSpaceText + ">" + FormatByteSize(Bytes) + "</td>";
}

std::string RowStart(const TRowColours& Row) {
  return std::string("<tr bgcolor=") + Row.Background + " color=" + Row.Text + ">";
}

std::string Time(TDateTime Value) { return FormatDateTime(TimeFormat, Value); }

// Entries are paths or patterns; the report shows what follows the last directory separator.
std::string FileNamePart(const std::string& Path) {
  const size_t Slash = Path.find_last_of('/');
  return Slash == std::string::npos ? Path : Path.substr(Slash + 1);
}

// The titles must match the cells each caller writes per row: six in the summary, seven in the
// details.
void HeaderRow(std::string& Out, std::initializer_list<const char*> Titles) {
  Line(Out, "<tr>");
  for (const char* Title : Titles) Line(Out, std::string("<th>") + Title + "</th>");
  Line(Out, "</tr>");
}

void SummaryTable(std::string& Out, const TResultInfoList& Results) {
  Line(Out, std::string("<table width=\"100%\" bgcolor=") + TableBackground +
                " border=\"1\" cellpadding=\"0\" cellspacing=\"0\">");
  HeaderRow(Out, {"Virtueller Server", "Startzeit", "Endezeit", "Dauer", "Freier Platz (Zielserver)", "Erfolgreich"});
  for (const auto& Item : Results) {
    const TRowColours Row = ColoursOf(Item->Result());
    Line(Out, RowStart(Row));
    Line(Out, Cell(HtmlEscape(Item->Description())));
    Line(Out, Cell(Time(Item->StartTime())));
    Line(Out, Cell(Time(Item->EndTime())));
    Line(Out, Cell(FormatDuration(Item->Duration())));
    Line(Out, FreeSpaceCell(Item->FreeSpaceWarning(), Row, Item->DestinationFree()));
    Line(Out, Cell(ResultText(Item->Result())));
    Line(Out, "</tr>");
  }
  Line(Out, "</table>");
}

void DetailSection(std::string& Out, const TResultInfo& Item) {
  Line(Out, "<h2>" + HtmlEscape("Detailansicht: " + Item.Description()) + "</h2>");
  Line(Out, std::string("<table width=\"100%\" bgcolor=") + TableBackground +
                " border=\"1\" cellpadding=\"1\" cellspacing=\"0\">");
  HeaderRow(Out, {"Dateiname", "Startzeit", "Endezeit", "Dauer hh:mm", "Dateigroesse", "Freier Platz (Quewll",
                  "Erfolgreich"});
  for (const auto& Entry : Item.SourceInfo()) {
    const TRowColours Row = ColoursOf(Entry->Result());
    Line(Out, RowStart(Row));
    Line(Out, Cell(HtmlEscape(FileNamePart(Entry->Filename()))));
    Line(Out, Cell(Time(Entry->StartTime())));
    Line(Out, Cell(Time(Entry->EndTime())));
    Line(Out, Cell(FormatDuration(Entry->Duration())));
    Line(Out, Cell(FormatByteSize(Entry->Filesize())));
    Line(Out, FreeSpaceCell(Entry->FreeSpaceWarning(), Row, Entry->DiskFree()));
    Line(Out, Cell(ResultText(Entry->Result())));
    Line(Out, "</tr>");
  }
  Line(Out, "</table>");
}

}  // namespace

// Works byte by byte. A listed two-byte sequence becomes one entity and both bytes are consumed.
// Any other byte is copied and the loop goes on with the next byte; this includes a 0xC3 with an
// unlisted follower or at the end of the text. For example "a<b" gives "a&lt;b".
std::string HtmlEscape(const std::string& Text) {
  std::string Out;
  Out.reserve(Text.size());
  for (size_t i = 0; i < Text.size(); ++i) {
    const unsigned char C = static_cast<unsigned char>(Text[i]);
    switch (C) {
      case '"': Out += "&quot;"; continue;
      case '&': Out += "&amp;"; continue;
      case '<': Out += "&lt;"; continue;
      case '>': Out += "&gt;"; continue;
      default: break;
    }
    // The umlauts and sharp s are two-byte sequences starting with 0xC3 in UTF-8.
    if (C == 0xC3 && i + 1 < Text.size()) {
      const char* Entity = nullptr;
      switch (static_cast<unsigned char>(Text[i + 1])) {
        case 0x84: Entity = "&Auml;"; break;
        case 0x96: Entity = "&Ouml;"; break;
        case 0x9C: Entity = "&Uuml;"; break;
        case 0x9F: Entity = "&szlig;"; break;
        case 0xA4: Entity = "&auml;"; break;
        case 0xB6: Entity = "&ouml;"; break;
        case 0xBC: Entity = "&uuml;"; break;
        default: break;
      }
      if (Entity) {
        Out += Entity;
        ++i;
        continue;
      }
    }
    Out += static_cast<char>(C);
  }
  return Out;
}

std::string ResultText(bool Flag) { return Flag ? "Erfolgreich" : "Error"; }

std::string HtmlHead() {
  std::string Out;
  Line(Out, "<html>");
  Line(Out, "<head>");
  Line(Out, "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\" />");
  Line(Out, "<style type=\"text/css\">");
  Line(Out,
       "body {margin: 0 !important; padding: 0 !important; min-width: 100% !important;} "
       ".content {width: 100%; max-width: 600px;}");
  Line(Out, "</style>");
  Line(Out, "</head>");
  return Out;
}

std::string HtmlBody(const TResultInfoList& Results) { return HtmlBody(Results, Now()); }

std::string HtmlBody(const TResultInfoList& Results, TDateTime GeneratedAt) {
  std::string Out;
  Line(Out, std::string("<body bgcolor=") + PageBackground + ">");
  int64_t Total = 0;
  // Relies on run order: the total spans from the first job's start to the last job's end, gaps
  // included, so 22:00:00 to 23:30:00 gives 5400 seconds. An empty list gives 0 without indexing.
  if (!Results.Empty()) Total = SecondsBetween(Results[0].StartTime(), Results[Results.Count() - 1].EndTime());
  Line(Out, "<h1>Bericht Pallaston: Gesamtdauer " + FormatDuration(Total) + "</h1>");
  SummaryTable(Out, Results);
  for (const auto& Item : Results) DetailSection(Out, *Item);
  Line(Out, "</body>");
  Line(Out, "</br>" + Time(GeneratedAt) +
                "</br>generated by Pallaston</br>Pallaston copies open files out of a snapshot of their volume.");
  // No LineSep follows it, so SplitReport's last line is "</html>".
  Out += "</html>";
  return Out;
}

std::string BuildHtmlReport(const TResultInfoList& Results) { return BuildHtmlReport(Results, Now()); }

std::string BuildHtmlReport(const TResultInfoList& Results, TDateTime GeneratedAt) {
  // The head ends with LineSep and the body begins with its tag, so plain concatenation keeps one
  // tag per line.
  return HtmlHead() + HtmlBody(Results, GeneratedAt);
}
