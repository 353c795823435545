#pragma once
// Just enough of XML to edit a domain definition as libvirt writes it: finding whole elements (nested
// ones of the same name included), their start tags and attributes, and escaping text put into one.

#include <cstddef>
#include <string>
#include <vector>

struct TXmlElement {
  size_t Begin = 0;  // of "<Name"
  size_t End = 0;    // one past the element's last ">"
  std::string StartTag;
  bool Empty = false;  // "<Name .../>"
};

// The next element Name at or after From and before Before (npos: the end); false when there is none.
bool FindXmlElement(const std::string& Xml, const std::string& Name, size_t From, size_t Before, TXmlElement& Found);
// Every element Name directly or deeper inside [From, Before), outermost ones only, in order.
std::vector<TXmlElement> FindXmlElements(const std::string& Xml, const std::string& Name, size_t From = 0,
                                         size_t Before = std::string::npos);
// The value of attribute Name of a start tag ("" when it has none), unescaped.
std::string XmlAttribute(const std::string& StartTag, const std::string& Name);
// The text between an element's start and end tag ("" for an empty element).
std::string XmlInnerText(const std::string& Xml, const TXmlElement& Element);
std::string XmlEscaped(const std::string& Text);
// Replaces every element Name inside [From, Before) with Replacement; the new end of the range.
size_t ReplaceXmlElements(std::string& Xml, const std::string& Name, const std::string& Replacement, size_t From,
                          size_t Before);
