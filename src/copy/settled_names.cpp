/*
 * Keeps, for each name a file takes in the destination folder, the distinct live paths that claim
 * it; Clash claims its own source first, then refuses the copy as soon as two or more distinct
 * paths share that name.
 */
#include "copy/settled_names.h"

#include <algorithm>

#include "copy/file_pattern.h"

void TSettledNames::Claim(const std::string& Source) {
  std::vector<std::string>& sources = FSources[ExtractFileName(Source)];
  // The same file named twice (a pattern and its single match) copies the same bytes twice: harmless.
  if (std::find(sources.begin(), sources.end(), Source) == sources.end()) sources.push_back(Source);
}

std::string TSettledNames::Clash(const std::string& Source, const std::string& DestinationDir) {
  Claim(Source);
  const std::string name = ExtractFileName(Source);
  const std::vector<std::string>& sources = FSources[name];
  // One source, or the same path claimed twice, leaves a single entry and so no clash.
  if (sources.size() < 2) return std::string();
  std::string others;
  for (const std::string& other : sources) {
    if (other == Source) continue;
    others += (others.empty() ? "" : " and ") + other;
  }
  return "    Error: " + Source + " and " + others + " have the same name " + name + " in " + DestinationDir +
         "; none of them is copied";
}
