#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/signal.h"
#include "internal/core/message_bus.h"
#include "internal/core/plugin_controller_interface.h"
#include "internal/core/plugin_stream_handle.h"
#include "internal/modules/plugin_runtime/plugin_session.h"

// What the runtime's tests share: a configuration service on the test bus, a plugin store in a
// scratch directory, and a stand-in for the stdio session that lets a shell script register.
namespace belmoric::plugin_runtime::testing {

// Answers "get" on "config.v1.service" from a table of YAML texts; a key not in the table is
// refused as the store refuses an unknown key.
class FakeConfigService {
 public:
  explicit FakeConfigService(const std::shared_ptr<core::MessageBus>& bus);
  void Set(const std::string& key, const std::string& yaml);

 private:
  struct State {
    base::Mutex mu;
    std::map<std::string, std::string> values BELMORIC_GUARDED_BY(mu);
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// A plugin store rooted at a directory: <root>/<name>/<version>/ with a manifest, an entrypoint
// script and, when complete, the completion marker.
class PluginStore {
 public:
  explicit PluginStore(std::string root) : root_(std::move(root)) {}
  const std::string& root() const { return root_; }

  // Writes version `version` of `name` whose entrypoint "run.sh" is `script` (a /bin/sh body).
  void Install(const std::string& name, const std::string& version, const std::string& script,
               bool complete = true, int mode = 0755) const;
  void WritePointer(const std::string& name, const std::string& pointer,
                    const std::string& version) const;
  std::string ReadPointer(const std::string& name, const std::string& pointer) const;

 private:
  std::string root_;
};

// The script line that makes the stand-in session register the plugin `name` with the one-time
// password of its environment.
std::string RegisterLine(const std::string& name);
// The script line that waits until the stand-in session has had its registration answered, and
// a moment more for the runtime to record it, so that a plugin ending after it ends as a
// registered plugin however slowly the machine started it.
std::string AwaitRegistration();
// A plugin that registers and exits at the end of its input; its output stays open until then.
std::string WellBehaved(const std::string& name);
// A plugin that registers, then neither the end of its input nor SIGTERM ends.
std::string Stubborn(const std::string& name);

// A stream handle as the RPC manager would return it.
class FakeStreamHandle final : public core::PluginStreamHandle {
 public:
  explicit FakeStreamHandle(std::uint64_t id) : id_(id) {}
  base::Result<> Send(::plugin::v1::RpcCall call) override;
  std::uint64_t StreamID() const override { return id_; }
  const base::Signal& Wedged() const override { return wedged_; }

 private:
  std::uint64_t id_;
  base::Signal wedged_;
};
// A stream factory whose handles carry `id`.
core::PluginControllerInterface::PluginStreamFactory StreamOf(std::uint64_t id);

// A session that reads the child's standard output line by line: "register <name> <otp>" makes it
// connect a plugin client to the instance's gRPC server and call Register with that password.
// The end of the output ends Serve with an error, as a session that ended by itself does.
PluginSessionFactory LineSessionFactory();

}  // namespace belmoric::plugin_runtime::testing
