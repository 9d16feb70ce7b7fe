#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/signal.h"
#include "internal/core/message_bus.h"
#include "plugin-sdk/sdk/configsync/interfaces.h"

namespace belmoric::fakedb {

// One request as the store received it.
struct RecordedRequest {
  std::string method;
  std::string source;
  std::string payload;
};

// A stand-in for the "database" plugin's configuration store: the eleven methods answered from
// rows and declarations in memory (and, when given, a state file rewritten after every change),
// every request recorded, and per method a misbehaviour a test can switch on.
//
// Requests are handled as they come, from any thread. A request held without an answer (Silence)
// or delayed (Delay, on base::Monotonic()) is let go by Stop, which a host calls before its bus
// goes away.
class FakeDB : public std::enable_shared_from_this<FakeDB> {
 public:
  struct Options {
    // Loaded at creation when it exists; rewritten after every change.
    std::optional<std::filesystem::path> state_file;
    // Stamps stored_at, applied_at, updated_at and declared_at.
    const base::Clock* clock = &base::SystemClock();
  };

  static base::Result<std::shared_ptr<FakeDB>> New(Options options);
  static std::shared_ptr<FakeDB> New() { return *New(Options{}); }

  // Serves the configuration exchange on `bus`.
  base::Result<> Serve(core::MessageBus& bus);
  // The ready event of a "database" instance as the plugin host publishes it; returns the
  // instance identity. Without `instance`, eight random letters and digits.
  base::Result<std::string> PublishReady(core::MessageBus& bus,
                                         std::optional<std::string> instance = std::nullopt);

  // One request: what the bus handler does.
  core::RpcReply Handle(const std::string& method, const std::string& source,
                        const std::string& payload);

  // A changing method answers "success" false with `text`; a reading method an "error" text.
  void Refuse(const std::string& method, std::string text);
  // Answers `method` with bytes that are no JSON.
  void AnswerNotJson(const std::string& method);
  // Answers `method` only after `delay` (or Stop).
  void Delay(const std::string& method, std::chrono::nanoseconds delay);
  // Never answers `method` (until Stop).
  void Silence(const std::string& method);
  // `method` behaves again.
  void Heal(const std::string& method);
  // Lets every held request go and holds none from now on.
  void Stop();

  void PutRow(configsync::Entry entry);
  void PutDeclaration(configsync::Declaration declaration);
  std::optional<configsync::Entry> Row(const std::string& config_type) const;
  std::vector<configsync::Declaration> Declarations() const;

  std::vector<RecordedRequest> Requests() const;
  // The requests of one method, in arrival order.
  std::vector<RecordedRequest> Requests(const std::string& method) const;
  // Waits in real time (a guard only) until `count` requests have arrived.
  bool WaitForRequests(std::size_t count,
                       std::chrono::nanoseconds limit = std::chrono::seconds(10)) const;
  // As WaitForRequests, counting the requests of `method` only.
  bool WaitForRequests(const std::string& method, std::size_t count,
                       std::chrono::nanoseconds limit = std::chrono::seconds(10)) const;

 private:
  struct Misbehaviour {
    enum class Kind { kRefuse, kNotJson, kDelay, kSilent } kind;
    std::string text;
    std::chrono::nanoseconds delay{};
  };

  explicit FakeDB(Options options) : options_(std::move(options)) {}

  base::Result<> Load();
  // Under mu_: the reply of a well-behaved store, and the state file rewritten.
  std::string AnswerLocked(const std::string& method, const std::string& payload)
      BELMORIC_REQUIRES(mu_);
  // As AnswerLocked, with the failure of a method the store does not know.
  core::RpcReply AnswerKnownLocked(const std::string& method, const std::string& payload)
      BELMORIC_REQUIRES(mu_);
  base::Result<> SaveLocked() BELMORIC_REQUIRES(mu_);
  configsync::UnixTime Now() const;

  const Options options_;
  mutable base::Mutex mu_;
  mutable base::CondVar arrived_;
  std::map<std::string, configsync::Entry> rows_ BELMORIC_GUARDED_BY(mu_);
  std::map<std::string, configsync::Declaration> declarations_ BELMORIC_GUARDED_BY(mu_);
  std::map<std::string, Misbehaviour> misbehaviours_ BELMORIC_GUARDED_BY(mu_);
  std::vector<RecordedRequest> requests_ BELMORIC_GUARDED_BY(mu_);
  base::Signal stopped_;
};

}  // namespace belmoric::fakedb
