#pragma once

#include <string>
#include <string_view>

namespace belmoric::httpclient {

// Why the certificate authority file at `path` could not be loaded: it does not exist, cannot be
// read, is not a regular file, holds a private key rather than a certificate, or holds no PEM
// certificate at all; `loader_text` (the TLS library's own words) when it holds certificates all
// the same. `setting` names the setting that gave the path, and is left out when empty.
std::string DescribeUnusableCaFile(const std::string& path, std::string_view setting,
                                   std::string_view loader_text);

}  // namespace belmoric::httpclient
