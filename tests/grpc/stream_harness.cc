/*
 * Builds up to three plugin services on one message bus, each behind a gRPC server of its own, and
 * connects a registered test plugin to each over a socketpair. The constructor goes from the
 * bottom up: recording logger, bus, RPC manager, streams controller, then the plugin ends that use
 * them, and the destructor takes the plugin ends down first. The waits and queries look at nothing
 * but the recorded log. A join, a subscription or a delete request counts as done once a record
 * with exactly the expected message is there, so rewording such a message breaks these helpers.
 */
#include "tests/grpc/stream_harness.h"

#include <fcntl.h>
#include <grpc/grpc.h>
#include <grpcpp/server_posix.h>
#include <sys/socket.h>

#include <algorithm>
#include <stdexcept>
#include <thread>

#include "internal/base/fd_hand_over.h"
#include "internal/plugin_host/plugin_server_builder.h"
#include "tests/testplugin/transport.h"

namespace belmoric::plugin_host::testing {
namespace {

constexpr std::string_view kJoinedRecord = "successfully established and registered stream handle";

bool HasJoin(const std::vector<logging::Record>& records, std::string_view plugin_id,
             const std::string& stream_id) {
  return std::ranges::any_of(records, [&](const logging::Record& record) {
    // Message, participant and stream must match in one and the same record, because the other
    // participant's join of the same stream is recorded in the same list.
    return record.message == kJoinedRecord &&
           Harness::Attr(record, "participant_id") == plugin_id &&
           Harness::Attr(record, "stream_id") == stream_id;
  });
}

}  // namespace

PluginGRPCServerOptions StreamHarnessOptions::FastBridges() {
  PluginGRPCServerOptions options;
  options.stream_bridge.handle_drain_timeout = 2s;
  options.stream_bridge.tail_timeout = 1s;
  options.stream_bridge.handle.drain_timeout = 2s;
  return options;
}

StreamHarness::StreamHarness(StreamHarnessOptions options, std::size_t plugins)
    : previous_logger_(logging::Default()),
      records_(std::make_shared<logging::testing::RecordingHandler>()) {
  // As in Harness: one reference to the gRPC library for the whole test process.
  static const bool kLibraryKept = (grpc_init(), true);
  (void)kLibraryKept;
  // Replaced before the bus, the controller and the services are built, so that what they log
  // through the default logger from their start on is kept.
  logging::SetDefault(logging::Logger(records_));
  auto bus = bus::v1::NewBus(&config_);
  if (!bus) throw std::runtime_error(bus.error().Message());
  bus_ = std::shared_ptr<core::MessageBus>(std::move(*bus));
  rpc_ = rpc::NewRpcManager(bus_, &config_, {10s, 10s});
  if (!rpc_) throw std::runtime_error("no rpc manager");
  controller_ = std::make_shared<streams_controller::StreamsController>(options.controller);
  if (auto started =
          controller_->Start(base::Context::Background(),
                             std::string(streams_controller::kModuleName), bus_, nullptr, nullptr);
      !started) {
    throw std::runtime_error(started.error().Message());
  }
  // The order of this table fixes the indexes in ends_ that alpha(), beta() and gamma() use. With
  // the default of 2 plugins there is no ends_[2], so gamma() must not be called; a count above 3
  // starts three.
  const std::pair<std::string_view, std::string_view> identities[] = {
      {kAlphaID, "alpha"}, {kBetaID, "beta"}, {kGammaID, "gamma"}};
  for (std::size_t i = 0; i < plugins && i < std::size(identities); ++i) {
    const bool beta = identities[i].first == kBetaID && options.beta_service;
    ends_.push_back(Start(identities[i].first, identities[i].second,
                          beta ? *options.beta_service : options.service, options.fixed_windows));
  }
}

StreamHarness::PluginEnd StreamHarness::Start(std::string_view plugin_id, std::string_view name,
                                              const PluginGRPCServerOptions& service_options,
                                              std::optional<int> fixed_windows) {
  const std::string otp = "otp-of-" + std::string(plugin_id);
  auto service = NewPluginGRPCServer(std::string(plugin_id), otp, bus_, rpc_, 0, runtime_,
                                     std::make_shared<RegistrationResultQueue>(),
                                     std::make_shared<base::Signal>(), service_options);
  if (!service) throw std::runtime_error(service.error().Message());
  PluginEnd end;
  end.service = std::move(*service);
  grpc::ServerBuilder builder;
  ConfigurePluginServerBuilder(builder);
  // With its bandwidth probe on, gRPC would resize the windows as traffic flows. Switching it off
  // keeps the read-ahead at the given number of bytes.
  if (fixed_windows) {
    builder.AddChannelArgument(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    builder.AddChannelArgument(GRPC_ARG_HTTP2_STREAM_LOOKAHEAD_BYTES, *fixed_windows);
  }
  // The builder takes a bare pointer, so the service has to outlive the server. PluginEnd declares
  // the service before the server, and members are destroyed in reverse order.
  builder.RegisterService(end.service.get());
  end.server = builder.BuildAndStart();

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    throw std::runtime_error("socketpair failed");
  }
  for (int fd : fds)
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // The server must be running and the descriptor non-blocking by now. fds[0] is the agent's end
  // and fds[1] the plugin's; registration below needs both connected.
  grpc::AddInsecureChannelFromFd(end.server.get(), base::HandOverFd(fds[0]));
  end.plugin = std::make_unique<testplugin::TestPlugin>(
      testplugin::NewFdTransport(fds[1], fixed_windows.has_value())->Connect());
  auto registered = end.plugin->Register(otp, testplugin::Manifest(std::string(name)));
  if (!registered.ok()) throw std::runtime_error("register failed: " + registered.error_message());
  return end;
}

StreamHarness::~StreamHarness() {
  // Stopping the service first lets its open calls end, so that the shutdown need not wait for
  // them; calls still open after 5 s are cancelled.
  for (auto& end : ends_) {
    end.service->Stop();
    end.server->Shutdown(std::chrono::system_clock::now() + 5s);
    end.server->Wait();
  }
  ends_.clear();
  (void)controller_->Stop();
  rpc_.reset();
  (void)bus_->Close();
  controller_.reset();
  bus_.reset();
  // Put back last, so that records written during the teardown still go to this harness's handler.
  logging::SetDefault(previous_logger_);
}

std::string StreamHarness::CreateStream() {
  pb::CreateStreamResponse response;
  auto status = testplugin::CreateStream(alpha(), {}, &response);
  if (!status.ok()) throw std::runtime_error("create failed: " + status.error_message());
  return response.stream_id();
}

std::vector<logging::Record> StreamHarness::RecordsOf(std::string_view message) const {
  return records_->RecordsOf(message);
}

std::vector<std::string> StreamHarness::CleanupReasons(std::string_view plugin_id) const {
  std::vector<std::string> reasons;
  for (const auto& record :
       RecordsOf("successfully sent stream delete request to streams_controller")) {
    if (Harness::Attr(record, "plugin_id") == plugin_id) {
      reasons.push_back(Harness::Attr(record, "reason"));
    }
  }
  return reasons;
}

bool StreamHarness::WaitForRecord(std::string_view message,
                                  std::chrono::milliseconds timeout) const {
  return records_->WaitFor(message, timeout);
}

bool StreamHarness::WaitForRecords(std::string_view message, std::size_t count) const {
  // Counts from the start of the harness, not from this call: when two such records exist already,
  // waiting for 3 needs just one more.
  return records_->WaitUntil(
      [&](const std::vector<logging::Record>& records) {
        return std::ranges::count_if(records, [&](const logging::Record& record) {
                 return record.message == message;
               }) >= static_cast<std::ptrdiff_t>(count);
      },
      5s);
}

bool StreamHarness::WaitForDeletionListeners(std::size_t count) const {
  return WaitForRecords("subscribed to delete events", count);
}

bool StreamHarness::Joined(std::string_view plugin_id, const std::string& stream_id) const {
  return HasJoin(RecordsOf(kJoinedRecord), plugin_id, stream_id);
}

bool StreamHarness::WaitForJoin(std::string_view plugin_id, const std::string& stream_id) const {
  return records_->WaitUntil(
      [&](const std::vector<logging::Record>& records) {
        return HasJoin(records, plugin_id, stream_id);
      },
      5s);
}

std::string PatternBytes(std::size_t size, char writer) {
  std::string bytes(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // Without the (i >> 8) term the pattern would repeat every 256 bytes; with it, it repeats
    // after 65536. For writer 'a' (97), byte 0 is 97, byte 1 is 228, and byte 256 is 104 instead
    // of 97 again.
    bytes[i] =
        static_cast<char>((i * 131 + (i >> 8) * 7 + static_cast<unsigned char>(writer)) & 0xff);
  }
  return bytes;
}

}  // namespace belmoric::plugin_host::testing
