/*
 * Answers the configuration store's requests from two maps in memory, keyed by configuration type,
 * and logs each request. The bus handler calls Handle, which records the request, looks up a
 * misbehaviour for its method and otherwise has AnswerLocked parse the JSON, read or change the
 * maps and build the reply. One mutex guards maps, misbehaviours and log, and it is not held while
 * a request is delayed or kept silent. Changes are made on copies and swapped in once the whole
 * request has proved well formed, then saved if a state file is set.
 */
#include "tests/fakedb/fake_db.h"

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <sstream>

#include "internal/base/atomic_file.h"
#include "internal/base/base64.h"
#include "internal/base/testing/bounded_wait.h"
#include "internal/core/exchanges.h"
#include "plugin-sdk/sdk/config_store_records.h"
#include "plugin-sdk/sdk/configsync/compute_hash.h"
#include "tests/fakedb/store_records.h"

namespace belmoric::fakedb {
namespace {

using Json = nlohmann::json;
using base::gojson::Writer;

// These two sets decide which methods are known and what shape a failure takes. A new method needs
// its name in one of them and a branch in AnswerLocked: a reading method without a branch would be
// answered with the declarations hash, and a changing one would report success without doing
// anything.
const std::set<std::string, std::less<>> kReadingMethods = {
    "get_config", "list_configs", "list_config_declarations", "config_declarations_hash"};
const std::set<std::string, std::less<>> kChangingMethods = {
    "set_stored_config", "set_applied_config",  "set_rejected_config",    "clear_stored_config",
    "delete_config",     "declare_config_type", "delete_configs_by_owner"};

std::string Finished(Writer&& out) {
  return std::move(out).Finish().value_or("{}");
}

std::string Status(bool success, std::string_view error = {}) {
  Writer out;
  out.BeginObject().Key("success").Bool(success);
  // The "error" key is left out when there is no text, so a plain success is just
  // {"success":true}.
  if (!error.empty()) out.Key("error").String(error);
  out.EndObject();
  return Finished(std::move(out));
}

// The reply of a reading method that failed, with its other keys empty.
std::string ReadError(std::string_view method, std::string_view error) {
  Writer out;
  out.BeginObject();
  if (method == "get_config") out.Key("found").Bool(false);
  if (method == "list_configs") out.Key("entries").BeginArray().EndArray();
  if (method == "list_config_declarations") out.Key("declarations").BeginArray().EndArray();
  if (method == "config_declarations_hash") out.Key("hash").String("");
  out.Key("error").String(error).EndObject();
  return Finished(std::move(out));
}

std::string Failure(std::string_view method, std::string_view error) {
  // Callers of reading methods expect their own keys rather than "success", so the failure has to
  // match the kind of method. An unknown name would get the "success" form.
  return kReadingMethods.contains(method) ? ReadError(method, error) : Status(false, error);
}

// The fields of a request; a member of the wrong kind is a malformed request.
class Fields {
 public:
  explicit Fields(Json json) : json_(std::move(json)) {}

  // An absent key reads as empty without complaint. A value of the wrong kind also reads as empty
  // but is noted, so a caller must look at problem() after its last read and before using the
  // values.
  std::string Text(std::string_view key) {
    const Json* value = Member(key, "a string", &Json::is_string);
    return value ? value->get<std::string>() : std::string();
  }
  std::uint64_t Version(std::string_view key) {
    // The parser marks a whole number as unsigned only when it is not negative, so 7 passes while
    // -1, 7.0 and "7" are noted as problems.
    const Json* value = Member(key, "a whole number", &Json::is_number_unsigned);
    return value ? value->get<std::uint64_t>() : 0;
  }
  std::string Bytes(std::string_view key) {
    auto decoded = base::DecodeBase64(Text(key));
    if (!decoded) Note(fmt::format("\"{}\" is not padded base64", key));
    return decoded.value_or("");
  }
  // Any JSON kind is accepted here, as a schema is kept as text and not interpreted. An absent
  // schema becomes the text null.
  std::string Schema() {
    auto found = json_.find("schema");
    if (found == json_.end()) return "null";
    auto encoded = base::gojson::Encode(*found);
    if (!encoded) Note("\"schema\" cannot be written back");
    return encoded.value_or("null");
  }
  const std::optional<std::string>& problem() const { return problem_; }

 private:
  // The JSON must be an object, which AnswerLocked checks before building Fields. The returned
  // pointer leads into json_ and is valid only as long as this object lives.
  const Json* Member(std::string_view key, std::string_view kind, bool (Json::*is)() const) {
    auto found = json_.find(key);
    if (found == json_.end()) return nullptr;
    if (!((*found).*is)()) {
      Note(fmt::format("\"{}\" is not {}", key, kind));
      return nullptr;
    }
    return &*found;
  }
  void Note(std::string problem) {
    // The first problem wins, so the reply names the field that went wrong first in reading order.
    if (!problem_) problem_ = std::move(problem);
  }

  Json json_;
  std::optional<std::string> problem_;
};

// Leaves UpdatedAt alone; callers stamp it themselves. Version 0 marks the slot as empty.
void ClearStoredSlot(configsync::Entry& row) {
  row.StoredConfig.clear();
  row.StoredVersion = 0;
  row.StoredHash.clear();
  row.StoredAt = {};
}

std::string RandomInstance() {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  // Both bounds are inclusive, hence the size minus 1.
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string instance;
  for (int i = 0; i < 8; ++i)
    instance += kAlphabet[pick(random)];
  return instance;
}

}  // namespace

base::Result<std::shared_ptr<FakeDB>> FakeDB::New(Options options) {
  // The store must be owned by a shared_ptr from the start, because Serve takes a weak pointer to
  // it. The constructor is private, which rules out make_shared.
  std::shared_ptr<FakeDB> db(new FakeDB(std::move(options)));
  if (auto loaded = db->Load(); !loaded) return base::Fail(loaded.error());
  return db;
}

base::Result<> FakeDB::Load() {
  // A state file that does not exist yet is no error: the store starts empty and the first change
  // creates it.
  if (!options_.state_file || !std::filesystem::exists(*options_.state_file)) return {};
  std::ifstream in(*options_.state_file, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  // Both readers go over the same text, each taking its own part. The maps are filled only after
  // both have succeeded, so a bad file never leaves half a state.
  auto entries = sdk::ReadListConfigsResponse(text.str());
  if (!entries) return base::Fail(base::Wrap(entries.error(), "read fake store state"));
  auto declarations = sdk::ReadListConfigDeclarationsResponse(text.str());
  if (!declarations) return base::Fail(base::Wrap(declarations.error(), "read fake store state"));
  base::MutexLock lock(mu_);
  for (const auto& entry : entries->entries)
    rows_[entry.config_type] = entry.Entry();
  for (const auto& declaration : declarations->declarations) {
    declarations_[declaration.config_type] = declaration.Declaration();
  }
  return {};
}

base::Result<> FakeDB::Serve(core::MessageBus& bus) {
  // The handler holds only a weak pointer, so the bus does not keep the store alive. A request
  // that comes after the store is gone gets an error, and one in progress keeps the store alive
  // until it is answered.
  std::weak_ptr<FakeDB> weak = weak_from_this();
  return bus.Serve(std::string(core::kDatabaseConfigExchange),
                   [weak](const std::string&, const std::string& method, const std::string& source,
                          const core::Metadata&, const std::string& payload) {
                     auto db = weak.lock();
                     if (!db) return core::RpcReply{{}, {}, base::Error("fake store is gone")};
                     return db->Handle(method, source, payload);
                   });
}

base::Result<std::string> FakeDB::PublishReady(core::MessageBus& bus,
                                               std::optional<std::string> instance) {
  // With the instance "ab12CD34" the identity is "database.ab12CD34", which is also the event's
  // source, and the topic is "ready.database.ab12CD34".
  const std::string identity = "database." + instance.value_or(RandomInstance());
  if (auto published = bus.Publish(std::string(core::kPluginEventExchange), "ready." + identity,
                                   identity, {}, {});
      !published) {
    return base::Fail(published.error());
  }
  return identity;
}

core::RpcReply FakeDB::Handle(const std::string& method, const std::string& source,
                              const std::string& payload) {
  std::optional<Misbehaviour> misbehaviour;
  {
    base::MutexLock lock(mu_);
    // Recorded before anything else is decided, so refused, silenced and unknown methods show up
    // in the log too.
    requests_.push_back({method, source, payload});
    if (auto found = misbehaviours_.find(method); found != misbehaviours_.end()) {
      // Copied so that the mutex can be released before any waiting. A Heal that comes later does
      // not change the course of a request already held.
      misbehaviour = found->second;
    } else {
      // Recorded together with its effect: whoever waits for the request finds the store as the
      // request left it.
      core::RpcReply reply = AnswerKnownLocked(method, payload);
      // Unlocked before notifying, so a woken waiter can take the mutex at once.
      lock.Unlock();
      arrived_.NotifyAll();
      return reply;
    }
  }
  // For a misbehaving method the waiters are woken on arrival, before any effect. After waiting
  // for a delayed change, a test may still find the old row.
  arrived_.NotifyAll();
  if (misbehaviour) {
    switch (misbehaviour->kind) {
      case Misbehaviour::Kind::kRefuse:
        // A refusal is a normal reply with the failure in its JSON, not a bus error, and the rows
        // are not touched.
        return {Failure(method, misbehaviour->text), {}, std::nullopt};
      case Misbehaviour::Kind::kNotJson:
        return {"this is not JSON", {}, std::nullopt};
      case Misbehaviour::Kind::kSilent:
        stopped_.Wait();
        return {{}, {}, base::Error("fake store stopped")};
      case Misbehaviour::Kind::kDelay:
        // A true result means the store was stopped during the delay. Otherwise the request goes
        // on to the ordinary answer below and is not recorded a second time.
        if (stopped_.WaitFor(misbehaviour->delay)) {
          return {{}, {}, base::Error("fake store stopped")};
        }
        break;
    }
  }
  // A delayed request is answered from the state at the end of its delay, not from the state at
  // its arrival.
  base::MutexLock lock(mu_);
  return AnswerKnownLocked(method, payload);
}

core::RpcReply FakeDB::AnswerKnownLocked(const std::string& method, const std::string& payload) {
  // An unknown method fails as a bus error with no payload, whereas a known method's failures
  // travel inside the JSON reply.
  if (!kReadingMethods.contains(method) && !kChangingMethods.contains(method)) {
    return {{}, {}, base::Errorf("unknown method {}", method)};
  }
  return {AnswerLocked(method, payload), {}, std::nullopt};
}

std::string FakeDB::AnswerLocked(const std::string& method, const std::string& payload) {
  // With exceptions turned off, a parse failure yields a discarded value, which is tested next
  // together with valid JSON that is no object, such as [1].
  Json json = Json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) {
    return Failure(method, "malformed request: not a JSON object");
  }
  Fields fields(std::move(json));
  // Read for every method, so a "config_type" of the wrong kind spoils even a listing that makes
  // no use of it.
  const std::string config_type = fields.Text("config_type");

  if (kReadingMethods.contains(method)) {
    if (fields.problem()) return Failure(method, "malformed request: " + *fields.problem());
    Writer out;
    out.BeginObject();
    if (method == "get_config") {
      auto row = rows_.find(config_type);
      // A missing row is not an error: "entry" is left out and "found" is false.
      if (row != rows_.end()) WriteEntry(out.Key("entry"), row->second);
      out.Key("found").Bool(row != rows_.end());
    } else if (method == "list_configs") {
      out.Key("entries").BeginArray();
      for (const auto& [type, row] : rows_)
        WriteEntry(out, row);
      out.EndArray();
    } else if (method == "list_config_declarations") {
      out.Key("declarations").BeginArray();
      for (const auto& [type, declaration] : declarations_)
        WriteDeclaration(out, declaration);
      out.EndArray();
    } else {
      Writer listed;
      listed.BeginArray();
      // Taken by value so that the time can be dropped from the copy alone. Declaring the same
      // content again later therefore gives the same hash, and the map's key order makes it
      // independent of the order of declaring.
      for (auto [type, declaration] : declarations_) {
        declaration.DeclaredAt.reset();
        WriteDeclaration(listed, declaration);
      }
      listed.EndArray();
      out.Key("hash").String(
          configsync::ComputeHash(Finished(std::move(listed))).value_or(std::string()));
    }
    out.EndObject();
    return Finished(std::move(out));
  }

  // Changed on copies, so that a malformed request changes nothing.
  auto rows = rows_;
  auto declarations = declarations_;
  const configsync::UnixTime now = Now();
  if (method == "set_stored_config") {
    // Creates the row on first use. For a known type the applied and rejected fields keep their
    // values.
    configsync::Entry& row = rows[config_type];
    row.ConfigType = config_type;
    row.StoredConfig = fields.Bytes("config");
    row.StoredVersion = fields.Version("version");
    row.StoredHash = fields.Text("hash");
    row.StoredAt = row.UpdatedAt = now;
  } else if (method == "set_applied_config") {
    configsync::Entry& row = rows[config_type];
    row.ConfigType = config_type;
    row.AppliedConfig = fields.Bytes("actual");
    row.AppliedVersion = fields.Version("version");
    row.AppliedHash = fields.Text("hash");
    row.AppliedAt = row.UpdatedAt = now;
    const std::uint64_t consumed = fields.Version("consumed_stored_version");
    // The slot is emptied only if it still holds the consumed version: after consuming 3, a stored
    // 3 is cleared, but a 4 stored in the meantime stays. An absent or zero value means that
    // nothing was consumed.
    if (consumed != 0 && row.StoredVersion == consumed) ClearStoredSlot(row);
  } else if (method == "set_rejected_config") {
    configsync::Entry& row = rows[config_type];
    row.ConfigType = config_type;
    row.RejectedVersion = fields.Version("version");
    row.UpdatedAt = now;
  } else if (method == "clear_stored_config") {
    const std::uint64_t version = fields.Version("version");
    // An unknown type or a different stored version changes nothing and still counts as success,
    // so a late clear cannot remove a newer document.
    if (auto row = rows.find(config_type);
        row != rows.end() && row->second.StoredVersion == version) {
      ClearStoredSlot(row->second);
      row->second.UpdatedAt = now;
    }
  } else if (method == "delete_config") {
    // The type's declaration stays; only the row goes.
    rows.erase(config_type);
  } else if (method == "declare_config_type") {
    configsync::Declaration& declaration = declarations[config_type];
    declaration.ConfigType = config_type;
    declaration.Schema = fields.Schema();
    declaration.Version = fields.Text("version");
    declaration.DeclaredAt = now;
  } else if (method == "delete_configs_by_owner") {
    const std::string owner = fields.Text("owner_plugin");
    // Rows carry no part in the match: a row is removed through its type's declaration, so one
    // without a declaration stays.
    std::erase_if(declarations, [&](const auto& item) {
      if (item.second.OwnerPlugin != owner) return false;
      rows.erase(item.first);
      return true;
    });
  }
  // Checked only now because the branches above read their fields as they go. Returning here
  // discards the changed copies.
  if (fields.problem()) return Status(false, "malformed request: " + *fields.problem());
  // The swaps come before saving because SaveLocked writes the members, not the local copies.
  rows_.swap(rows);
  declarations_.swap(declarations);
  if (auto saved = SaveLocked(); !saved) return Status(false, saved.error().Message());
  return Status(true);
}

base::Result<> FakeDB::SaveLocked() {
  if (!options_.state_file) return {};
  // The file is rewritten in full from both maps, in the form Load reads back.
  std::vector<configsync::Entry> entries;
  for (const auto& [type, row] : rows_)
    entries.push_back(row);
  std::vector<configsync::Declaration> declarations;
  for (const auto& [type, declaration] : declarations_)
    declarations.push_back(declaration);
  auto state = WriteState(entries, declarations);
  if (!state) return base::Fail(state.error());
  const std::string target = options_.state_file->string();
  return base::ReplaceFile(target, target + ".tmp", *state, 0600,
                           {"write fake store state", "replace fake store state"});
}

configsync::UnixTime FakeDB::Now() const {
  // Rounded down to whole seconds, so two changes within one second carry the same stamp.
  return std::chrono::floor<std::chrono::seconds>(options_.clock->Now());
}

void FakeDB::Refuse(const std::string& method, std::string text) {
  base::MutexLock lock(mu_);
  // A method has one misbehaviour at a time; setting another replaces it.
  misbehaviours_.insert_or_assign(method,
                                  Misbehaviour{Misbehaviour::Kind::kRefuse, std::move(text)});
}

void FakeDB::AnswerNotJson(const std::string& method) {
  base::MutexLock lock(mu_);
  misbehaviours_.insert_or_assign(method, Misbehaviour{Misbehaviour::Kind::kNotJson, {}});
}

void FakeDB::Delay(const std::string& method, std::chrono::nanoseconds delay) {
  base::MutexLock lock(mu_);
  misbehaviours_.insert_or_assign(method, Misbehaviour{Misbehaviour::Kind::kDelay, {}, delay});
}

void FakeDB::Silence(const std::string& method) {
  base::MutexLock lock(mu_);
  misbehaviours_.insert_or_assign(method, Misbehaviour{Misbehaviour::Kind::kSilent, {}});
}

void FakeDB::Heal(const std::string& method) {
  base::MutexLock lock(mu_);
  // Affects requests that arrive from now on; those already delayed or silenced run on with their
  // own copy.
  misbehaviours_.erase(method);
}

void FakeDB::Stop() {
  stopped_.Close();
}

void FakeDB::PutRow(configsync::Entry entry) {
  base::MutexLock lock(mu_);
  // The move is only a cast until the assignment runs, so the key is still intact when the row is
  // looked up. No request is logged and no state file is written here.
  rows_[entry.ConfigType] = std::move(entry);
}

void FakeDB::PutDeclaration(configsync::Declaration declaration) {
  base::MutexLock lock(mu_);
  declarations_[declaration.ConfigType] = std::move(declaration);
}

// Returns a copy, so a test can inspect it without the lock while further requests change the
// store.
std::optional<configsync::Entry> FakeDB::Row(const std::string& config_type) const {
  base::MutexLock lock(mu_);
  auto found = rows_.find(config_type);
  if (found == rows_.end()) return std::nullopt;
  return found->second;
}

std::vector<configsync::Declaration> FakeDB::Declarations() const {
  base::MutexLock lock(mu_);
  std::vector<configsync::Declaration> declarations;
  for (const auto& [type, declaration] : declarations_)
    declarations.push_back(declaration);
  return declarations;
}

std::vector<RecordedRequest> FakeDB::Requests() const {
  base::MutexLock lock(mu_);
  return requests_;
}

std::vector<RecordedRequest> FakeDB::Requests(const std::string& method) const {
  base::MutexLock lock(mu_);
  std::vector<RecordedRequest> found;
  for (const auto& request : requests_) {
    if (request.method == method) found.push_back(request);
  }
  return found;
}

bool FakeDB::WaitForRequests(std::size_t count, std::chrono::nanoseconds limit) const {
  base::MutexLock lock(mu_);
  // The count covers the whole log since creation, so a test waiting for new requests adds them to
  // the number it saw before. The condition is evaluated with the mutex held.
  return base::testing::WaitBounded(
      arrived_, mu_, limit, [&]() BELMORIC_REQUIRES(mu_) { return requests_.size() >= count; });
}

bool FakeDB::WaitForRequests(const std::string& method, std::size_t count,
                             std::chrono::nanoseconds limit) const {
  base::MutexLock lock(mu_);
  // Arrivals of other methods wake this wait as well, so the matching requests are counted afresh
  // each time.
  return base::testing::WaitBounded(arrived_, mu_, limit, [&]() BELMORIC_REQUIRES(mu_) {
    return static_cast<std::size_t>(
               std::ranges::count(requests_, method, &RecordedRequest::method)) >= count;
  });
}

}  // namespace belmoric::fakedb
