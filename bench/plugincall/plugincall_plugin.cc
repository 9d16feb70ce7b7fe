// The plugin of bench/plugincall: makes the calls the benchmark asks for and says how long they
// took, timed on its own side of the connection.
//
//   belmoric-plugincall-plugin           as the agent starts plugins: yamux on fd 0 and 1
//   belmoric-plugincall-plugin --fd N    gRPC straight on the connected socket N
//   belmoric-plugincall-plugin --relay   gRPC on a socket that a PlainRelay joins to fd 0 and 1
//
// Either way it registers with the one-time password of BELMORIC_AGENT_OTP, says it is ready and
// then connects to the benchmark's control socket, named by PLUGINCALL_CONTROL_SOCKET, where it
// answers one line per line it reads:
//
//   publish SIZE COUNT   COUNT unary Publish calls of a SIZE-byte payload, one after the other;
//                        "ok NANOSECONDS" for all of them
//   open-idle COUNT      (yamux only) opens COUNT more streams and keeps them open, unused;
//                        "ok REFUSED", the number the agent reset
//   pid                  "ok PID", its process id
//
// and "error TEXT" when something failed. Once the benchmark closes the control socket it ends,
// over yamux only after the agent has ended the session, so that its exit is never a crash to the
// agent.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include "bench/plugincall/plain_relay.h"
#include "internal/base/unique_fd.h"
#include "tests/testplugin/stdio_session.h"
#include "tests/testplugin/test_plugin.h"
#include "tests/testplugin/transport.h"

namespace {

namespace pb = ::plugin::v1;
using belmoric::base::UniqueFd;
using belmoric::testplugin::TestPlugin;

constexpr char kName[] = "plugincall";
// How long an open-idle waits for the agent to refuse what it does not serve.
constexpr std::chrono::seconds kRefusalWait{3};

int Fail(std::string_view what) {
  std::cerr << "belmoric-plugincall-plugin: " << what << std::endl;
  return 1;
}

std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

UniqueFd ConnectControl(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return UniqueFd();
  std::memcpy(address.sun_path, path.data(), path.size());
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid() ||
      ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    return UniqueFd();
  }
  return fd;
}

// The control connection, a line at a time.
class Control {
 public:
  explicit Control(UniqueFd fd) : fd_(std::move(fd)) {}

  // The next line without its end; false once the benchmark has closed its end.
  bool Next(std::string& line) {
    for (;;) {
      if (const std::size_t end = buffered_.find('\n'); end != std::string::npos) {
        line = buffered_.substr(0, end);
        buffered_.erase(0, end + 1);
        return true;
      }
      char chunk[256];
      const ssize_t n = ::read(fd_.get(), chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      buffered_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  void Answer(const std::string& text) {
    const std::string line = text + "\n";
    for (std::size_t done = 0; done < line.size();) {
      const ssize_t n = ::write(fd_.get(), line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  UniqueFd fd_;
  std::string buffered_;
};

std::string Publish(TestPlugin& plugin, std::size_t size, long count) {
  // Built once: what is timed is the calls, not the making of their requests.
  pb::PublishRequest request;
  request.set_exchange("bench.v1.events");
  request.mutable_message()->set_topic("plugin-call");
  request.mutable_message()->set_payload(std::string(size, 'p'));
  const auto start = std::chrono::steady_clock::now();
  for (long i = 0; i < count; ++i) {
    if (grpc::Status status = plugin.Publish(request); !status.ok()) {
      return "error Publish: " + status.error_message();
    }
  }
  const auto took = std::chrono::steady_clock::now() - start;
  return "ok " + std::to_string(std::chrono::nanoseconds(took).count());
}

std::string Serve(const std::string& line, TestPlugin& plugin,
                  belmoric::testplugin::StdioSession* session) {
  std::istringstream words(line);
  std::string command;
  long first = -1;
  long second = -1;
  words >> command >> first;
  if (command == "publish" && words >> second && first >= 0 && second > 0) {
    return Publish(plugin, static_cast<std::size_t>(first), second);
  }
  if (command == "pid") return "ok " + std::to_string(::getpid());
  if (command == "open-idle" && first > 0 && session) {
    const auto refused = session->OpenStreams(static_cast<int>(first), kRefusalWait);
    return "ok " + std::to_string(refused.size());
  }
  return "error cannot do: " + line;
}

}  // namespace

int main(int argc, char** argv) {
  // Once the agent has closed our input a write to the output must fail, not end the process.
  ::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<belmoric::testplugin::StdioSession> session;
  std::unique_ptr<belmoric::testplugin::Transport> transport;
  // Declared before the plugin: its channel's socket closes first, which ends the relay's output.
  std::unique_ptr<belmoric::bench::PlainRelay> relay;
  if (argc == 3 && std::string_view(argv[1]) == "--fd") {
    transport = belmoric::testplugin::NewFdTransport(std::atoi(argv[2]));
  } else if (argc == 2 && std::string_view(argv[1]) == "--relay") {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return Fail("socketpair");
    relay = std::make_unique<belmoric::bench::PlainRelay>(UniqueFd(fds[1]), UniqueFd(STDIN_FILENO),
                                                          UniqueFd(STDOUT_FILENO));
    transport = belmoric::testplugin::NewFdTransport(fds[0]);
  } else if (argc == 1) {
    auto started = belmoric::testplugin::StdioSession::Start();
    if (!started) return Fail(started.error().Message());
    session = std::move(*started);
  } else {
    return Fail("usage: belmoric-plugincall-plugin [--fd N | --relay]");
  }

  TestPlugin plugin(session ? session->Connect() : transport->Connect());
  if (grpc::Status status =
          plugin.Register(Env("BELMORIC_AGENT_OTP"), belmoric::testplugin::Manifest(kName));
      !status.ok()) {
    return Fail("Register: " + status.error_message());
  }
  if (grpc::Status status = plugin.NotifyReady(); !status.ok()) {
    return Fail("NotifyReady: " + status.error_message());
  }

  UniqueFd control_fd = ConnectControl(Env("PLUGINCALL_CONTROL_SOCKET"));
  if (!control_fd.valid()) return Fail("cannot connect to the control socket");
  Control control(std::move(control_fd));
  for (std::string line; control.Next(line);)
    control.Answer(Serve(line, plugin, session.get()));
  if (session) session->WaitEnd();
  return 0;
}
