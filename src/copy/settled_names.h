#pragma once
// The names that the files of one job take in its destination folder, settled for all of its entries
// before the first file is copied. Two files of one name would overwrite each other; when only the later
// one was refused, the earlier one had already replaced the good copy (a user's vm/disk.img for the
// copy of root's vm2/disk.img). A name that more than one file claims is copied from none of them, so
// the destination keeps what it held.

#include <map>
#include <string>
#include <vector>

class TSettledNames {
public:
  void Clear() { FSources.clear(); }
  // One file that an entry copies: its live path (the entry's folder and the file's name).
  void Claim(const std::string& Source);
  // Empty when Source may take its name; otherwise the log line that names it and the other files of its
  // name. A file that was not claimed before (a live folder that changed since) claims its name now.
  std::string Clash(const std::string& Source, const std::string& DestinationDir);

private:
  std::map<std::string, std::vector<std::string>> FSources;  // by name in the destination folder
};
