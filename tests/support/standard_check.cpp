/*
 * Checks copies with stock tools only. BlockChecksumOf builds the block-kind checksum with
 * OpenSSL's SHA-256, and StandardToolsCheck runs a shell script that checks both line kinds of
 * pallaston.sha256 with coreutils.
 */
#include "support/standard_check.h"

#include <openssl/evp.h>

#include <algorithm>

#include "support/captured_run.h"

// Takes the SHA-256 of each 1 MiB block, the last one possibly shorter, and joins the raw digests.
// It hashes that string again and returns "blocks:1048576:" plus 64 lowercase hex digits. Empty
// data hashes an empty string of digests.
std::string BlockChecksumOf(const std::string& Data) {
  constexpr size_t kBlock = 1 << 20;
  std::string digests;
  for (size_t at = 0; at < Data.size(); at += kBlock) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(Data.data() + at, std::min(kBlock, Data.size() - at), digest, &length, EVP_sha256(), nullptr);
    digests.append(reinterpret_cast<const char*>(digest), length);
  }
  unsigned char whole[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(digests.data(), digests.size(), whole, &length, EVP_sha256(), nullptr);
  static const char kHex[] = "0123456789abcdef";
  std::string text = "blocks:" + std::to_string(kBlock) + ":";
  for (unsigned int i = 0; i < length; ++i) {
    text += kHex[whole[i] >> 4];
    text += kHex[whole[i] & 15];
  }
  return text;
}

// sha256sum -c runs only if some line starts with a hex digit or a backslash. Each "# blocks:"
// line is cut into size, sum and name. split then hashes every block, basenc turns the uppercased
// hex back into raw bytes, and that stream is hashed. The script exits with 2 if the folder cannot
// be entered and 1 on any failed check.
int StandardToolsCheck(const std::string& Folder, std::string* Output) {
  // The folder is passed as an argument, never as part of the script.
  static const char kScript[] = R"(cd "$1" || exit 2
status=0
if grep -q '^[0-9a-f\\]' pallaston.sha256; then sha256sum -c --strict pallaston.sha256 || status=1; fi
grep '^# blocks:' pallaston.sha256 | {
  failed=0
  while IFS= read -r line; do
    sum=${line#\# blocks:}; size=${sum%%:*}; sum=${sum#*:}; name=${sum#*  }; sum=${sum%%  *}
    got=$(split -b "$size" --filter='sha256sum | head -c 64 | tr a-f A-F | basenc --base16 -d' -- "$name" | sha256sum | head -c 64)
    if [ "$got" = "$sum" ]; then echo "$name: OK"; else echo "$name: FAILED"; failed=1; fi
  done
  exit $failed
} || status=1
exit $status
)";
  // split starts two programs per block: a sparse image of some GiB takes minutes on a loaded machine.
  return RunCaptured({"sh", "-c", kScript, "sh", Folder}, Output, 15 * 60 * 1000);
}
