/*
 * Builds small tar archives from JSON layouts, or damages the bytes of a built one, then reads
 * them back through TarReader and checks the entries, the contents and the error that ended the
 * read. The fixture places the archives in a temporary directory, and ReadAll drives Next and
 * ReadContent in the order a caller would. ReadAll keeps what it gathered before an error, so a
 * test can check both how far the reader got and why it stopped.
 */
#include "internal/shared/tar_reader.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "internal/base/testing/temp_dir.h"
#include "internal/shared/test_fixtures.h"

namespace belmoric::shared {
namespace {

using base::testing::TempDir;
using nlohmann::json;
using testing::BuildTar;

// A file read in small, uneven pieces, so that the reader's own reassembly of blocks is exercised.
class FileSource final : public ByteSource {
 public:
  // A failed open is not reported here: fd_ becomes -1 and the first Read returns "read failed".
  explicit FileSource(const std::filesystem::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FileSource() override { ::close(fd_); }
  base::Result<size_t> Read(std::span<char> buffer) override {
    // 333 is less than a 512-byte block, so a full block takes at least two reads, such as 333 and
    // then 179 bytes. A result of 0 is passed on as the end of the file.
    const ssize_t n = ::read(fd_, buffer.data(), std::min<size_t>(buffer.size(), 333));
    if (n < 0) return base::Fail(base::Error("read failed"));
    return static_cast<size_t>(n);
  }

 private:
  int fd_;
};

// entries[i] and contents[i] belong together. An absent error means that the reader reached a
// normal end of the archive.
struct ReadBack {
  std::vector<TarEntry> entries;
  std::vector<std::string> contents;
  std::optional<base::Error> error;
};

// Reads until the end or the first error, and returns the entries and content gathered up to then
// in both cases. With read_content false, ReadContent is never called, so each following Next has
// to skip the whole body and its padding.
ReadBack ReadAll(const std::filesystem::path& path, bool read_content = true) {
  FileSource source(path);
  TarReader reader(source);
  ReadBack out;
  for (;;) {
    auto next = reader.Next();
    if (!next) {
      out.error = next.error();
      return out;
    }
    if (!*next) return out;
    // The entry is stored before its content is read, so an entry whose content is cut short still
    // counts.
    out.entries.push_back(std::move(**next));
    // A string is added even when nothing will be read, which keeps the two vectors the same
    // length.
    std::string& content = out.contents.emplace_back();
    if (read_content) {
      // The buffer is smaller than a block, so content over 100 bytes arrives in several calls;
      // only a result of 0 marks its end.
      char buffer[100];
      for (;;) {
        auto n = reader.ReadContent(buffer);
        if (!n) {
          out.error = n.error();
          return out;
        }
        if (*n == 0) break;
        content.append(buffer, *n);
      }
    }
  }
}

class TarReaderTest : public ::testing::Test {
 protected:
  // The counter gives each archive of a test its own name, so a test that builds many layouts does
  // not overwrite an earlier archive or the layout file beside it.
  std::filesystem::path Build(const json& layout) {
    const auto path = dir_ / ("archive" + std::to_string(count_++) + ".tar");
    BuildTar(layout, path);
    return path;
  }
  TempDir dir_;
  int count_ = 0;
};

TEST_F(TarReaderTest, ReturnsGlobalHeadersAndMergesPerEntryHeaders) {
  // 150 characters without a slash fit neither the 100-byte ustar name field nor a split into
  // prefix and name, so the full name has to travel in an extended header.
  const std::string long_name(150, 'n');
  const auto path =
      Build({{"format", "pax"},
             {"entries",
              {{{"kind", "global"}, {"records", {{"k", "v"}, {"BELMORIC.x", "é"}}}},
               {{"kind", "dir"}, {"name", "./"}},
               {{"kind", "file"}, {"name", "./manifest.yaml"}, {"data", "m"}},
               {{"kind", "file"}, {"name", long_name}, {"data", "long"}, {"mode", 0755}},
               {{"kind", "global"}, {"records", {{"second", "1"}}}},
               {{"kind", "file"},
                {"name", "short"},
                {"data", "renamed"},
                {"pax", {{"path", "from-pax"}}}},
               {{"kind", "symlink"}, {"name", "link"}, {"target", "/etc/passwd"}},
               {{"kind", "hardlink"}, {"name", "hard"}, {"target", "short"}},
               {{"kind", "file"}, {"name", "after-links"}, {"data", "still aligned"}}}}});
  const ReadBack got = ReadAll(path);
  ASSERT_FALSE(got.error) << got.error->Message();
  ASSERT_EQ(got.entries.size(), 9u);
  EXPECT_EQ(got.entries[0].type, 'g');
  // The map sorts its keys by bytes, so "BELMORIC.x" comes before "k" although the layout lists
  // "k" first.
  EXPECT_THAT(got.entries[0].pax_records, ::testing::ElementsAre(::testing::Pair("BELMORIC.x", "é"),
                                                                 ::testing::Pair("k", "v")));
  EXPECT_EQ(got.entries[1].type, '5');
  EXPECT_EQ(got.entries[1].name, "./");
  EXPECT_EQ(got.entries[2].name, "./manifest.yaml");
  EXPECT_EQ(got.contents[2], "m");
  EXPECT_EQ(got.entries[3].name, long_name);
  EXPECT_EQ(got.entries[3].mode, 0755u);
  EXPECT_EQ(got.contents[3], "long");
  EXPECT_EQ(got.entries[4].type, 'g');
  EXPECT_EQ(got.entries[4].pax_records.at("second"), "1");
  EXPECT_EQ(got.entries[5].name, "from-pax");
  EXPECT_EQ(got.contents[5], "renamed");
  EXPECT_EQ(got.entries[6].type, '2');
  EXPECT_EQ(got.entries[6].linkname, "/etc/passwd");
  EXPECT_EQ(got.entries[7].type, '1');
  // The target comes back as the archive states it: it stays "short" even though the entry with
  // that header name was returned as "from-pax".
  EXPECT_EQ(got.entries[7].linkname, "short");
  EXPECT_EQ(got.entries[8].name, "after-links");
  // Reading this entry correctly shows that the two links before it consumed no content blocks; a
  // wrong skip there would make the reader look for a header in the wrong place.
  EXPECT_EQ(got.contents[8], "still aligned");
}

TEST_F(TarReaderTest, GnuLongNamesAndLegacyTypes) {
  // The slash is character 121, past the 100-byte name field. The legacy directory can be told
  // from a file only by looking at the name after the long name has been merged.
  const std::string long_dir = std::string(120, 'd') + "/";
  const auto path =
      Build({{"format", "gnu"},
             {"entries",
              {{{"kind", "dir"}, {"name", long_dir}, {"legacy", true}},
               {{"kind", "file"}, {"name", long_dir + "f"}, {"data", "x"}, {"legacy", true}},
               {{"kind", "symlink"}, {"name", "l"}, {"target", std::string(130, 't')}}}}});
  const ReadBack got = ReadAll(path);
  ASSERT_FALSE(got.error) << got.error->Message();
  ASSERT_EQ(got.entries.size(), 3u);
  EXPECT_EQ(got.entries[0].type, '5');
  EXPECT_EQ(got.entries[0].name, long_dir);
  EXPECT_EQ(got.entries[1].type, '0');
  EXPECT_EQ(got.entries[1].name, long_dir + "f");
  EXPECT_EQ(got.contents[1], "x");
  EXPECT_EQ(got.entries[2].linkname, std::string(130, 't'));
}

TEST_F(TarReaderTest, SkipsUnreadContent) {
  // The sizes leave different amounts of padding: 70000 is 136 blocks plus 368 bytes, so 144 bytes
  // pad it, while 513 is one block plus 1 byte, so 511 bytes pad it. Skipping only the content
  // would miss the next header.
  const auto path = Build({{"entries",
                            {{{"kind", "file"}, {"name", "big"}, {"random_size", 70000}},
                             {{"kind", "file"}, {"name", "odd"}, {"random_size", 513}},
                             {{"kind", "file"}, {"name", "last"}, {"data", "end"}}}}});
  const ReadBack got = ReadAll(path, /*read_content=*/false);
  ASSERT_FALSE(got.error) << got.error->Message();
  ASSERT_EQ(got.entries.size(), 3u);
  EXPECT_EQ(got.entries[0].size, 70000);
  EXPECT_EQ(got.entries[1].size, 513);
  EXPECT_EQ(got.entries[2].name, "last");
}

TEST_F(TarReaderTest, RefusesHostileHeaders) {
  const char* const kOverBudget =
      "tar: header bodies of one entry exceed the limit of 1048576 bytes";
  const json small_extended = {{"kind", "extended"}, {"records", {{"comment", "c"}}}};
  // One header more than kMaxExtendedHeaders. Their bodies are tiny, so the count limit is reached
  // long before the byte budget.
  json seventeen = json::array();
  for (int i = 0; i < 17; ++i)
    seventeen.push_back(small_extended);
  seventeen.push_back({{"kind", "file"}, {"name", "f"}, {"data", "x"}});
  // A case that gives no format is built as "pax"; the GNU long-name cases over the budget name
  // "gnu" explicitly.
  struct Case {
    const char* what;
    json entries;
    const char* error;
    const char* format = "pax";
  };
  // The single-body cases sit just over 1048576 bytes: a PAX value of exactly 1 MiB exceeds it
  // through the length, key and separators of its record. In the stacked cases each part of
  // 600,000 fits alone, but two make 1,200,000, so they fail only if the budget is shared by all
  // headers of an entry. Strings with a NUL are given an explicit length, since a plain literal
  // would end at the NUL.
  const Case cases[] = {
      {"GNU long name over 1 MiB",
       {{{"kind", "file"}, {"name", std::string((1 << 20) + 1, 'n')}, {"data", "x"}}},
       kOverBudget,
       "gnu"},
      {"GNU long link over 1 MiB",
       {{{"kind", "symlink"}, {"name", "l"}, {"target", std::string((1 << 20) + 1, 't')}}},
       kOverBudget,
       "gnu"},
      {"PAX body over 1 MiB",
       {{{"kind", "file"},
         {"name", "f"},
         {"data", "x"},
         {"pax", {{"comment", std::string(1 << 20, 'c')}}}}},
       kOverBudget},
      {"global body over 1 MiB",
       {{{"kind", "global"}, {"records", {{"k", std::string(1 << 20, 'c')}}}}},
       kOverBudget},
      {"NUL inside a PAX path",
       {{{"kind", "file"},
         {"name", "f"},
         {"data", "x"},
         {"pax", {{"path", std::string("a\0b", 3)}}}}},
       "invalid tar header"},
      {"PAX sparse file",
       {{{"kind", "file"},
         {"name", "f"},
         {"data", "x"},
         {"pax",
          {{"GNU.sparse.major", "1"},
           {"GNU.sparse.minor", "0"},
           {"GNU.sparse.name", "f"},
           {"GNU.sparse.realsize", "4096"}}}}},
       "tar: sparse entries are not supported"},
      {"stacked extended headers over 1 MiB together",
       {{{"kind", "extended"}, {"filler", 600'000}},
        {{"kind", "extended"}, {"filler", 600'000}},
        {{"kind", "file"}, {"name", "f"}, {"data", "x"}}},
       kOverBudget},
      {"an extended header and a long name over 1 MiB together",
       {{{"kind", "extended"}, {"filler", 600'000}},
        {{"kind", "file"}, {"name", std::string(600'000, 'n')}, {"data", "x"}}},
       kOverBudget,
       "gnu"},
      {"too many extended headers before one entry", seventeen,
       "tar: more than 16 extended headers before one entry"},
      {"NUL inside a GNU long name",
       {{{"kind", "gnu_long"}, {"type", "L"}, {"name", std::string("manifest.yaml\0evil", 18)}},
        {{"kind", "file"}, {"name", "f"}, {"data", "x"}}},
       "invalid tar header"},
      {"NUL inside a GNU long link",
       {{{"kind", "gnu_long"}, {"type", "K"}, {"name", std::string("a\0b", 3)}},
        {{"kind", "symlink"}, {"name", "l"}, {"target", "t"}}},
       "invalid tar header"},
      {"PAX size that is not a number",
       {{{"kind", "file"}, {"name", "f"}, {"data", "x"}, {"pax", {{"size", "12x"}}}}},
       "invalid tar header"},
  };
  for (const Case& c : cases) {
    const ReadBack got = ReadAll(Build({{"format", c.format}, {"entries", c.entries}}));
    // This must stop the test when no error came back, because the next line dereferences it.
    ASSERT_TRUE(got.error) << c.what;
    EXPECT_THAT(got.error->Message(), ::testing::StartsWith(c.error)) << c.what;
  }
}

// Headers within the limits still apply to their entry, each counted; a GNU sparse entry comes
// back with its type for the caller to judge.
TEST_F(TarReaderTest, ExtendedHeadersWithinTheLimitsMerge) {
  // Fifteen filler headers and the one with the path make exactly 16, the highest count accepted.
  // The path is in the last of them, so it must still be applied at the limit.
  json entries = json::array();
  for (int i = 0; i < 15; ++i)
    entries.push_back({{"kind", "extended"}, {"filler", 1000}});
  entries.push_back({{"kind", "extended"}, {"records", {{"path", "from-pax"}}}});
  entries.push_back({{"kind", "file"}, {"name", "f"}, {"data", "content"}});
  entries.push_back({{"kind", "gnu_long"}, {"type", "L"}, {"name", "long-name"}});
  entries.push_back({{"kind", "raw"}, {"name", "holes"}, {"type", "S"}});
  entries.push_back({{"kind", "file"}, {"name", "after"}, {"data", "tail"}});
  const ReadBack got = ReadAll(Build({{"format", "pax"}, {"entries", entries}}));
  ASSERT_FALSE(got.error) << got.error->Message();
  ASSERT_EQ(got.entries.size(), 3u);
  EXPECT_EQ(got.entries[0].name, "from-pax");
  EXPECT_EQ(got.entries[0].extended_headers, 16);
  EXPECT_EQ(got.contents[0], "content");
  EXPECT_EQ(got.entries[1].type, kTarTypeGnuSparse);
  EXPECT_EQ(got.entries[1].name, "long-name");
  // The count starts again for each entry: 16 for the first, 1 here for the long name, and 0 for
  // the plain file that follows.
  EXPECT_EQ(got.entries[1].extended_headers, 1);
  EXPECT_EQ(got.entries[2].name, "after");
  EXPECT_EQ(got.entries[2].extended_headers, 0);
  EXPECT_EQ(got.contents[2], "tail");
}

TEST_F(TarReaderTest, DamagedArchives) {
  // The cuts below rely on this layout: block 0 is the header of "a", blocks 1 to 4 hold its 2000
  // bytes with padding, block 5 is the header of "b" and block 6 its content. The entries thus end
  // at 512 * 7, where the zero blocks begin.
  const auto good = Build({{"entries",
                            {{{"kind", "file"}, {"name", "a"}, {"random_size", 2000}},
                             {{"kind", "file"}, {"name", "b"}, {"data", "b"}}}}});
  const std::string bytes = testing::ReadFile(good);

  struct Case {
    const char* what;
    std::string archive;
    std::optional<std::string> error;
    size_t entries;
  };
  std::string bad_checksum = bytes;
  // The first byte belongs to the name, so changing "a" to "z" alters the byte sum while the
  // stored checksum stays the same.
  bad_checksum[0] = 'z';
  // A single zero block does not end the archive if more data follows: the block after it must be
  // zero too, or the header is invalid. Both entries have been returned by then.
  std::string garbage_after_zero_block = bytes.substr(0, 512 * 7);
  garbage_after_zero_block += std::string(512, '\0') + std::string(512, 'q');
  // An archive may stop at a block border where a header would begin, with no end blocks, one, or
  // no bytes at all. Stopping inside a header or content is an error, and the entry count includes
  // the entry whose content was cut.
  const Case cases[] = {
      {"cut inside content", bytes.substr(0, 512 + 1000), "unexpected EOF", 1},
      {"cut inside a header", bytes.substr(0, 512 * 5 + 100), "unexpected EOF", 1},
      {"no end blocks", bytes.substr(0, 512 * 7), std::nullopt, 2},
      {"one end block", bytes.substr(0, 512 * 8), std::nullopt, 2},
      {"bad checksum", bad_checksum, "invalid tar header", 0},
      {"garbage after a zero block", garbage_after_zero_block, "invalid tar header", 2},
      {"empty", "", std::nullopt, 0},
  };
  for (const Case& c : cases) {
    // The same path is reused for each case; WriteFile truncates it, so a shorter archive keeps no
    // bytes of a longer one.
    const auto path = dir_ / "damaged.tar";
    testing::WriteFile(path, c.archive);
    const ReadBack got = ReadAll(path);
    EXPECT_EQ(got.entries.size(), c.entries) << c.what;
    if (c.error) {
      ASSERT_TRUE(got.error) << c.what;
      EXPECT_EQ(got.error->Message(), *c.error) << c.what;
    } else {
      EXPECT_FALSE(got.error) << c.what << ": " << got.error->Message();
    }
  }
}

}  // namespace
}  // namespace belmoric::shared
