/*
 * Converts a parked plugin upgrade to and from JSON and keeps that text in one file in the
 * plugin's directory. Saving is encodeParkedUpgrade followed by writeParkedUpgrade, loading is
 * readParkedUpgrade followed by decodeParkedUpgrade, and the caller carries the text between them.
 * The file functions do not look inside the text; the decoder checks it and refuses the whole
 * record if one field is bad. A caller must test for empty text before decoding, since that is how
 * a missing file is reported.
 */
#include "internal/modules/plugin_manager/parked_upgrade_file.h"

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "internal/base/atomic_file.h"
#include "internal/base/file_path.h"
#include "internal/base/file_system.h"
#include "internal/base/gojson.h"
#include "internal/base/os_error.h"

namespace belmoric::plugin_manager {

namespace {

// Others may read the record but only its owner may write it, in keeping with a reader that
// accepts only a file of the agent's own.
constexpr mode_t kParkedUpgradeMode = 0644;
// Far above any record this agent writes: a larger file is not one of its own.
constexpr std::size_t kParkedUpgradeMaxBytes = 4096;

// Zero stands for "no time", and decodeParkedUpgrade reads it back that way.
int64_t UnixNanos(const std::optional<WallTime>& at) {
  if (!at) return 0;
  return std::chrono::duration_cast<std::chrono::nanoseconds>(at->time_since_epoch()).count();
}

base::Result<std::string> StringMember(const nlohmann::json& doc, const char* key) {
  auto found = doc.find(key);
  if (found == doc.end() || !found->is_string()) {
    return base::Fail(base::Errorf("parked upgrade record: \"{}\" is not a string", key));
  }
  return found->get<std::string>();
}

base::Result<int64_t> IntegerMember(const nlohmann::json& doc, const char* key) {
  auto found = doc.find(key);
  // Fractions and quoted numbers are refused along with negatives. An unsigned value of 2^63 or
  // more turns negative when converted to int64_t, so it is caught here too.
  if (found == doc.end() || !found->is_number_integer() || found->get<int64_t>() < 0) {
    return base::Fail(base::Errorf("parked upgrade record: \"{}\" is no whole number", key));
  }
  return found->get<int64_t>();
}

}  // namespace

// The plugin's name and the deadline are left out: the decoder is given the name and works the
// deadline out again from the time and the cap.
base::Result<std::string> encodeParkedUpgrade(const pendingDeferral& record) {
  nlohmann::json doc = nlohmann::json::object();
  doc["deferral_id"] = record.DeferralID;
  doc["running_version"] = record.RunningVersion;
  doc["target_version"] = record.TargetVersion;
  doc["class"] = record.Class;
  doc["bounded_at_unix_nano"] = UnixNanos(record.BoundedAt);
  doc["bounded_cap_nano"] = static_cast<int64_t>(record.boundedCap.count());
  return base::gojson::Encode(doc);
}

base::Result<pendingDeferral> decodeParkedUpgrade(const std::string& plugin,
                                                  std::string_view text) {
  auto doc = base::gojson::DecodeWithExactIntegers(text);
  if (!doc) return base::Fail(base::Wrap(doc.error(), "parked upgrade record"));
  if (!doc->is_object()) return base::Fail(base::Error("parked upgrade record is not an object"));
  pendingDeferral record;
  record.Plugin = plugin;
  auto id = StringMember(*doc, "deferral_id");
  auto running = StringMember(*doc, "running_version");
  auto target = StringMember(*doc, "target_version");
  auto cls = StringMember(*doc, "class");
  auto bounded_at = IntegerMember(*doc, "bounded_at_unix_nano");
  auto cap = IntegerMember(*doc, "bounded_cap_nano");
  // All fields are read first and then checked, text before numbers, so no result is dereferenced
  // below unless it holds a value.
  for (const auto* failed : {&id, &running, &target, &cls}) {
    if (!*failed) return base::Fail(failed->error());
  }
  for (const auto* failed : {&bounded_at, &cap}) {
    if (!*failed) return base::Fail(failed->error());
  }
  // Equal versions would mean there is nothing to upgrade. An empty class is let through.
  if (id->empty() || running->empty() || target->empty() || *running == *target) {
    return base::Fail(base::Error("parked upgrade record names no upgrade"));
  }
  record.DeferralID = *id;
  record.RunningVersion = *running;
  record.TargetVersion = *target;
  record.Class = *cls;
  // Without a block time the cap is ignored and no deadline is set. With bounded_at 1000000000 and
  // cap 3600000000000, the block lies one second after the clock's epoch and the cap is one hour.
  if (*bounded_at > 0) {
    record.BoundedAt = WallTime(
        std::chrono::duration_cast<WallTime::duration>(std::chrono::nanoseconds(*bounded_at)));
    record.boundedCap = std::chrono::nanoseconds(*cap);
    record.Deadline = deadlineAfter(*record.BoundedAt, record.boundedCap);
  }
  return record;
}

base::Result<> writeParkedUpgrade(const std::string& plugin_dir_of_plugin, std::string_view text) {
  const std::string target = base::PathJoin(plugin_dir_of_plugin, std::string(kParkedUpgradeFile));
  // The temporary file sits in the same directory, so the rename stays within one file system and
  // a reader finds the old record or the new one, not half of one.
  return base::ReplaceFile(target, target + ".tmp", text, kParkedUpgradeMode,
                           {.write_failed = "write parked upgrade record",
                            .rename_failed = "rename parked upgrade record"});
}

base::Result<> removeParkedUpgrade(const std::string& plugin_dir_of_plugin) {
  const std::string path = base::PathJoin(plugin_dir_of_plugin, std::string(kParkedUpgradeFile));
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::PathError("remove", path, errno));
  }
  return {};
}

base::Result<std::string> readParkedUpgrade(const std::string& plugin_dir_of_plugin) {
  const std::string path = base::PathJoin(plugin_dir_of_plugin, std::string(kParkedUpgradeFile));
  auto text = base::OsFileSystem().ReadOwnFile(path);
  if (!text) {
    if (base::Is(text.error(), base::ErrNotExist)) return std::string();
    return base::Fail(text.error());
  }
  // A text of exactly 4096 bytes still passes.
  if (text->size() > kParkedUpgradeMaxBytes) {
    return base::Fail(base::Errorf("{} is larger than any record the agent writes", path));
  }
  // An existing but empty file is an error, which leaves empty text with one meaning for the
  // caller: there is no file.
  if (text->empty()) return base::Fail(base::Errorf("{} is empty", path));
  return text;
}

}  // namespace belmoric::plugin_manager
