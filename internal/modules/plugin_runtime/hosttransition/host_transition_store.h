#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "actions.pb.h"
#include "internal/base/file_system.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/thread_annotations.h"

namespace belmoric::plugin_runtime {

// The name of the receipts file, kept beside the database file.
inline constexpr std::string_view kHostTransitionReceiptsFile = "host-transition-receipts.json";

// Where the coordinator keeps the receipt of every host transition.
class hostTransitionStore {
 public:
  virtual ~hostTransitionStore() = default;
  // The receipt stored under the transition identifier; nothing when there is none.
  virtual base::Result<std::optional<actions::v1::HostTransitionReceipt>> Get(
      const std::string& transition_id) = 0;
  // Stores the receipt under its identity's transition identifier, replacing the one before.
  virtual base::Result<> Put(const actions::v1::HostTransitionReceipt& receipt) = 0;
};

// The receipts of every transition ever handled, in one JSON file that each Put replaces whole:
// {"version":1,"receipts":{"<transition id>":"<base64 of the receipt>",...}}. The file is the
// evidence of what was done to the plugins across reboots, so a write reaches the disk before it
// counts, and a damaged file is refused rather than started afresh.
class fileHostTransitionStore final : public hostTransitionStore {
 public:
  fileHostTransitionStore(std::string path, std::map<std::string, std::string> receipts,
                          base::FileSystem& fs);

  base::Result<std::optional<actions::v1::HostTransitionReceipt>> Get(
      const std::string& transition_id) override;
  base::Result<> Put(const actions::v1::HostTransitionReceipt& receipt) override;

 private:
  // Serialises the writes of the file with the map that mirrors it.
  base::Mutex mu_;
  const std::string path_;
  // Mirrors the file as last written: transition identifier to base64 text.
  std::map<std::string, std::string> receipts_ BELMORIC_GUARDED_BY(mu_);
  base::FileSystem& fs_;
};

// Opens the store kept at `path`; a missing file is an empty store, created by the first Put. A
// file that is not the agent's own (base::CheckOwnFile) is refused as a damaged one is, with
// base::ErrNotOwnFile in the chain, and left as it is.
base::Result<std::unique_ptr<fileHostTransitionStore>> newFileHostTransitionStore(
    const std::string& path, base::FileSystem& fs = base::OsFileSystem());

// The receipt's deterministic Protocol Buffers encoding: equal receipts give equal bytes.
base::Result<std::string> marshalHostTransitionReceipt(
    const actions::v1::HostTransitionReceipt& receipt);

}  // namespace belmoric::plugin_runtime
