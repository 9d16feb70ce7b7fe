#include "internal/modules/plugin_runtime/testing/runtime_testing.h"

#include <fcntl.h>
#include <grpcpp/grpcpp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "internal/base/error.h"
#include "internal/base/fd_hand_over.h"
#include "internal/configutil/protocol.h"
#include "proto/plugin/plugin.pb.h"
#include "tests/testplugin/test_plugin.h"
#include "tests/testplugin/transport.h"

namespace belmoric::plugin_runtime::testing {

FakeConfigService::FakeConfigService(const std::shared_ptr<core::MessageBus>& bus) {
  (void)bus->Serve(std::string(configutil::kConfigExchange),
                   [state = state_](const std::string&, const std::string&, const std::string&,
                                    const core::Metadata& metadata, const std::string&) {
                     core::RpcReply reply;
                     auto key = metadata.find(std::string(configutil::kConfigKeyMetadata));
                     base::MutexLock lock(state->mu);
                     auto value = key == metadata.end() ? state->values.end()
                                                        : state->values.find(key->second);
                     if (value == state->values.end()) {
                       reply.error = base::Error("configuration key not found");
                       return reply;
                     }
                     reply.payload = value->second;
                     reply.metadata[std::string(configutil::kContentTypeMetadata)] =
                         std::string(configutil::kYAMLContentType);
                     return reply;
                   });
}

void FakeConfigService::Set(const std::string& key, const std::string& yaml) {
  base::MutexLock lock(state_->mu);
  state_->values[key] = yaml;
}

void PluginStore::Install(const std::string& name, const std::string& version,
                          const std::string& script, bool complete, int mode) const {
  const std::filesystem::path dir = std::filesystem::path(root_) / name / version;
  std::filesystem::create_directories(dir);
  std::ofstream(dir / "manifest.yaml") << "plugin_name: " << name << "\nplugin_version: " << version
                                       << "\nplatform: linux\nentrypoint: run.sh\n";
  std::ofstream(dir / "run.sh") << "#!/bin/sh\n" << script << "\n";
  ::chmod((dir / "run.sh").c_str(), static_cast<mode_t>(mode));
  if (complete) std::ofstream(dir / "install.complete");
}

void PluginStore::WritePointer(const std::string& name, const std::string& pointer,
                               const std::string& version) const {
  std::ofstream(std::filesystem::path(root_) / name / pointer) << version << "\n";
}

std::string PluginStore::ReadPointer(const std::string& name, const std::string& pointer) const {
  std::ifstream in(std::filesystem::path(root_) / name / pointer);
  std::string text;
  std::getline(in, text);
  return text;
}

std::string RegisterLine(const std::string& name) {
  return "echo \"register " + name + " $BELMORIC_AGENT_OTP\"";
}

std::string AwaitRegistration() {
  return "read -r registered\nsleep 0.3";
}

base::Result<> FakeStreamHandle::Send(::plugin::v1::RpcCall) {
  return {};
}

core::PluginControllerInterface::PluginStreamFactory StreamOf(std::uint64_t id) {
  return [id] { return std::make_shared<FakeStreamHandle>(id); };
}

std::string WellBehaved(const std::string& name) {
  return RegisterLine(name) + "\nexec cat";
}

std::string Stubborn(const std::string& name) {
  return "trap '' TERM\n" + RegisterLine(name) + "\nwhile :; do sleep 1; done";
}

namespace {

// A non-blocking socket pair whose first end goes to the gRPC server and whose second to the
// test plugin's channel.
bool ServedSocketPair(int (&pair)[2]) {
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return false;
  for (int fd : pair)
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return true;
}

class LineSession final : public PluginSession {
 public:
  LineSession(base::UniqueFd in, base::UniqueFd out, base::UniqueFd wake)
      : in_(std::move(in)), out_(std::move(out)), wake_(std::move(wake)) {}

  base::Result<> Serve(grpc::Server& server, const StreamBudget&) override {
    // Telling a child that has already gone must not end the test program with SIGPIPE: this
    // thread serves the session to its end, so the signal stays blocked on it.
    sigset_t broken_pipe;
    sigemptyset(&broken_pipe);
    sigaddset(&broken_pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &broken_pipe, nullptr);
    std::string pending;
    std::vector<std::unique_ptr<testplugin::TestPlugin>> plugins;
    char buffer[512];
    while (true) {
      pollfd fds[2] = {{out_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::Error("poll failed"));
      }
      // What the child wrote before it ended is read before a close is honoured, as the end of
      // a real session's input is.
      if (fds[0].revents == 0) return {};
      const ssize_t n = ::read(out_.get(), buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return base::Fail(base::Error("session ended: end of input"));
      pending.append(buffer, static_cast<std::size_t>(n));
      for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
        std::istringstream line(pending.substr(0, end));
        pending.erase(0, end + 1);
        std::string word, name, otp;
        line >> word >> name >> otp;
        if (word != "register") continue;
        int pair[2];
        if (!ServedSocketPair(pair)) continue;
        grpc::AddInsecureChannelFromFd(&server, base::HandOverFd(pair[0]));
        auto plugin = std::make_unique<testplugin::TestPlugin>(
            testplugin::NewFdTransport(pair[1])->Connect());
        (void)plugin->Register(otp, testplugin::Manifest(name));
        plugins.push_back(std::move(plugin));
        TellRegistered();
      }
    }
  }

  // Answers the script's AwaitRegistration() line; a child that has ended or stopped reading
  // misses nothing it waits for.
  void TellRegistered() {
    base::MutexLock lock(mu_);
    if (!in_.valid()) return;
    [[maybe_unused]] ssize_t written = ::write(in_.get(), "registered\n", 11);
  }

  base::Result<> ForceClose() override {
    base::MutexLock lock(mu_);
    in_ = base::UniqueFd();
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t written = ::write(wake_.get(), &one, sizeof one);
    return {};
  }

 private:
  base::Mutex mu_;
  base::UniqueFd in_ BELMORIC_GUARDED_BY(mu_);
  const base::UniqueFd out_;
  const base::UniqueFd wake_;
};

}  // namespace

PluginSessionFactory LineSessionFactory() {
  return [](base::UniqueFd in, base::UniqueFd out) -> base::Result<std::shared_ptr<PluginSession>> {
    base::UniqueFd wake(::eventfd(0, EFD_CLOEXEC));
    if (!wake.valid()) return base::Fail(base::Error("eventfd failed"));
    return std::make_shared<LineSession>(std::move(in), std::move(out), std::move(wake));
  };
}

}  // namespace belmoric::plugin_runtime::testing
