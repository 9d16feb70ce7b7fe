#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/shared/tar_reader.h"

namespace belmoric::shared {
namespace {

// Inputs on which fuzz/tar_reader_fuzzer failed, reduced to the header blocks that matter.

class StringSource final : public ByteSource {
 public:
  explicit StringSource(std::string bytes) : bytes_(std::move(bytes)) {}
  base::Result<size_t> Read(std::span<char> buffer) override {
    const size_t n = std::min(buffer.size(), bytes_.size() - offset_);
    std::memcpy(buffer.data(), bytes_.data() + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  std::string bytes_;
  size_t offset_ = 0;
};

// A ustar header block of a regular file whose 12-byte size field holds `size_field` as given.
std::string HeaderBlock(std::string_view name, std::string_view size_field) {
  std::string block(512, '\0');
  block.replace(0, name.size(), name);
  block.replace(100, 8, "0000644", 8);
  block.replace(124, 12, size_field);
  block[156] = '0';
  block.replace(257, 8,
                std::string_view("ustar\0"
                                 "00",
                                 8));
  block.replace(148, 8, "        ");
  unsigned sum = 0;
  for (unsigned char c : block)
    sum += c;
  const std::string checksum = fmt::format("{:06o}", sum);
  block.replace(148, 7, checksum + std::string(1, '\0'));
  return block;
}

TEST(TarReaderFuzzRegression, SkipsAnEntryDeclaringTheLargestSizeWithoutOverflow) {
  // Base-256 size 0x7fffffffffffffff: the content plus its one byte of padding exceeds int64_t.
  const std::string largest("\x80\x00\x00\x00\x7f\xff\xff\xff\xff\xff\xff\xff", 12);
  StringSource source(HeaderBlock("big", largest));
  TarReader reader(source);

  auto first = reader.Next();
  ASSERT_TRUE(first && *first) << (first ? "end" : first.error().Message());
  EXPECT_EQ((*first)->size, INT64_MAX);

  auto next = reader.Next();
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().Message(), "unexpected EOF");
}

}  // namespace
}  // namespace belmoric::shared
