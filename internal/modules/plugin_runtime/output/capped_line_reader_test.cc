/*
 * Checks readCappedLogLine against scripted byte streams, so that read sizes, line ends and
 * failures can be set exactly. ScriptedSource feeds a BufferedReader, and ReadAll calls the
 * function on that one reader until an entry carries an error. The last entry of such a list
 * therefore holds both the final text, possibly empty, and the reason the stream stopped.
 */
#include "internal/modules/plugin_runtime/output/capped_line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace belmoric::plugin_runtime {
namespace {

// Hands out `text` at most `chunk` bytes per read, then ends with `end` (the end of the stream
// when it is empty).
class ScriptedSource final : public ByteSource {
 public:
  ScriptedSource(std::string text, std::size_t chunk, std::optional<base::Error> end = {})
      : text_(std::move(text)), chunk_(chunk), end_(std::move(end)) {}

  // Once the text is used up `at_` stays at its end, so a further read gives the same ending
  // again. With a chunk of 3 and enough room in `out`, "partial" arrives as 3, 3 and 1 bytes.
  base::Result<std::size_t> Read(std::span<char> out) override {
    if (at_ == text_.size()) {
      if (end_) return base::Fail(*end_);
      return 0;
    }
    std::size_t n = std::min({out.size(), chunk_, text_.size() - at_});
    std::memcpy(out.data(), text_.data() + at_, n);
    at_ += n;
    return n;
  }

 private:
  std::string text_;
  std::size_t chunk_;
  std::optional<base::Error> end_;
  std::size_t at_ = 0;
};

std::vector<CappedLine> ReadAll(ByteSource& source, std::size_t buffer = kStderrBufferBytes) {
  BufferedReader reader(source, buffer);
  std::vector<CappedLine> lines;
  for (;;) {
    // Stored before the error is looked at, so text that comes together with the end or a failure
    // is kept.
    lines.push_back(readCappedLogLine(reader));
    if (lines.back().error) return lines;
  }
}

TEST(ReadCappedLogLineTest, CapCountsTheNewline) {
  // At the cap the newline decides: cap - 1 bytes and a newline fit, cap bytes and a newline do
  // not, and cap bytes ended by the stream do.
  struct Case {
    std::string input;
    std::string line;
    bool truncated;
  } cases[] = {
      {std::string(300000, 'a'), std::string(kLogLineCapBytes, 'a'), true},
      {std::string(300000, 'a') + "\nnext", std::string(kLogLineCapBytes, 'a'), true},
      {std::string(kLogLineCapBytes - 1, 'b') + "\n", std::string(kLogLineCapBytes - 1, 'b'),
       false},
      {std::string(kLogLineCapBytes, 'c') + "\n", std::string(kLogLineCapBytes, 'c'), true},
      {std::string(kLogLineCapBytes, 'd'), std::string(kLogLineCapBytes, 'd'), false},
  };
  for (const auto& c : cases) {
    for (std::size_t chunk : {std::size_t{7}, std::size_t{4096}, std::size_t{1} << 20}) {
      ScriptedSource source(c.input, chunk);
      BufferedReader reader(source);
      CappedLine first = readCappedLogLine(reader);
      EXPECT_EQ(first.line.size(), c.line.size()) << c.input.size() << " chunk " << chunk;
      EXPECT_EQ(first.line, c.line);
      EXPECT_EQ(first.truncated, c.truncated) << c.input.size() << " chunk " << chunk;
    }
  }
}

TEST(ReadCappedLogLineTest, TheRestOfALongLineIsDroppedNotTheNextLine) {
  ScriptedSource source(std::string(600000, 'x') + "\nnext\n", 65536);
  std::vector<CappedLine> lines = ReadAll(source);
  // The long line, "next", and an empty entry that carries the end of the stream.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].truncated);
  EXPECT_EQ(lines[1].line, "next");
  EXPECT_FALSE(lines[1].truncated);
  EXPECT_EQ(lines[2].line, "");
  EXPECT_TRUE(base::Is(*lines[2].error, ErrEndOfStream));
}

TEST(ReadCappedLogLineTest, LineEndsAndStreamEnds) {
  base::Error broken("read failed");
  // Every carriage return before the newline goes, so "cr\r\r\n" gives "cr", while the one inside
  // "a\rb" stays. Text cut off by a failure is still returned.
  struct Case {
    std::string input;
    std::optional<base::Error> end;
    std::vector<std::string> lines;
  } cases[] = {
      {"one\r\ntwo\n", {}, {"one", "two", ""}},
      {"cr\r\r\n\n\nlast", {}, {"cr", "", "", "last"}},
      {"a\rb\n", {}, {"a\rb", ""}},
      {"", {}, {""}},
      {"partial", broken, {"partial"}},
      {"whole\nhalf", broken, {"whole", "half"}},
  };
  for (const auto& c : cases) {
    // A tiny buffer makes every line span several fills.
    ScriptedSource source(c.input, 3, c.end);
    std::vector<CappedLine> lines = ReadAll(source, 4);
    std::vector<std::string> texts;
    for (const auto& line : lines) {
      texts.push_back(line.line);
      EXPECT_FALSE(line.truncated);
    }
    EXPECT_EQ(texts, c.lines) << c.input;
    const base::Error& expected = c.end ? *c.end : ErrEndOfStream;
    EXPECT_TRUE(base::Is(*lines.back().error, expected)) << c.input;
  }
}

}  // namespace
}  // namespace belmoric::plugin_runtime
