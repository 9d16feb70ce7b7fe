#include "tests/testplugin/record_steps.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "internal/base/hex.h"
#include "internal/base/mutex.h"
#include "internal/base/unique_fd.h"
#include "tests/testplugin/step_outcome.h"

namespace belmoric::testplugin {
namespace {

constexpr Millis kDefaultAwait{30'000};

// Appends each request it is given to one file, in the order the answers are written.
class RequestRecorder {
 public:
  explicit RequestRecorder(const std::string& path) : out_(path, std::ios::app) {}

  bool ok() const {
    base::MutexLock lock(mu_);
    return static_cast<bool>(out_);
  }

  void Record(const pb::RpcCall& request) {
    nlohmann::json metadata = nlohmann::json::object();
    for (const auto& [key, value] : request.metadata())
      metadata[key] = value;
    const nlohmann::json line = {{"exchange", request.exchange()},
                                 {"method", request.method_topic()},
                                 {"metadata", metadata},
                                 {"payload_hex", base::HexEncode(request.payload())}};
    base::MutexLock lock(mu_);
    out_ << line.dump() << '\n' << std::flush;
    const nlohmann::json note = {
        {"level", "info"}, {"msg", "agent request " + std::to_string(++count_) + " recorded"}};
    std::cerr << note.dump() << '\n' << std::flush;
  }

 private:
  mutable base::Mutex mu_;
  std::ofstream out_ BELMORIC_GUARDED_BY(mu_);
  int count_ BELMORIC_GUARDED_BY(mu_) = 0;
};

base::Result<nlohmann::json> Record(const Step& step, RpcStream* rpc) {
  if (!rpc) return base::Fail(base::Error("rpc-record: no rpc stream is open"));
  auto recorder = std::make_shared<RequestRecorder>(step.Get("path"));
  if (!recorder->ok())
    return base::Fail(base::Errorf("rpc-record: cannot open '{}'", step.Get("path")));
  rpc->ServeAgentRequests([recorder](const pb::RpcCall& request) -> std::optional<pb::RpcCall> {
    recorder->Record(request);
    pb::RpcCall answer;
    answer.set_request_id(request.request_id());
    answer.set_call_type(pb::RpcCall::PLUGIN_RESPONSE);
    return answer;
  });
  return Ok();
}

// A watch on `dir` for files made in it; none where the user has no inotify instance or watch
// left (the kernel allows 128 instances by default, and a desktop's programs hold some).
base::Result<base::UniqueFd> WatchForNewFiles(const std::filesystem::path& dir) {
  base::UniqueFd watch(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
  if (!watch.valid()) {
    if (errno == EMFILE || errno == ENFILE) return base::UniqueFd();
  } else if (::inotify_add_watch(watch.get(), dir.c_str(), IN_CREATE | IN_MOVED_TO) >= 0) {
    return watch;
  } else if (errno == ENOSPC) {
    return base::UniqueFd();
  }
  return base::Fail(base::Errorf("await-file: cannot watch '{}'", dir.string()));
}

// Watches the file's directory, so that a file created after the look is still seen; without a
// watch it looks every 20 ms.
base::Result<nlohmann::json> AwaitFile(const Step& step) {
  const std::filesystem::path path = step.Get("path");
  auto timeout = Number(step, "timeout_ms", kDefaultAwait.count());
  if (!timeout) return base::Fail(timeout.error());
  auto watch = WatchForNewFiles(path.parent_path());
  if (!watch) return base::Fail(watch.error());
  constexpr Millis kLookAgain{20};
  const auto deadline = std::chrono::steady_clock::now() + Millis(*timeout);
  while (!std::filesystem::exists(path)) {
    const auto left =
        std::chrono::duration_cast<Millis>(deadline - std::chrono::steady_clock::now());
    if (left <= Millis::zero()) {
      return nlohmann::json{{"code", static_cast<int>(grpc::StatusCode::DEADLINE_EXCEEDED)},
                            {"message", "no file '" + path.string() + "'"}};
    }
    if (!watch->valid()) {
      std::this_thread::sleep_for(std::min(left, kLookAgain));
      continue;
    }
    pollfd ready{watch->get(), POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) {
      return base::Fail(base::Error("await-file: poll failed"));
    }
    // The events only say that something arrived; the look above decides.
    char events[4096];
    while (::read(watch->get(), events, sizeof events) > 0) {
    }
  }
  return Ok();
}

}  // namespace

std::optional<base::Result<nlohmann::json>> RunRecordStep(const Step& step, RpcStream* rpc) {
  if (step.verb == "rpc-record") return Record(step, rpc);
  if (step.verb == "await-file") return AwaitFile(step);
  return std::nullopt;
}

}  // namespace belmoric::testplugin
