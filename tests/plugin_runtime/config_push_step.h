#pragma once

#include <cstdint>
#include <string>

#include "internal/base/base64.h"
#include "plugin-sdk/sdk/configsync/compute_hash.h"
#include "proto/config/config_sync.pb.h"

namespace belmoric::tests::plugin_runtime {

// The content hash a backend sends with `document`.
inline std::string ConfigHashOf(const std::string& document) {
  return configsync::ComputeHash(document).value();
}

// The test plugin's step that pushes `document` as version `version` of the configuration type
// `type`, as a backend does over "config.v1.sync".
inline std::string ConfigPushStep(const std::string& type, std::uint64_t version,
                                  const std::string& document) {
  config::v1::ConfigSyncPush push;
  push.set_config_type(type);
  push.set_version(version);
  push.set_desired_config(document);
  push.set_content_hash(ConfigHashOf(document));
  return "publish-base64 exchange=config.v1.sync topic=" + type +
         " payload=" + base::EncodeBase64(push.SerializeAsString()) + "\n";
}

}  // namespace belmoric::tests::plugin_runtime
