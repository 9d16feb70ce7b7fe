/*
 * Checks how the journal's stream is recognised and how records and plain text are marked for it.
 * A temporary file plays the stream: its own device and inode build the variable's value, and the
 * handlers write to it through FdWriter so that the bytes can be read back. The last test runs the
 * whole path from handler to descriptor, including a FallbackWriter in between.
 */
#include "internal/logging/journal_stream.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "internal/base/testing/temp_dir.h"
#include "internal/logging/fallback_writer.h"
#include "internal/logging/json_handler.h"
#include "internal/logging/simple_text_handler.h"
#include "internal/logging/test_support.h"
#include "internal/logging/writer.h"

namespace belmoric::logging {
namespace {

// Builds the "<device>:<inode>" text that JOURNAL_STREAM would hold if `fd` were the journal's
// stream.
std::string StreamOf(int fd) {
  struct stat st {};
  EXPECT_EQ(::fstat(fd, &st), 0);
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// Each test gets a fresh directory with one open file, fd_, in the role of the stream. Written()
// reads that file by its path, so it sees what went through the descriptor.
class JournalStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fd_ = ::open(dir_.File("stream").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd_, 0);
  }
  void TearDown() override { ::close(fd_); }

  std::string Written() const { return dir_.Read("stream"); }

  base::testing::TempDir dir_;
  int fd_ = -1;
};

TEST_F(JournalStreamTest, OnlyTheStreamTheVariableNamesIsTheJournals) {
  const std::string own = StreamOf(fd_);
  const int other = ::open(dir_.File("other").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(other, 0);
  // Taken while the file is open. The file stays in the directory after the close, so its inode
  // remains different from that of fd_.
  const std::string others = StreamOf(other);
  ::close(other);
  struct Case {
    std::string variable;
    bool journal;
  };
  // After the matching and the foreign stream come the malformed values: empty, a device without a
  // colon, a letter after the inode, a letter before the device, a colon with no inode behind it,
  // and a negative device. Each has to yield false and not match on the part that can be read.
  for (const Case& c : std::vector<Case>{{own, true},
                                         {others, false},
                                         {"", false},
                                         {own.substr(0, own.find(':')), false},
                                         {own + "x", false},
                                         {"x" + own, false},
                                         {own.substr(0, own.find(':') + 1), false},
                                         {"-" + own, false}}) {
    SCOPED_TRACE(c.variable);
    EXPECT_EQ(IsJournalStream(fd_, c.variable), c.journal);
  }
}

TEST_F(JournalStreamTest, EachLevelHasThePriorityTheJournalFilesItUnder) {
  struct Case {
    Level level;
    int priority;
  };
  // Values between the named levels take the priority of the named level below them: INFO + 2 is
  // still 6, while INFO - 1 drops to 7. Levels past ERROR stay at 3.
  for (const Case& c : std::vector<Case>{{kLevelTrace, 7},
                                         {kLevelDebug, 7},
                                         {kLevelInfo - 1, 7},
                                         {kLevelInfo, 6},
                                         {kLevelInfo + 2, 6},
                                         {kLevelWarn, 4},
                                         {kLevelError, 3},
                                         {kLevelError + 4, 3}}) {
    EXPECT_EQ(JournalPriority(c.level), c.priority) << c.level;
  }
}

TEST_F(JournalStreamTest, EachLineOfAFailureReportStartsWithThePriority) {
  struct Case {
    std::string text;
    std::string marked;
  };
  // The blank line in the middle gets a mark of its own. Text without a closing line feed is
  // marked but gains no line feed, and empty text stays empty.
  for (const Case& c :
       std::vector<Case>{{"Error: x\n\nUsage: y\n", "<3>Error: x\n<3>\n<3>Usage: y\n"},
                         {"no line feed", "<3>no line feed"},
                         {"", ""}}) {
    EXPECT_EQ(WithJournalPriority(c.text, kLevelError), c.marked) << c.text;
  }
}

// On the journal's stream a text line starts with its priority and leaves the time to the
// journal; a JSON record keeps its fields and gains the priority. Elsewhere nothing changes.
TEST_F(JournalStreamTest, RecordsOnTheJournalsStreamStartWithTheirPriority) {
  // The expected lines hold a formatted time, so the zone is fixed; 1,796,000,000 seconds after
  // the epoch is 2026-11-30T00:53:20Z.
  testing::UseTimeZone("UTC");
  const Record record{std::chrono::system_clock::time_point(std::chrono::seconds(1'796'000'000)),
                      kLevelWarn,
                      "repository unreachable",
                      {{"plugin_id", Value("db.a1")}},
                      {}};
  // The records of a log file that cannot be written, which the journal's stream takes instead.
  const std::string notice =
      "<4>log output /logs/agent.log cannot be written (write /logs/agent.log: no space left on "
      "device); its records go to standard error until it works again\n";
  struct Case {
    bool journal;
    bool json;
    bool for_a_full_file;
    std::string line;
  };
  for (const Case& c : std::vector<Case>{
           {true, false, false, "<4>[WARN] repository unreachable plugin_id=db.a1\n"},
           {false, false, false,
            "2026-11-30T00:53:20Z [WARN] repository unreachable plugin_id=db.a1\n"},
           {true, true, false,
            "<4>{\"time\":\"2026-11-30T00:53:20Z\",\"level\":\"WARN\",\"msg\":\"repository "
            "unreachable\",\"plugin_id\":\"db.a1\"}\n"},
           {true, false, true, notice + "<4>[WARN] repository unreachable plugin_id=db.a1\n"},
       }) {
    SCOPED_TRACE(c.line);
    // The cases share one file, so both steps are needed: without the seek, the next write would
    // start at the old offset and leave zero bytes before it.
    ASSERT_EQ(::ftruncate(fd_, 0), 0);
    ASSERT_EQ(::lseek(fd_, 0, SEEK_SET), 0);
    std::shared_ptr<Writer> writer = std::make_shared<FdWriter>(fd_, "stream", c.journal);
    // The first writer becomes the fallback behind an output that refuses each write.
    // FallbackWriter answers StampsTime for that output and not for the journal, yet the expected
    // line carries no time. The notice starts with <4> because it is written at WARN, whatever the
    // level of the record.
    if (c.for_a_full_file) {
      writer = std::make_shared<FallbackWriter>(
          std::make_shared<testing::MemoryWriter>("write /logs/agent.log: no space left on device"),
          "/logs/agent.log", writer);
    }
    HandlerPtr handler;
    // The level is TRACE so that the handler's own threshold does not hold the record back, and
    // the source is left out of the JSON.
    if (c.json) {
      handler = std::make_shared<JsonHandler>(writer, HandlerOptions{kLevelTrace, false});
    } else {
      handler = NewSimpleTextHandler(writer, HandlerOptions{kLevelTrace, false});
    }
    ASSERT_TRUE(handler->Handle(record));
    EXPECT_EQ(Written(), c.line);
  }
}

}  // namespace
}  // namespace belmoric::logging
