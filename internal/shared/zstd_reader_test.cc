/*
 * Checks ZstdReader against files made with the zstd command line tool, which the tests need on
 * the machine. Each test writes its inputs into a temporary directory, and DecodeFile reads one
 * file until its end or an error, returning both the bytes and the error to compare.
 */
#include "internal/shared/zstd_reader.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <random>

#include "internal/base/testing/temp_dir.h"
#include "internal/shared/test_fixtures.h"

namespace belmoric::shared {
namespace {

using base::testing::TempDir;
using testing::RunOrFail;

struct Decoded {
  std::string bytes;
  std::optional<base::Error> error;
};

Decoded DecodeFile(const std::filesystem::path& path, size_t read_size, int window_log_max = 28) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  Decoded out;
  auto reader = ZstdReader::Create(fd, path.string(), /*input_buffer_size=*/4096, window_log_max);
  if (!reader) {
    out.error = reader.error();
  } else {
    std::string buffer(read_size, '\0');
    for (;;) {
      auto n = (*reader)->Read(buffer);
      if (!n) {
        out.error = n.error();
        break;
      }
      if (*n == 0) break;
      out.bytes.append(buffer.data(), *n);
    }
  }
  ::close(fd);
  return out;
}

// The fixed seed makes every run alike, and a shorter text is a prefix of a longer one. Six
// letters carry about 2.6 bits each, so a long text shrinks to roughly a third.
std::string RandomText(size_t size) {
  std::mt19937 rng(3);
  std::string text(size, '\0');
  for (char& c : text)
    c = static_cast<char>('a' + rng() % 6);
  return text;
}

class ZstdReaderTest : public ::testing::Test {
 protected:
  TempDir dir_;
};

TEST_F(ZstdReaderTest, DecodesConcatenatedFramesWhateverTheReadSize) {
  const std::string first = RandomText(300000);
  const std::string second = RandomText(12345);
  testing::WriteFile(dir_ / "a", first);
  testing::WriteFile(dir_ / "b", second);
  RunOrFail("cd '" + dir_.path().string() + "' && zstd -q a b && cat a.zst b.zst > both.zst");
  // One byte per read leaves decoded output waiting in the decoder across calls, while 1 << 20
  // exceeds the 312345 bytes of both texts together.
  for (size_t read_size : {1, 511, 1 << 20}) {
    const Decoded got = DecodeFile(dir_ / "both.zst", read_size);
    ASSERT_FALSE(got.error) << got.error->Message();
    EXPECT_TRUE(got.bytes == first + second) << "read size " << read_size;
  }
}

TEST_F(ZstdReaderTest, RefusesBadStreams) {
  testing::WriteFile(dir_ / "plain", RandomText(100000));
  RunOrFail("cd '" + dir_.path().string() +
            "' && zstd -q plain -o good.zst && head -c 2000 good.zst > cut.zst");
  // 100000 letters compress to about 32 kB, so the first 2000 bytes end inside the frame.
  const Decoded cut = DecodeFile(dir_ / "cut.zst", 4096);
  ASSERT_TRUE(cut.error);
  EXPECT_EQ(cut.error->Message(), "unexpected EOF");

  const Decoded plain = DecodeFile(dir_ / "plain", 4096);
  ASSERT_TRUE(plain.error);
  EXPECT_THAT(plain.error->Message(), ::testing::StartsWith("zstd: "));

  testing::WriteFile(dir_ / "empty", "");
  // No frame ever begins in an empty file, so inside_frame_ stays false and the first Read returns
  // 0 instead of an error.
  const Decoded empty = DecodeFile(dir_ / "empty", 4096);
  EXPECT_FALSE(empty.error);
  EXPECT_EQ(empty.bytes, "");
}

TEST_F(ZstdReaderTest, WindowLimit) {
  testing::WriteFile(dir_ / "plain", RandomText(5000));
  // Compressing from a pipe leaves the content size unknown, so the frame keeps the window asked
  // for instead of shrinking it to the input.
  RunOrFail("cd '" + dir_.path().string() +
            "' && zstd -q --zstd=wlog=28 -c < plain > w28.zst && zstd -q --zstd=wlog=29 -c < plain "
            "> w29.zst");
  // The limit is inclusive: DecodeFile's default of 28 admits a window of 2^28 bytes and refuses
  // 2^29, although the content is only 5000 bytes.
  const Decoded at_limit = DecodeFile(dir_ / "w28.zst", 4096);
  ASSERT_FALSE(at_limit.error) << at_limit.error->Message();
  EXPECT_EQ(at_limit.bytes.size(), 5000u);

  const Decoded over = DecodeFile(dir_ / "w29.zst", 4096);
  ASSERT_TRUE(over.error);
  EXPECT_EQ(over.error->Message(), "zstd: Frame requires too much memory for decoding");
}

}  // namespace
}  // namespace belmoric::shared
