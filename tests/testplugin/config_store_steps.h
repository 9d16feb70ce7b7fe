#pragma once

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/result.h"
#include "tests/fakedb/fake_db.h"
#include "tests/testplugin/file_kv.h"
#include "tests/testplugin/step.h"
#include "tests/testplugin/test_plugin.h"

namespace belmoric::testplugin {

// The steps by which the test plugin plays the "database" plugin and watches the agent:
//   store-serve state=PATH [kv=KV]    serves "database.v1.config" from a fake store kept in the
//                                     state file PATH and, with KV, "database.v1.kv" from the
//                                     values kept in the file KV
//   store-wait requests=N [method=X] [timeout_ms=M]   waits until the store has seen N requests
//                                     (of method X only, when given)
//   store-misbehave method=X delay_ms=N|silent|refuse=TEXT|heal   how the store answers X from
//                                     now on: after N ms, never (until the plugin ends), with a
//                                     refusal, or well again
//   kv-misbehave method=X refuse=TEXT [times=N]|silent|heal   the same for the key-value store:
//                                     a refusal of the next N requests of X (all of them without
//                                     N), no answer, or well again
//   store-call method=X payload=B64   hands the store a request of its own, as if the agent had
//                                     sent the decoded JSON (a document the "database" received
//                                     and keeps in a stored slot, say)
//   publish-base64 exchange=E topic=T payload=B64 [meta.K=V ...]   publishes the decoded bytes
//   publish-file exchange=E topic=T path=P   publishes the bytes of the file P, which the test
//                                     may write while the script runs
//   record path=P                     from now on writes every message of the Receive stream to P
//                                     as one JSON line: exchange, topic, source, metadata and
//                                     "payload_base64"
//   hold [timeout_ms=M]               waits until the agent ends the Receive stream, so that the
//                                     store and the record outlive the script
// They share the Receive and RPC streams of the script, opening them when they are not open;
// once "record" runs, "expect-message" sees nothing more.
class ConfigStoreSteps {
 public:
  ConfigStoreSteps(TestPlugin& plugin, std::unique_ptr<ReceiveStream>& receive,
                   std::unique_ptr<RpcStream>& rpc);
  ~ConfigStoreSteps();
  ConfigStoreSteps(const ConfigStoreSteps&) = delete;
  ConfigStoreSteps& operator=(const ConfigStoreSteps&) = delete;

  // Empty when `step` is none of these.
  std::optional<base::Result<nlohmann::json>> Run(const Step& step);

 private:
  base::Result<nlohmann::json> Serve(const Step& step);
  nlohmann::json RegisterExchange(std::string_view exchange);
  base::Result<nlohmann::json> Wait(const Step& step);
  base::Result<nlohmann::json> Misbehave(const Step& step);
  base::Result<nlohmann::json> MisbehaveKV(const Step& step);
  base::Result<nlohmann::json> Call(const Step& step);
  base::Result<nlohmann::json> PublishBase64(const Step& step);
  base::Result<nlohmann::json> PublishFile(const Step& step);
  base::Result<nlohmann::json> Publish(const Step& step, const std::string& payload);
  base::Result<nlohmann::json> Record(const Step& step);
  base::Result<nlohmann::json> Hold(const Step& step);

  TestPlugin& plugin_;
  std::unique_ptr<ReceiveStream>& receive_;
  std::unique_ptr<RpcStream>& rpc_;
  std::shared_ptr<fakedb::FakeDB> store_;
  std::shared_ptr<FileKV> kv_;
  std::ofstream record_;
  std::thread recorder_;
};

}  // namespace belmoric::testplugin
