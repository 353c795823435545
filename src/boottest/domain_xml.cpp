/*
 * Finds, reads and rewrites elements of a domain definition by scanning its text for tags rather
 * than parsing it. FindXmlElement does the work: it finds a start tag of exactly Name, then counts
 * nested start and end tags of that name to reach the matching close. FindXmlElements and
 * ReplaceXmlElements call it again and again, moving From past each hit. All positions are byte
 * offsets into one string, so a caller that edits Xml must shift its ranges the way
 * ReplaceXmlElements does.
 */
#include "boottest/domain_xml.h"

namespace {

// Whether Xml holds a start or end tag of exactly Name at Pos (Pos at the character after "<" or "</").
bool NameAt(const std::string& Xml, size_t Pos, const std::string& Name) {
  if (Xml.compare(Pos, Name.size(), Name) != 0) return false;
  const size_t after = Pos + Name.size();
  // A name that runs to the end of the text is no tag; otherwise the next character must end the
  // name, so "target" does not match "<targets".
  if (after >= Xml.size()) return false;
  const char c = Xml[after];
  return c == ' ' || c == '>' || c == '/' || c == '\n' || c == '\t' || c == '\r';
}

}  // namespace

bool FindXmlElement(const std::string& Xml, const std::string& Name, size_t From, size_t Before, TXmlElement& Found) {
  if (Before > Xml.size()) Before = Xml.size();
  size_t pos = From;
  while ((pos = Xml.find('<', pos)) != std::string::npos && pos < Before) {
    // End tags fail here too, because the character after "<" is "/", not the name.
    if (!NameAt(Xml, pos + 1, Name)) {
      ++pos;
      continue;
    }
    const size_t close = Xml.find('>', pos);
    // A start tag that is not closed inside the range ends the search; no later element is tried.
    if (close == std::string::npos || close >= Before) return false;
    Found.Begin = pos;
    Found.StartTag = Xml.substr(pos, close - pos + 1);
    Found.Empty = Xml[close - 1] == '/';
    if (Found.Empty) {
      Found.End = close + 1;
      return true;
    }
    // Nested elements of the same name (a backing chain) close before this one does.
    int depth = 1;
    size_t scan = close + 1;
    while (depth > 0) {
      scan = Xml.find('<', scan);
      if (scan == std::string::npos || scan >= Before) return false;
      if (Xml.compare(scan + 1, 1, "/") == 0 && NameAt(Xml, scan + 2, Name)) {
        --depth;
      } else if (NameAt(Xml, scan + 1, Name)) {
        const size_t tagEnd = Xml.find('>', scan);
        if (tagEnd == std::string::npos) return false;
        if (Xml[tagEnd - 1] != '/') ++depth;
      }
      // When depth reaches 0, scan stays on the "<" of the matching end tag, so the next find gets
      // that tag's ">".
      if (depth > 0) ++scan;
    }
    const size_t end = Xml.find('>', scan);
    if (end == std::string::npos || end >= Before) return false;
    Found.End = end + 1;
    return true;
  }
  return false;
}

std::vector<TXmlElement> FindXmlElements(const std::string& Xml, const std::string& Name, size_t From, size_t Before) {
  std::vector<TXmlElement> found;
  TXmlElement e;
  while (FindXmlElement(Xml, Name, From, Before, e)) {
    found.push_back(e);
    // Going on from End skips same-named elements nested inside this one, so only the outermost
    // ones are returned.
    From = e.End;
  }
  return found;
}

std::string XmlAttribute(const std::string& StartTag, const std::string& Name) {
  // A whitespace character must come before the name, so "dev" does not match "xdev="; single
  // quotes are tried first, and an unclosed value gives "".
  for (const char quote : {'\'', '"'}) {
    for (const char before : {' ', '\n', '\t'}) {
      const std::string key = std::string(1, before) + Name + "=" + quote;
      const size_t pos = StartTag.find(key);
      if (pos == std::string::npos) continue;
      const size_t start = pos + key.size();
      const size_t end = StartTag.find(quote, start);
      if (end == std::string::npos) return "";
      std::string raw = StartTag.substr(start, end - start), out;
      // libvirt escapes only these in attribute values.
      for (size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '&') {
          out += raw[i];
          continue;
        }
        static const std::pair<const char*, char> entities[] = {
            {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
        bool known = false;
        for (const auto& [text, c] : entities) {
          if (raw.compare(i, std::char_traits<char>::length(text), text) == 0) {
            out += c;
            // The loop's ++i adds the last step; "&amp;" (5 characters) moves i on by 4.
            i += std::char_traits<char>::length(text) - 1;
            known = true;
            break;
          }
        }
        // An unknown entity keeps its "&" as plain text.
        if (!known) out += '&';
      }
      return out;
    }
  }
  return "";
}

std::string XmlInnerText(const std::string& Xml, const TXmlElement& Element) {
  if (Element.Empty) return "";
  const size_t start = Element.Begin + Element.StartTag.size();
  // Searching back from End finds the element's own end tag, the last "</" before its final ">".
  const size_t end = Xml.rfind("</", Element.End);
  return end == std::string::npos || end < start ? "" : Xml.substr(start, end - start);
}

std::string XmlEscaped(const std::string& Text) {
  std::string out;
  for (const char c : Text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&apos;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

size_t ReplaceXmlElements(std::string& Xml, const std::string& Name, const std::string& Replacement, size_t From,
                          size_t Before) {
  if (Before > Xml.size()) Before = Xml.size();
  TXmlElement e;
  while (FindXmlElement(Xml, Name, From, Before, e)) {
    Xml.replace(e.Begin, e.End - e.Begin, Replacement);
    // The range shrinks or grows by the change in length; for example, Before 100 with a 20-byte
    // element replaced by "" becomes 80.
    Before = Before - (e.End - e.Begin) + Replacement.size();
    // Going on after the replacement keeps a replacement that holds Name itself from being matched
    // again.
    From = e.Begin + Replacement.size();
  }
  return Before;
}
