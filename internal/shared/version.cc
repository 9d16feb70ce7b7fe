/*
 * Splits dotted version texts and orders them in two ways. NewVersion turns the pieces into
 * numbers, and CompareVersions orders by those, falling back to plain text order if either side
 * does not parse. NewerVersionName compares digit strings directly, so their length is not limited
 * by an integer type; it expects names that isParseableVersion accepts.
 */
#include "internal/shared/version.h"

#include <algorithm>

#include "internal/base/error.h"
#include "internal/base/go_parse.h"

namespace belmoric::shared {

namespace {

int Sign(int value) {
  return (value > 0) - (value < 0);
}

// Calls `piece` for every "."-separated piece of `text`, empty ones included.
template <class F>
void ForEachPiece(std::string_view text, F&& piece) {
  for (;;) {
    const size_t dot = text.find('.');
    piece(text.substr(0, dot));
    if (dot == std::string_view::npos) return;
    text.remove_prefix(dot + 1);
  }
}

// The pieces are views into `text`, so they must not outlive its characters.
std::vector<std::string_view> Pieces(std::string_view text) {
  std::vector<std::string_view> pieces;
  ForEachPiece(text, [&](std::string_view piece) { pieces.push_back(piece); });
  return pieces;
}

// Two strings of ASCII digits compared as unbounded non-negative integers.
int CompareDigits(std::string_view a, std::string_view b) {
  // A piece of zeros only becomes empty, so "0" and "000" are equal. Without leading zeros the
  // longer string is the larger number: "007" becomes "7" and is below "12".
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  return Sign(a.compare(b));
}

}  // namespace

int Version::Compare(const Version& other) const {
  const size_t common = std::min(segments.size(), other.segments.size());
  for (size_t i = 0; i < common; ++i) {
    if (segments[i] != other.segments[i]) return segments[i] < other.segments[i] ? -1 : 1;
  }
  if (segments.size() == other.segments.size()) return 0;
  // When the common segments are equal, the longer version is greater: 1.2 comes before 1.2.0.
  return segments.size() < other.segments.size() ? -1 : 1;
}

base::Result<Version> NewVersion(std::string_view text) {
  // Splitting an empty text would give one empty piece, so this check comes first to report it
  // with its own message.
  if (text.empty()) return base::Fail(base::Error("version string cannot be empty"));
  Version version;
  for (std::string_view piece : Pieces(text)) {
    auto number = base::GoParseInt(piece);
    if (!number) {
      return base::Fail(base::Errorf("invalid version segment '{}' in version '{}'", piece, text));
    }
    version.segments.push_back(*number);
  }
  return version;
}

int CompareVersions(std::string_view a, std::string_view b) {
  auto va = NewVersion(a);
  auto vb = NewVersion(b);
  if (!va || !vb) return Sign(a.compare(b));
  return va->Compare(*vb);
}

bool isParseableVersion(std::string_view name) {
  const auto pieces = Pieces(name);
  if (pieces.size() < 2) return false;
  return std::all_of(pieces.begin(), pieces.end(), [](std::string_view piece) {
    return !piece.empty() &&
           std::all_of(piece.begin(), piece.end(), [](char c) { return c >= '0' && c <= '9'; });
  });
}

bool NewerVersionName(std::string_view a, std::string_view b) {
  const auto pa = Pieces(a);
  const auto pb = Pieces(b);
  const size_t common = std::min(pa.size(), pb.size());
  for (size_t i = 0; i < common; ++i) {
    // Numeric order puts "1.10" ahead of "1.9", which text order would not.
    if (const int order = CompareDigits(pa[i], pb[i]); order != 0) return order > 0;
  }
  if (pa.size() != pb.size()) return pa.size() > pb.size();
  // Only leading zeros can differ here. Text order settles the tie, so "1.02" ranks as newer than
  // "1.2", and equal names give false, as a sort needs.
  return a < b;
}

}  // namespace belmoric::shared
