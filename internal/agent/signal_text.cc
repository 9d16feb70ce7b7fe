/*
 * Gives a signal's description with its first letter in lower case, or its number when there is no
 * description: SIGTERM's "Terminated" becomes "terminated".
 */
#include "internal/agent/signal_text.h"

#include <fmt/format.h>
#include <string.h>

#include <cctype>

namespace belmoric::agent {

std::string signalText(int signal_number) {
  const char* description = ::sigdescr_np(signal_number);
  if (!description) return fmt::format("signal {}", signal_number);
  std::string text = description;
  if (!text.empty()) {
    // tolower is undefined for negative values other than EOF, hence the cast through unsigned
    // char.
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace belmoric::agent
