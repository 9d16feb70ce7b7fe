/*
 * Drives loggers from the call's key and value arguments down to what a handler or a file
 * receives. The fixture's tests install a recording handler as the default logger and read back
 * the records it kept, while the others put a text handler over a memory writer or a file and
 * compare whole lines. Together they fix the order of attributes, who owns the text of a value,
 * when lazy values are computed and how a component logger finds its output. Expected lines start
 * at the first space, because the time before it differs from run to run.
 */
#include "internal/logging/logger.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "internal/base/task_group.h"
#include "internal/base/testing/temp_dir.h"
#include "internal/logging/simple_text_handler.h"
#include "internal/logging/test_support.h"
#include "internal/logging/testing/attr_text.h"
#include "internal/logging/testing/recording_handler.h"
#include "internal/logging/testing/scoped_default_logger.h"

namespace belmoric::logging {
namespace {

using testing::AttrTexts;
using testing::RecordingHandler;

class LoggerTest : public ::testing::Test {
 protected:
  // Must stay declared before installed_: members are built in this order and destroyed in
  // reverse, so the handler exists before it becomes the default.
  std::shared_ptr<RecordingHandler> capture_ = std::make_shared<RecordingHandler>();
  testing::ScopedDefaultLogger installed_{capture_};
};

using ::testing::ElementsAre;

TEST_F(LoggerTest, ComponentLoggerAppendsItsAttributesAfterTheCallsOwn) {
  Logger logger = NewComponentLogger("agent-core:grpc-server", "plugin_id", "db.ab12cd34");
  // The call's own attempt=2 comes first in the record, then component, then the pairs given when
  // the logger was made.
  logger.Info("registered", "attempt", 2);
  ASSERT_EQ(capture_->Records().size(), 1u);
  EXPECT_EQ(capture_->Records()[0].message, "registered");
  EXPECT_THAT(
      AttrTexts(capture_->Records()[0]),
      ElementsAre("attempt=2", "component=agent-core:grpc-server", "plugin_id=db.ab12cd34"));
}

// Each call's record is built afresh, also when a value computed while one record is written logs
// another record on the same thread.
TEST(LoggerRecordsTest, RecordsOfOneThreadNeverShareAttributes) {
  auto writer = std::make_shared<testing::MemoryWriter>();
  const Logger logger(NewSimpleTextHandler(writer, HandlerOptions{kLevelTrace, false}));
  logger.Info("first", "a", "first-value-long-enough-for-the-heap", "b", 1);
  // The lambda runs while the second record is being written and logs through the same logger. The
  // nested line is therefore complete before the outer one, and neither may pick up the other's
  // attributes.
  logger.Info("second", "c", 2, LazyAttr("d", [&] {
                logger.Warn("nested", "e", 3);
                return Value("computed");
              }));
  // A record without attributes, right after one that had some, shows that nothing is carried
  // over.
  logger.Info("third");
  std::vector<std::string> lines;
  for (const std::string& write : writer->Writes())
    lines.push_back(write.substr(write.find(' ')));
  EXPECT_THAT(lines, ElementsAre(" [INFO] first a=first-value-long-enough-for-the-heap b=1\n",
                                 " [WARN] nested e=3\n", " [INFO] second c=2 d=computed\n",
                                 " [INFO] third\n"));
}

// A record refers to the call's strings until it is written; a handler that keeps it keeps copies
// that outlive the arguments and the component logger.
TEST_F(LoggerTest, AKeptRecordOwnsTheTextOfItsArguments) {
  // The text is too long to sit inside the string object, so a kept view would point at memory
  // that the assignment below overwrites.
  std::string buffer = "a value longer than the small-string buffer";
  {
    // The inner block ends this logger's life before the records are read, so its bound values
    // have to survive in the record itself.
    Logger logger = NewComponentLogger(std::string(40, 'c'), "bound", std::string_view(buffer));
    logger.Info("kept", "view", std::string_view(buffer), "temporary", std::string(30, 't'),
                "literal", "text", "plain", buffer);
  }
  // Writing the same number of characters reuses the buffer, so a record that still referred to it
  // would show a row of x instead of the text.
  buffer.assign(buffer.size(), 'x');
  const std::vector<Record> records = capture_->Records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_THAT(AttrTexts(records[0]),
              ElementsAre("view=a value longer than the small-string buffer",
                          "temporary=" + std::string(30, 't'), "literal=text",
                          "plain=a value longer than the small-string buffer",
                          "component=" + std::string(40, 'c'),
                          "bound=a value longer than the small-string buffer"));
  // A non-null pointer means the value is held as a std::string; text that merely compares equal
  // could still be a view.
  for (const Attr& attr : records[0].attrs)
    EXPECT_NE(attr.value.As<std::string>(), nullptr) << attr.key;
}

// Attributes bound to a logger outlive the call that bound them, so they are copies; the call's
// own strings are written from the arguments, quoted alike.
TEST(LoggerBoundTest, BoundAttributesOwnTheirText) {
  auto writer = std::make_shared<testing::MemoryWriter>();
  std::string buffer = "bound before the change, long enough for the heap";
  // Attributes bound with With come before the call's own, so k precedes spaced in the line. Those
  // of a component logger come after them.
  const Logger logger = Logger(NewSimpleTextHandler(writer, HandlerOptions{kLevelTrace, false}))
                            .With("k", std::string_view(buffer));
  buffer.assign(buffer.size(), 'x');
  // The space in the value is what brings on the quotes; the bound value has spaces too and must
  // be quoted in the same way.
  logger.Info("m", "spaced", std::string("two words"));
  const std::vector<std::string> writes = writer->Writes();
  ASSERT_EQ(writes.size(), 1u);
  const std::string& line = writes[0];
  EXPECT_EQ(line.substr(line.find(' ')),
            " [INFO] m k=\"bound before the change, long enough for the heap\" spaced=\"two "
            "words\"\n");
}

// Threads log at once through component loggers into one file: each record is one whole line
// with its own thread's values, however the threads' borrowed arguments and kept buffers
// interleave.
TEST(LoggerThreadsTest, ConcurrentRecordsAreWholeLinesWithTheirOwnValues) {
  // Keep this at 10 or below: the check further down reads the thread's number as a single digit.
  constexpr int kThreads = 4;
  constexpr int kRecords = 300;
  base::testing::TempDir dir;
  const std::string path = dir.File("log");
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  {
    // The descriptor is closed right after this block, so the threads must have finished by its
    // end. The task group is declared after the installed logger and is therefore destroyed before
    // it.
    testing::ScopedDefaultLogger installed(
        NewSimpleTextHandler(std::make_shared<FdWriter>(fd, path), HandlerOptions{kLevelInfo}));
    base::TaskGroup tasks;
    for (int t = 0; t < kThreads; ++t) {
      // t is captured by value because the loop goes on changing it while the threads run.
      tasks.Go("logging-thread", [t] {
        const std::string name = "component-of-thread-" + std::to_string(t);
        const Logger logger = NewComponentLogger(name, "bound", name + "-bound");
        for (int i = 0; i < kRecords; ++i) {
          // Every value names its thread and index, so text from another thread or an earlier
          // record shows up in the comparison.
          const std::string value = name + "-value-" + std::to_string(i);
          logger.Info("record", "value", value, "index", i,
                      LazyAttr("computed", [&] { return Value(value + "-computed"); }));
        }
      });
    }
  }
  ::close(fd);

  std::ifstream file(path);
  std::map<int, int> next_index;
  int lines = 0;
  for (std::string line; std::getline(file, line); ++lines) {
    // The first match lies in the value attribute, since the call's own attributes lead the line.
    const std::size_t thread_at = line.find("component-of-thread-");
    ASSERT_NE(thread_at, std::string::npos) << line;
    // The searched text is 20 characters long, so the thread's digit follows at offset 20:
    // "component-of-thread-2" gives 2.
    const int t = line[thread_at + 20] - '0';
    const std::string name = "component-of-thread-" + std::to_string(t);
    // Lines of different threads may mix freely, but each thread's own must come in the order it
    // logged them. The map starts a thread at 0, so its first line is expected to carry index 0,
    // the next one 1.
    const int i = next_index[t]++;
    const std::string value = name + "-value-" + std::to_string(i);
    EXPECT_EQ(line.substr(line.find(' ')),
              " [INFO] record value=" + value + " index=" + std::to_string(i) + " computed=" +
                  value + "-computed component=" + name + " bound=" + name + "-bound");
  }
  // 4 threads with 300 records each make 1200 lines; a torn record would add a line or fail the
  // comparison above.
  EXPECT_EQ(lines, kThreads * kRecords);
  for (int t = 0; t < kThreads; ++t)
    EXPECT_EQ(next_index[t], kRecords) << t;
}

TEST_F(LoggerTest, GroupOfAProxyIsAnAttributeNotANesting) {
  // The group's name becomes the last attribute, and key keeps its plain name without a prefix.
  Logger logger = NewModuleLogger("c").WithGroup("x");
  logger.Info("m", "key", 1);
  EXPECT_THAT(AttrTexts(capture_->Records().at(0)), ElementsAre("key=1", "component=c", "group=x"));
}

TEST_F(LoggerTest, FollowsTheDefaultLoggerAtEveryRecord) {
  // Made while capture_ is the default, yet its second record must reach the handler installed
  // later: the output is looked up for each record, not once at creation.
  Logger logger = NewModuleLogger("agent-core");
  auto second = std::make_shared<RecordingHandler>();
  logger.Info("first");
  testing::ScopedDefaultLogger replaced(second);
  logger.Info("second");
  // Still 1: the second record went to the replacement alone.
  EXPECT_EQ(capture_->Records().size(), 1u);
  ASSERT_EQ(second->Records().size(), 1u);
  EXPECT_EQ(second->Records()[0].message, "second");
}

TEST_F(LoggerTest, DisabledLevelBuildsNoRecordAndComputesNothing) {
  auto info_and_up = std::make_shared<RecordingHandler>(kLevelInfo);
  testing::ScopedDefaultLogger replaced(info_and_up);
  bool computed = false;
  // Debug is below the handler's info level, so the flag set inside the lambda shows whether the
  // value was computed anyway.
  NewModuleLogger("c").Debug("hidden", LazyAttr("expensive", [&] {
                               computed = true;
                               return Value(1);
                             }));
  EXPECT_TRUE(info_and_up->Records().empty());
  EXPECT_FALSE(computed);
}

TEST_F(LoggerTest, DegradationAndFailureWriteTheOperatorRecordThenTheDetail) {
  Logger logger = NewModuleLogger("agent-core");
  // Without an error the detail record still has the attribute, written as error=<nil>. The extra
  // target_component pair goes to both records, while reason and action stay in the first.
  LogDegradation(logger, "agent version not stored in configuration",
                 "configuration service rejected the runtime agent version", "startup continues",
                 "agent version storage failure details", std::nullopt, "target_component",
                 "agent-core:scheduler");
  LogFailure(logger, "failed", "r", "a", "details", base::Error("boom"));
  // Two records from each call: 0 and 1 are the degradation's warning and detail, 2 and 3 the
  // failure's error and detail. Asserted because the indexing below depends on it.
  ASSERT_EQ(capture_->Records().size(), 4u);
  EXPECT_EQ(capture_->Records()[0].level, kLevelWarn);
  EXPECT_THAT(AttrTexts(capture_->Records()[0]),
              ElementsAre("reason=configuration service rejected the runtime agent version",
                          "action=startup continues", "target_component=agent-core:scheduler",
                          "component=agent-core"));
  EXPECT_EQ(capture_->Records()[1].level, kLevelDebug);
  EXPECT_EQ(capture_->Records()[1].message, "agent version storage failure details");
  EXPECT_THAT(
      AttrTexts(capture_->Records()[1]),
      ElementsAre("target_component=agent-core:scheduler", "error=<nil>", "component=agent-core"));
  EXPECT_EQ(capture_->Records()[2].level, kLevelError);
  EXPECT_THAT(AttrTexts(capture_->Records()[3]), ElementsAre("error=boom", "component=agent-core"));
}

TEST_F(LoggerTest, AgentStartingRecord) {
  LogAgentStarting(NewModuleLogger("agent-core"), "0.51.0.0");
  // at(0) throws when nothing was recorded, where operator[] would be undefined behaviour.
  EXPECT_EQ(capture_->Records().at(0).message, "agent starting");
  EXPECT_THAT(AttrTexts(capture_->Records().at(0)),
              ElementsAre("version=0.51.0.0", "component=agent-core"));
}

}  // namespace
}  // namespace belmoric::logging
