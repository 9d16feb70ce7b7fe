/*
 * Drives the file-backed receipt store against real files in a temporary directory and checks what
 * Put leaves on disk, what opening accepts or refuses, and what Get returns. The tests build
 * receipts with fixed fields, store them, then compare the raw file text or open a second store on
 * the same path, which separates what reached the disk from what the first store holds in memory.
 * For the order of write steps, failures and crashes, a recording file system takes the place of
 * the operating system's one. It is armed after the store has been opened, so the fault hits the
 * Put under test.
 */
#include "internal/modules/plugin_runtime/hosttransition/host_transition_store.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/base/base64.h"
#include "internal/base/own_file.h"
#include "internal/base/testing/other_user.h"
#include "internal/base/testing/recording_file_system.h"
#include "internal/base/testing/temp_dir.h"

namespace belmoric::plugin_runtime {
namespace {

namespace fs = std::filesystem;
namespace v1 = actions::v1;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Everything except the identifier and the revision is constant, the creation time included, so
// two calls with the same arguments give equal receipts. The tests depend on this when they
// rebuild a receipt to work out the expected file text.
v1::HostTransitionReceipt Receipt(const std::string& id, std::uint64_t revision) {
  v1::HostTransitionReceipt receipt;
  receipt.mutable_identity()->set_protocol_version("v1");
  receipt.mutable_identity()->set_transition_id(id);
  receipt.set_revision(revision);
  receipt.set_state(v1::HOST_TRANSITION_RECEIPT_STATE_PREPARING);
  receipt.mutable_created_at()->set_seconds(1700000000);
  auto* plugin = receipt.add_plugins();
  plugin->set_plugin_name("workload");
  plugin->set_preparation_order(1);
  return receipt;
}

// Gives the text that the file should hold for this receipt. If the encoding fails, the
// expectation records it and the empty fallback avoids reading a value that is not there.
std::string Encoded(const v1::HostTransitionReceipt& receipt) {
  auto bytes = marshalHostTransitionReceipt(receipt);
  EXPECT_TRUE(bytes.has_value());
  return base::EncodeBase64(bytes.value_or(""));
}

// GoogleTest builds a new fixture for each test, so each one starts with its own directory and no
// receipts file.
class HostTransitionStoreTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.File("data/db/host-transition-receipts.json"); }
  // The temporary name ends in the process identifier. The store runs inside the test process, so
  // the test can work out the same name with getpid.
  std::string Temporary() const { return Path() + ".tmp." + std::to_string(::getpid()); }

  // Calling this again on the same path stands for a restart of the agent: the new store knows
  // what the file says and nothing of the earlier object. A failed open is recorded and gives a
  // null pointer.
  std::unique_ptr<fileHostTransitionStore> Open(base::FileSystem& fs = base::OsFileSystem()) {
    auto store = newFileHostTransitionStore(Path(), fs);
    EXPECT_TRUE(store.has_value()) << store.error().Message();
    return store ? std::move(*store) : nullptr;
  }
  // Gives 0 both for a failed Get and for a missing receipt, so the tests store revisions from 1
  // upwards to keep a real receipt apart from either.
  std::uint64_t RevisionOf(hostTransitionStore& store, const std::string& id) {
    auto got = store.Get(id);
    EXPECT_TRUE(got.has_value());
    return got && *got ? (*got)->revision() : 0;
  }

  base::testing::TempDir dir_;
};

TEST_F(HostTransitionStoreTest, FirstPutCreatesDirectoryAndFileWithTheirModes) {
  // A mask of 0077 would cut a requested 0750 down to 0700. The directory checks below therefore
  // pass only if the modes are set regardless of the mask.
  const mode_t old_mask = ::umask(0077);
  auto store = Open();
  auto missing = store->Get("t1");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(missing->has_value());
  // Neither opening the store nor a Get that finds nothing may create the file; that is left to
  // the first Put.
  EXPECT_FALSE(fs::exists(Path()));

  ASSERT_TRUE(store->Put(Receipt("t1", 1)).has_value());
  ::umask(old_mask);

  EXPECT_EQ(dir_.Mode("data"), 0750u);
  EXPECT_EQ(dir_.Mode("data/db"), 0750u);
  EXPECT_EQ(dir_.Mode("data/db/host-transition-receipts.json"), 0600u);
  // The whole text is compared, so added white space, a trailing newline or another field would
  // fail here.
  EXPECT_EQ(dir_.Read("data/db/host-transition-receipts.json"),
            R"({"version":1,"receipts":{"t1":")" + Encoded(Receipt("t1", 1)) + R"("}})");
  EXPECT_EQ(RevisionOf(*store, "t1"), 1u);
  // The line before may be answered from memory; this one opens the path afresh and so proves that
  // the receipt was written.
  EXPECT_EQ(RevisionOf(*Open(), "t1"), 1u);
}

TEST_F(HostTransitionStoreTest, RefusesToOpenAFileItCannotTrust) {
  // A missing version and a null document both count as version 0. Null or missing receipts are
  // refused with the same message as a wrong version, which is why two cases name version 1. The
  // number 1.0 is refused although it equals 1, because the version must be written as an integer.
  const struct {
    const char* name;
    std::string content;
    std::string error;
  } cases[] = {
      {"version 2", R"({"version":2,"receipts":{}})",
       "unsupported host transition receipt store version 2"},
      {"receipts null", R"({"version":1,"receipts":null})",
       "unsupported host transition receipt store version 1"},
      {"receipts missing", R"({"version":1})",
       "unsupported host transition receipt store version 1"},
      {"version missing", R"({"receipts":{}})",
       "unsupported host transition receipt store version 0"},
      {"null document", "null", "unsupported host transition receipt store version 0"},
      {"cut short", R"({"version":1,"rece)",
       "decode host transition receipts: unexpected end of JSON input"},
      {"empty file", "", "decode host transition receipts: unexpected end of JSON input"},
      {"array", "[]",
       "decode host transition receipts: json: cannot unmarshal array into Go value of type "
       "hostTransitionStoreEnvelope"},
      {"version as text", R"({"version":"1","receipts":{}})",
       "decode host transition receipts: json: cannot unmarshal string into Go struct field "
       "hostTransitionStoreEnvelope.version of type uint32"},
      {"negative version", R"({"version":-1,"receipts":{}})",
       "decode host transition receipts: json: cannot unmarshal number -1 into Go struct field "
       "hostTransitionStoreEnvelope.version of type uint32"},
      {"version with a fraction", R"({"version":1.0,"receipts":{}})",
       "decode host transition receipts: json: cannot unmarshal number 1.0 into Go struct field "
       "hostTransitionStoreEnvelope.version of type uint32"},
      {"receipt not text", R"({"version":1,"receipts":{"t1":7}})",
       "decode host transition receipts: json: cannot unmarshal number into Go struct field "
       "hostTransitionStoreEnvelope.receipts of type string"},
  };
  for (const auto& c : cases) {
    // Mode 0600 keeps the ownership check from refusing the file first, so the content alone
    // decides the result.
    dir_.Write("data/db/host-transition-receipts.json", c.content, 0600);
    auto store = newFileHostTransitionStore(Path());
    ASSERT_FALSE(store.has_value()) << c.name;
    EXPECT_EQ(store.error().Message(), c.error) << c.name;
  }
}

// Receipts that another user could have written say nothing of what the agent did, and a receipt
// that an earlier install of another user wrote is evidence that must not go: the store does not
// open over such a file, fails with the reason, and leaves the file as it is.
TEST_F(HostTransitionStoreTest, ReceiptsThatAreNotTheAgentsOwnAreRefusedAndKept) {
  // The content is well formed and holds a valid receipt, so a refusal can come only from the mode
  // or the owner of the file.
  const std::string planted =
      R"({"version":1,"receipts":{"t1":")" + Encoded(Receipt("t1", 7)) + R"("}})";
  struct Case {
    std::string name;
    mode_t mode;
    uid_t owner;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"writable by others", 0666, ::geteuid(),
       "can be written by users other than its owner (mode 0666)"},
  };
  // Giving a file to another user needs root, so without it only the mode case runs.
  if (::geteuid() == 0) {
    const uid_t other = base::testing::OtherUserId();
    cases.push_back({"another user's", 0600, other,
                     fmt::format("is owned by uid {}, not by the agent's uid 0", other)});
  }
  for (const Case& c : cases) {
    // Names the case in the output of any failure below, including those that carry no message of
    // their own.
    SCOPED_TRACE(c.name);
    const std::string path = dir_.Write("data/db/host-transition-receipts.json", planted, c.mode);
    ASSERT_EQ(::chown(path.c_str(), c.owner, c.owner), 0);
    auto store = newFileHostTransitionStore(Path());
    ASSERT_FALSE(store.has_value()) << "a receipt that is not the agent's own is never restored";
    EXPECT_EQ(store.error().Message(), "read host transition receipts: " + Path() + " " + c.reason);
    // Callers can tell this refusal from a damaged file by the error in the chain, without parsing
    // the text.
    EXPECT_TRUE(base::Is(store.error(), base::ErrNotOwnFile));

    struct stat info {};
    // The owner, the mode and the bytes are checked after the refusal, since a repair of any of
    // them would destroy the evidence.
    ASSERT_EQ(::stat(Path().c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, c.owner);
    // The mask drops the file type bits that stat also reports in st_mode and keeps the
    // permission, set-id and sticky bits.
    EXPECT_EQ(info.st_mode & 07777, c.mode);
    EXPECT_EQ(dir_.Read("data/db/host-transition-receipts.json"), planted);
    // The next case starts without a file, so it inherits neither the owner nor the mode of this
    // one.
    ASSERT_TRUE(fs::remove(Path()));
  }
}

TEST_F(HostTransitionStoreTest, AFileThatCannotBeReadIsNoEmptyStore) {
  // A directory at the file's name makes the read fail for root too, which a file without read
  // permission would not. The error is not a missing file, so it must not turn into an empty store
  // whose next Put would lose the receipts.
  fs::create_directories(Path());
  auto store = newFileHostTransitionStore(Path());
  ASSERT_FALSE(store.has_value());
  EXPECT_THAT(store.error().Message(), StartsWith("read host transition receipts: read " + Path()));
}

TEST_F(HostTransitionStoreTest, APutReplacesTheEarlierRevisionOfItsTransition) {
  auto store = Open();
  ASSERT_TRUE(store->Put(Receipt("t1", 1)).has_value());
  ASSERT_TRUE(store->Put(Receipt("t1", 2)).has_value());
  EXPECT_EQ(RevisionOf(*store, "t1"), 2u);
  // The full text shows a single entry for t1: the second Put replaced the first instead of adding
  // to it.
  EXPECT_EQ(dir_.Read("data/db/host-transition-receipts.json"),
            R"({"version":1,"receipts":{"t1":")" + Encoded(Receipt("t1", 2)) + R"("}})");
  EXPECT_EQ(RevisionOf(*Open(), "t1"), 2u);
}

TEST_F(HostTransitionStoreTest, EqualReceiptsGiveEqualBytesWithKeysInOrder) {
  auto first = marshalHostTransitionReceipt(Receipt("t1", 3));
  auto second = marshalHostTransitionReceipt(Receipt("t1", 3));
  ASSERT_TRUE(first.has_value() && second.has_value());
  EXPECT_EQ(*first, *second);

  auto store = Open();
  // The two stores receive the same receipts in different orders, b, a, c and then c, b, a. The
  // files must still match byte for byte, since entries are written in key order and not in order
  // of arrival.
  for (const char* id : {"b", "a", "c"})
    ASSERT_TRUE(store->Put(Receipt(id, 1)).has_value());
  const std::string written = dir_.Read("data/db/host-transition-receipts.json");
  // Without this the second store would start from the three receipts already on disk, and its own
  // order of writing would prove nothing.
  fs::remove_all(dir_.path() / "data");
  auto again = Open();
  for (const char* id : {"c", "b", "a"})
    ASSERT_TRUE(again->Put(Receipt(id, 1)).has_value());
  EXPECT_EQ(dir_.Read("data/db/host-transition-receipts.json"), written);
  EXPECT_LT(written.find(R"("a":)"), written.find(R"("b":)"));
  EXPECT_LT(written.find(R"("b":)"), written.find(R"("c":)"));
}

TEST_F(HostTransitionStoreTest, ADamagedEntryFailsOnlyItsOwnGet) {
  // Two kinds of damage are planted. "!!!!" is not base64 at all. The three 0xff bytes survive
  // base64, but each has the varint continuation bit set, so the receipt ends inside its first
  // field tag and fails to parse.
  dir_.Write("data/db/host-transition-receipts.json",
             R"({"version":1,"receipts":{"good":")" + Encoded(Receipt("good", 4)) +
                 R"(","not-base64":"!!!!","not-a-receipt":")" + base::EncodeBase64("\xff\xff\xff") +
                 R"("}})",
             0600);
  // Opening succeeds because an entry is decoded when Get asks for it. One bad entry thus leaves
  // the others readable.
  auto store = Open();
  EXPECT_EQ(RevisionOf(*store, "good"), 4u);
  auto not_base64 = store->Get("not-base64");
  ASSERT_FALSE(not_base64.has_value());
  EXPECT_EQ(not_base64.error().Message(),
            R"(decode host transition receipt "not-base64": illegal base64 data at input byte 0)");
  auto not_receipt = store->Get("not-a-receipt");
  ASSERT_FALSE(not_receipt.has_value());
  EXPECT_THAT(not_receipt.error().Message(),
              StartsWith(R"(unmarshal host transition receipt "not-a-receipt": )"));
  // Storing another receipt keeps the damaged entries as they are: they are evidence.
  ASSERT_TRUE(store->Put(Receipt("next", 1)).has_value());
  EXPECT_THAT(dir_.Read("data/db/host-transition-receipts.json"),
              HasSubstr(R"("not-base64":"!!!!")"));
}

TEST_F(HostTransitionStoreTest, APutFlushesTheNewFileBeforeTheRenameAndTheDirectoryAfter) {
  base::testing::RecordingFileSystem recording;
  auto store = Open(recording);
  // Drops the steps that opening took, so the list below holds those of the Put alone.
  recording.ClearSteps();
  ASSERT_TRUE(store->Put(Receipt("t1", 1)).has_value());
  const std::string dir = dir_.File("data/db");
  // The leftover is removed first because the create that follows refuses an existing name. The
  // sync must come before the rename, or a power cut could leave the final name on a file without
  // its data. The directory sync comes last because it is what makes the rename itself last.
  EXPECT_THAT(recording.Steps(),
              ElementsAre("mkdir " + dir, "remove " + Temporary(), "create " + Temporary(),
                          "write " + Temporary(), "sync " + Temporary(), "close " + Temporary(),
                          "rename " + Temporary() + " " + Path(), "sync-dir " + dir));
}

TEST_F(HostTransitionStoreTest, AFailedPutLeavesNoTemporaryFileAndThePreviousRevision) {
  // Each case fails one step of the second Put. The message prefix tells which stage failed, and
  // revision_after is the revision that must then be found both in memory and on disk.
  const struct {
    const char* step;
    int error;
    std::string message;
    std::uint64_t revision_after;
  } cases[] = {
      {"mkdir", EACCES, "create host transition receipt directory: mkdir ", 1},
      {"create", EACCES, "write host transition receipt store: open ", 1},
      {"write", EFBIG, "write host transition receipt store: write ", 1},
      {"sync", EIO, "write host transition receipt store: sync ", 1},
      {"close", EIO, "write host transition receipt store: close ", 1},
      {"rename", EXDEV, "replace host transition receipt store: rename ", 1},
      // The rename is done: the file holds the new revision, but the write is not known to last.
      {"sync-dir", EIO, "replace host transition receipt store: sync ", 2},
  };
  for (const auto& c : cases) {
    // Each case begins without the files of the one before, and revision 1 is stored before the
    // fault is armed.
    fs::remove_all(dir_.path() / "data");
    base::testing::RecordingFileSystem recording;
    auto store = Open(recording);
    ASSERT_TRUE(store->Put(Receipt("t1", 1)).has_value()) << c.step;
    const std::string before = dir_.Read("data/db/host-transition-receipts.json");

    recording.Fail(c.step, c.error);
    auto put = store->Put(Receipt("t1", 2));
    ASSERT_FALSE(put.has_value()) << c.step;
    EXPECT_THAT(put.error().Message(), StartsWith(c.message)) << c.step;
    // symlink_status looks at the name itself, so a dangling link left there would also count as a
    // leftover.
    EXPECT_FALSE(fs::exists(fs::symlink_status(Temporary()))) << c.step;
    // The open store and a freshly opened one must agree. The map follows what the file holds and
    // not whether Put succeeded: after a failed sync-dir both give 2 although Put returned an
    // error.
    EXPECT_EQ(RevisionOf(*store, "t1"), c.revision_after) << c.step;
    EXPECT_EQ(RevisionOf(*Open(), "t1"), c.revision_after) << c.step;
    if (c.revision_after == 1) {
      EXPECT_EQ(dir_.Read("data/db/host-transition-receipts.json"), before) << c.step;
    }
  }
}

TEST_F(HostTransitionStoreTest, ACrashBetweenWriteAndRenameLeavesTheOldFileWhole) {
  auto store = Open();
  ASSERT_TRUE(store->Put(Receipt("t1", 1)).has_value());
  const std::string before = dir_.Read("data/db/host-transition-receipts.json");

  base::testing::RecordingFileSystem crashing;
  // This store loads revision 1 from disk for itself, so its interrupted Put tries to replace a
  // file that is already complete.
  auto doomed = Open(crashing);
  crashing.CrashAt("rename");
  ASSERT_FALSE(doomed->Put(Receipt("t1", 2)).has_value());
  EXPECT_EQ(dir_.Read("data/db/host-transition-receipts.json"), before);
  // After a failed rename Put removes its temporary file, but a killed process cannot tidy up, so
  // here the file stays behind.
  EXPECT_TRUE(fs::exists(Temporary()));

  // After the restart the leftover temporary file is replaced, not appended to or refused.
  auto restarted = Open();
  EXPECT_EQ(RevisionOf(*restarted, "t1"), 1u);
  ASSERT_TRUE(restarted->Put(Receipt("t1", 3)).has_value());
  EXPECT_FALSE(fs::exists(Temporary()));
  EXPECT_EQ(RevisionOf(*Open(), "t1"), 3u);
}

TEST_F(HostTransitionStoreTest, OpeningRemovesTemporaryFilesThatKilledWritersLeft) {
  ASSERT_TRUE(Open()->Put(Receipt("t1", 1)).has_value());
  const std::string receipts = "data/db/host-transition-receipts.json";
  // Left by earlier agent processes killed between the write and the rename, ours included.
  const std::vector<std::string> stale = {receipts + ".tmp.4194301", receipts + ".tmp.7",
                                          receipts + ".tmp." + std::to_string(::getpid())};
  // The content stops in the middle of the JSON, as a write that was cut off would leave it.
  for (const auto& name : stale)
    dir_.Write(name, "{\"version\":1,\"recei", 0600);
  // Not temporary files of the receipts file.
  const std::vector<std::string> others = {receipts + ".tmp.", receipts + ".tmp.12a",
                                           receipts + ".tmp", "data/db/other.json.tmp.12",
                                           "data/db/belmoric_database.db"};
  // These names come close to matching: no digits after the last dot, a letter among the digits,
  // no process identifier, or another base name. Only the receipts file's name followed by ".tmp."
  // and digits to the end is cleared away.
  for (const auto& name : others)
    dir_.Write(name, "kept", 0600);

  auto store = Open();
  for (const auto& name : stale)
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir_.File(name)))) << name;
  for (const auto& name : others)
    EXPECT_EQ(dir_.Read(name), "kept") << name;
  EXPECT_EQ(RevisionOf(*store, "t1"), 1u);
}

TEST_F(HostTransitionStoreTest, ALinkPlantedAtTheTemporaryNameIsNotFollowed) {
  auto store = Open();
  ASSERT_TRUE(store->Put(Receipt("t1", 1)).has_value());
  const std::string victim = dir_.Write("victim", "untouched", 0644);
  // The link is planted after the store was opened, because opening already clears temporary
  // names. That leaves Put to deal with it.
  fs::create_symlink(victim, Temporary());

  // Put removes the link itself and then creates a new file at the name. Writing through the link
  // would have changed the victim, and renaming the link would have left a link at the receipts
  // path.
  ASSERT_TRUE(store->Put(Receipt("t1", 2)).has_value());
  EXPECT_EQ(dir_.Read("victim"), "untouched");
  EXPECT_FALSE(fs::is_symlink(Path()));
  EXPECT_EQ(RevisionOf(*Open(), "t1"), 2u);
}

}  // namespace
}  // namespace belmoric::plugin_runtime
