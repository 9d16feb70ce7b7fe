#include "plugin-sdk/proto/registry/register_schemas.h"

#include <zstd.h>

#include <atomic>

#include "internal/base/mutex.h"
#include "proto/config/config_sync.pb.h"
#include "proto/db/db.pb.h"
#include "proto/inventory/inventory_sync.pb.h"
#include "proto/shipping/shipping.pb.h"

namespace belmoric::sdkproto {
namespace {

// The shipping decoder lives as long as the process: nothing frees it, so nothing can use it
// after it is gone. It is read without a lock; register_mu makes the registrations one at a time,
// so that only one is ever created.
std::atomic<ZSTD_DCtx*> shipping_decoder{nullptr};
base::Mutex register_mu;

}  // namespace

base::Result<> RegisterSchemas() {
  base::MutexLock lock(register_mu);
  const google::protobuf::FileDescriptor* files[] = {
      inventory::v2::InventoryManifest::descriptor()->file(),
      config::v1::ConfigSyncPush::descriptor()->file(),
      db::v1::QueryRequest::descriptor()->file(),
      shipping::v1::ShipmentRequest::descriptor()->file(),
  };
  for (const auto* file : files) {
    if (file == nullptr) return base::Fail(base::Error("schema descriptor missing"));
  }
  if (shipping_decoder.load() == nullptr) {
    ZSTD_DCtx* decoder = ZSTD_createDCtx();
    if (decoder == nullptr) return base::Fail(base::Error("create shipping zstd decoder"));
    shipping_decoder.store(decoder);
  }
  return {};
}

bool ShippingDecoderReady() {
  return shipping_decoder.load() != nullptr;
}

}  // namespace belmoric::sdkproto
