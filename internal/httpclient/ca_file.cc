/*
 * Finds the most specific reason why a certificate authority file was unusable, going from the
 * path to the content: existence, file type, readability, then PEM labels. The first reason that
 * fits is returned. Only labels are examined, not the encoded data, so a damaged certificate still
 * counts as one and gets the loader's own words.
 */
#include "internal/httpclient/ca_file.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>

#include "internal/base/go_quote.h"

namespace belmoric::httpclient {
namespace {

// The labels of the PEM blocks in `text` decide what it holds: "CERTIFICATE" (or "TRUSTED
// CERTIFICATE", "X509 CERTIFICATE"), or any kind of "PRIVATE KEY".
struct PemKinds {
  bool certificate = false;
  bool private_key = false;
};

PemKinds scanPemLabels(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  PemKinds kinds;
  for (std::size_t at = text.find(kBegin); at != std::string_view::npos;
       at = text.find(kBegin, at + 1)) {
    const std::size_t label_start = at + kBegin.size();
    const std::size_t label_end = text.find(kDashes, label_start);
    // A later BEGIN marker would itself supply the dashes, so there is none left to find.
    if (label_end == std::string_view::npos) break;
    // For a label such as "EC PRIVATE KEY" the ending decides, whatever key type precedes it.
    const std::string_view label = text.substr(label_start, label_end - label_start);
    if (label.ends_with("CERTIFICATE")) kinds.certificate = true;
    if (label.ends_with("PRIVATE KEY")) kinds.private_key = true;
  }
  return kinds;
}

}  // namespace

std::string DescribeUnusableCaFile(const std::string& path, std::string_view setting,
                                   std::string_view loader_text) {
  std::string subject = "certificate authority file " + base::GoQuote(path);
  if (!setting.empty()) subject += fmt::format(" (from {})", setting);

  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return subject + " does not exist";
    return fmt::format("{} cannot be read: {}", subject, std::strerror(errno));
  }
  // Tested before opening, because opening a FIFO that has no writer would block.
  if (!S_ISREG(info.st_mode)) return subject + " is not a regular file";
  std::ifstream in(path, std::ios::binary);
  if (!in) return fmt::format("{} cannot be read: {}", subject, std::strerror(errno));
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());

  const PemKinds kinds = scanPemLabels(text);
  // Comes before the key test, so a file with both a certificate and a key is not reported as
  // holding only a key.
  if (kinds.certificate) return fmt::format("{} could not be loaded: {}", subject, loader_text);
  if (kinds.private_key) return subject + " holds a private key, not a certificate";
  return subject + " holds no PEM certificate";
}

}  // namespace belmoric::httpclient
