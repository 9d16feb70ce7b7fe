#include "internal/modules/plugin_runtime/hosttransition/host_transition_store.h"

#include <fmt/format.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <unistd.h>

#include "internal/base/atomic_file.h"
#include "internal/base/base64.h"
#include "internal/base/error.h"
#include "internal/base/file_path.h"
#include "internal/base/go_quote.h"
#include "internal/base/gojson.h"
#include "internal/base/gojson_members.h"
#include "internal/base/os_error.h"
#include "internal/base/own_file.h"
#include "internal/modules/plugin_runtime/hosttransition/wire_format_error.h"

namespace belmoric::plugin_runtime {
namespace {

using actions::v1::HostTransitionReceipt;
using Receipts = std::map<std::string, std::string>;

constexpr std::uint32_t kStoreVersion = 1;
constexpr mode_t kDirectoryMode = 0750;
constexpr mode_t kFileMode = 0600;
constexpr std::string_view kTemporaryInfix = ".tmp.";
constexpr std::string_view kEnvelopeType = "hostTransitionStoreEnvelope";

base::Result<std::string> deterministicEncoding(const HostTransitionReceipt& receipt) {
  std::string bytes;
  {
    google::protobuf::io::StringOutputStream stream(&bytes);
    google::protobuf::io::CodedOutputStream coded(&stream);
    coded.SetSerializationDeterministic(true);
    if (!receipt.SerializeToCodedStream(&coded)) {
      return base::Fail(base::Error("proto: message is too large to encode"));
    }
  }
  return bytes;
}

struct Envelope {
  std::uint32_t version = 0;
  std::optional<Receipts> receipts;
};

// Reads the file as the Go decoder reads it into the envelope: unknown members are ignored and
// a null member leaves its field unset.
base::Result<Envelope> decodeEnvelope(std::string_view document) {
  using base::gojson::MemberReader;
  auto json = base::gojson::DecodeNumberLiterals(document);
  if (!json) return base::Fail(json.error());
  Envelope envelope;
  MemberReader reader(kEnvelopeType);
  if (reader.Top(*json, kEnvelopeType)) {
    reader.Uint32(MemberReader::Member(*json, "version"), "version", envelope.version);
    const base::gojson::Document& receipts = MemberReader::Member(*json, "receipts");
    if (reader.Object(receipts, "receipts", "map[string]string")) {
      Receipts& map = envelope.receipts.emplace();
      for (const auto& [id, text] : receipts.items())
        reader.String(text, "receipts", map[id]);
    }
  }
  if (auto read = reader.Finish(); !read) return base::Fail(read.error());
  return envelope;
}

base::Result<std::string> encodeEnvelope(const Receipts& receipts) {
  base::gojson::Writer writer;
  writer.BeginObject().Key("version").Uint(kStoreVersion).Key("receipts").BeginObject();
  for (const auto& [id, text] : receipts)
    writer.Key(id).String(text);
  writer.EndObject().EndObject();
  return std::move(writer).Finish();
}

}  // namespace

fileHostTransitionStore::fileHostTransitionStore(std::string path, Receipts receipts,
                                                 base::FileSystem& fs)
    : path_(std::move(path)), receipts_(std::move(receipts)), fs_(fs) {}

base::Result<std::optional<HostTransitionReceipt>> fileHostTransitionStore::Get(
    const std::string& transition_id) {
  base::MutexLock lock(mu_);
  auto found = receipts_.find(transition_id);
  if (found == receipts_.end()) return std::nullopt;
  auto bytes = base::DecodeBase64(found->second);
  if (!bytes) {
    return base::Fail(base::Wrapf(bytes.error(), "decode host transition receipt {}",
                                  base::GoQuote(transition_id)));
  }
  HostTransitionReceipt receipt;
  if (!receipt.ParseFromString(*bytes)) {
    return base::Fail(base::Wrapf(invalidWireFormat(), "unmarshal host transition receipt {}",
                                  base::GoQuote(transition_id)));
  }
  return receipt;
}

base::Result<> fileHostTransitionStore::Put(const HostTransitionReceipt& receipt) {
  base::MutexLock lock(mu_);
  auto bytes = deterministicEncoding(receipt);
  if (!bytes) return base::Fail(base::Wrap(bytes.error(), "marshal host transition receipt"));
  Receipts next = receipts_;
  next[receipt.identity().transition_id()] = base::EncodeBase64(*bytes);
  auto document = encodeEnvelope(next);
  if (!document) {
    return base::Fail(base::Wrap(document.error(), "encode host transition receipt store"));
  }
  if (auto made = fs_.MakeDirectories(base::PathDir(path_), kDirectoryMode); !made) {
    return base::Fail(base::Wrap(made.error(), "create host transition receipt directory"));
  }
  // A power cut at any point leaves either the old file or the new one, whole.
  auto staged = base::StagedReplacement::Stage(
      path_, fmt::format("{}{}{}", path_, kTemporaryInfix, ::getpid()), *document, kFileMode,
      {"write host transition receipt store", "replace host transition receipt store"}, fs_);
  if (!staged) return base::Fail(staged.error());
  if (auto renamed = staged->Rename(); !renamed) return renamed;
  // The file holds the new content from the rename on, whether or not the flush of the directory
  // below succeeds, and the map mirrors the file.
  receipts_ = std::move(next);
  if (auto synced = fs_.SyncDirectory(base::PathDir(path_)); !synced) {
    return base::Fail(base::Wrap(synced.error(), "replace host transition receipt store"));
  }
  return {};
}

namespace {

// A temporary file of the receipts file: its name followed by ".tmp." and a process id.
bool isTemporaryOf(std::string_view name, std::string_view receipts_name) {
  if (!name.starts_with(receipts_name)) return false;
  name.remove_prefix(receipts_name.size());
  if (!name.starts_with(kTemporaryInfix)) return false;
  name.remove_prefix(kTemporaryInfix.size());
  return !name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos;
}

// Every write goes through a temporary file named after the writing process, which removes it on
// every failure; one that is there when the store opens was left by a process killed mid-write,
// and no other process will come back for it. Removal is best effort: a leftover takes only room,
// and the next write of the same process id replaces it.
void removeStaleTemporaries(const std::string& path, base::FileSystem& fs) {
  const std::string dir = base::PathDir(path);
  auto names = fs.ListDirectory(dir);
  if (!names) return;
  const std::string receipts_name = base::PathBase(path);
  for (const std::string& name : *names) {
    if (isTemporaryOf(name, receipts_name)) (void)fs.Remove(base::PathJoin(dir, name));
  }
}

}  // namespace

base::Result<std::unique_ptr<fileHostTransitionStore>> newFileHostTransitionStore(
    const std::string& path, base::FileSystem& fs) {
  Receipts receipts;
  // A receipt says which plugins to start again: one that another user could have written is no
  // evidence of what the agent did. Nor may the agent's writes destroy it: it may be the receipt
  // of a transition that an earlier installation, running as another user, prepared. The store
  // does not open over it, and nothing replaces it.
  auto document = fs.ReadOwnFile(path);
  if (!document && !base::Is(document.error(), base::ErrNotExist)) {
    return base::Fail(base::Wrap(document.error(), "read host transition receipts"));
  }
  if (document) {
    auto envelope = decodeEnvelope(*document);
    if (!envelope)
      return base::Fail(base::Wrap(envelope.error(), "decode host transition receipts"));
    if (envelope->version != kStoreVersion || !envelope->receipts) {
      return base::Fail(
          base::Errorf("unsupported host transition receipt store version {}", envelope->version));
    }
    receipts = std::move(*envelope->receipts);
  }
  removeStaleTemporaries(path, fs);
  return std::make_unique<fileHostTransitionStore>(path, std::move(receipts), fs);
}

base::Result<std::string> marshalHostTransitionReceipt(const HostTransitionReceipt& receipt) {
  auto bytes = deterministicEncoding(receipt);
  if (!bytes) return base::Fail(base::Wrap(bytes.error(), "encode host transition receipt"));
  return bytes;
}

}  // namespace belmoric::plugin_runtime
