/*
 * Turns one word into text that a POSIX shell reads back as that same word, adding quotes only
 * when a character falls outside a fixed list.
 */
#include "internal/agent/shell_quote.h"

#include <algorithm>

namespace belmoric::agent {
namespace {

bool isPlainShellCharacter(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '/':
    case '.':
    case '_':
    case '-':
    case '+':
    case ',':
    case ':':
    case '@':
    case '%':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string shellQuote(std::string_view word) {
  // all_of holds for an empty range, so the empty word needs its own test; unquoted it would
  // vanish from the command line.
  if (!word.empty() && std::all_of(word.begin(), word.end(), isPlainShellCharacter)) {
    return std::string(word);
  }
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
      // added and the quoting reopened: a'b becomes 'a'\''b'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  return quoted;
}

}  // namespace belmoric::agent
