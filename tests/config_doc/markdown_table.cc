/*
 * Pulls one table out of a Markdown text in a single pass. TableAfter reads the text as a stream
 * that moves past the heading, on to the first line starting with "|", over the rule and through
 * the body until a line that is no table line. Each body line is split into trimmed cells, and
 * CodeSpan then works on one such cell.
 */
#include "tests/config_doc/markdown_table.h"

#include <sstream>

namespace belmoric::tests::config_doc {
namespace {

std::string_view Trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

bool IsTableLine(std::string_view line) {
  return line.starts_with('|');
}

// The cells of "| a | b |". A "|" inside a code span belongs to the cell.
std::vector<std::string> Cells(std::string_view line) {
  std::vector<std::string> cells;
  std::string cell;
  bool in_code = false;
  // The opening bar is skipped, so the line must not be empty, which IsTableLine ensures. A cell
  // is stored when its closing bar is met, so text after the last bar is dropped.
  for (char c : line.substr(1)) {
    if (c == '`') in_code = !in_code;
    if (c == '|' && !in_code) {
      cells.emplace_back(Trim(cell));
      cell.clear();
    } else {
      cell += c;
    }
  }
  return cells;
}

}  // namespace

std::vector<std::vector<std::string>> TableAfter(std::string_view markdown,
                                                 std::string_view heading) {
  std::istringstream lines{std::string(markdown)};
  std::string line;
  while (std::getline(lines, line) && line != heading) {
  }
  while (std::getline(lines, line) && !IsTableLine(line)) {
    // Another heading ends the search, so a table from a later section is never taken for this
    // one.
    if (line.starts_with('#')) return {};
  }
  std::vector<std::vector<std::string>> rows;
  // The header row has been read; the rule follows it.
  std::getline(lines, line);
  while (std::getline(lines, line) && IsTableLine(line))
    rows.push_back(Cells(line));
  return rows;
}

std::string CodeSpan(std::string_view cell) {
  // The size check comes first because a lone backtick both starts and ends the cell, and its size
  // minus 2 would wrap round.
  if (cell.size() < 2 || !cell.starts_with('`') || !cell.ends_with('`')) return {};
  return std::string(cell.substr(1, cell.size() - 2));
}

}  // namespace belmoric::tests::config_doc
