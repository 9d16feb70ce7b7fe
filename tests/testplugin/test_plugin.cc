/*
 * Plays a plugin towards the agent: unary calls go through TestPlugin, and two kinds of long-lived
 * stream each run a reader thread. Register comes first, because it stores the secret that later
 * calls and streams send as metadata. Each reader thread queues what arrives under mu_, signals
 * changed_, and stores the final status once Read fails; the waiting methods only look at that
 * shared state. A pause is honoured between reads, never in the middle of one. RpcStream also
 * writes, under a separate lock, from its callers and from the threads that answer agent requests.
 */
#include "tests/testplugin/test_plugin.h"

#include "internal/base/testing/bounded_wait.h"

namespace belmoric::testplugin {
namespace {

constexpr char kSecretKey[] = "x-plugin-secret";

}  // namespace

// Adds one metadata entry per secret, all under the same key; with no secrets the call carries no
// such entry. It must run before the call starts, as metadata added later is not sent.
void Credentials::ApplyTo(grpc::ClientContext& context) const {
  for (const auto& secret : secrets)
    context.AddMetadata(kSecretKey, secret);
}

pb::PluginManifest Manifest(const std::string& name, const std::string& version) {
  pb::PluginManifest manifest;
  manifest.set_name(name);
  manifest.set_version(version);
  return manifest;
}

ReceiveStream::ReceiveStream(pb::PluginService::Stub& stub, const Credentials& credentials) {
  credentials.ApplyTo(context_);
  reader_ = stub.Receive(&context_, pb::ReceiveRequest());
  // The thread starts last, because ReadLoop uses reader_ at once.
  reader_thread_ = std::thread([this] { ReadLoop(); });
}

ReceiveStream::~ReceiveStream() {
  // The order matters: the cancel makes a blocked Read return false, clearing the pause wakes a
  // loop that waits before its next Read, and only then can the join finish.
  Cancel();
  PauseReading(false);
  reader_thread_.join();
}

void ReceiveStream::ReadLoop() {
  for (;;) {
    {
      base::MutexLock lock(mu_);
      changed_.Wait(mu_, [this]() BELMORIC_REQUIRES(mu_) { return !paused_; });
      // Set under the same lock as the pause check. Otherwise WaitReadingStopped could see the
      // pause and no read in flight while the loop was already on its way into Read.
      read_in_flight_ = true;
      changed_.NotifyAll();
    }
    pb::BusMessage message;
    const bool read = reader_->Read(&message);
    base::MutexLock lock(mu_);
    // Cleared in the same hold of mu_ that queues the message, so whoever sees reading stopped
    // also finds the last message queued and counted.
    read_in_flight_ = false;
    changed_.NotifyAll();
    if (!read) break;
    messages_.push_back(std::move(message));
    ++received_;
  }
  // Finish gives the call's status and is due only after Read has returned false, when no more
  // messages can come.
  grpc::Status status = reader_->Finish();
  base::MutexLock lock(mu_);
  end_ = std::move(status);
  changed_.NotifyAll();
}

std::optional<pb::BusMessage> ReceiveStream::Next(Millis timeout) {
  base::MutexLock lock(mu_);
  base::testing::WaitBounded(changed_, mu_, timeout, [this]() BELMORIC_REQUIRES(mu_) {
    return !messages_.empty() || end_.has_value();
  });
  // The queue is checked before the end, so messages that came before the end are still delivered;
  // empty means a time-out or an ended, drained stream.
  if (messages_.empty()) return std::nullopt;
  pb::BusMessage message = std::move(messages_.front());
  messages_.pop_front();
  return message;
}

void ReceiveStream::PauseReading(bool paused) {
  base::MutexLock lock(mu_);
  paused_ = paused;
  changed_.NotifyAll();
}

// True once the loop has committed to a Read, from which point a pause no longer holds back the
// next message.
bool ReceiveStream::WaitReadInFlight(Millis timeout) {
  base::MutexLock lock(mu_);
  return base::testing::WaitBounded(changed_, mu_, timeout,
                                    [this]() BELMORIC_REQUIRES(mu_) { return read_in_flight_; });
}

bool ReceiveStream::WaitReadingStopped(Millis timeout) {
  base::MutexLock lock(mu_);
  return base::testing::WaitBounded(changed_, mu_, timeout, [this]() BELMORIC_REQUIRES(mu_) {
    // A pause alone is not enough: a Read begun earlier may still bring one message. If the agent
    // sends nothing, that Read stays open and the wait times out.
    return paused_ && !read_in_flight_;
  });
}

std::optional<grpc::Status> ReceiveStream::WaitEnd(Millis timeout) {
  base::MutexLock lock(mu_);
  base::testing::WaitBounded(changed_, mu_, timeout,
                             [this]() BELMORIC_REQUIRES(mu_) { return end_.has_value(); });
  return end_;
}

void ReceiveStream::Cancel() {
  context_.TryCancel();
}

std::size_t ReceiveStream::Received() {
  base::MutexLock lock(mu_);
  // Counts every message read, taken or not: after three arrivals and one Next it is still 3.
  return received_;
}

RpcStream::RpcStream(pb::PluginService::Stub& stub, const Credentials& credentials) {
  credentials.ApplyTo(context_);
  stream_ = stub.RpcStream(&context_);
  reader_thread_ = std::thread([this] { ReadLoop(); });
}

RpcStream::~RpcStream() {
  Cancel();
  PauseReading(false);
  reader_thread_.join();
  // With the reader joined, no new answering threads can appear. They are joined outside mu_,
  // because a handler may call a method of this stream that needs that lock.
  std::vector<std::thread> answering;
  {
    base::MutexLock lock(mu_);
    answering.swap(answering_);
  }
  for (auto& thread : answering)
    thread.join();
}

void RpcStream::ReadLoop() {
  for (;;) {
    {
      base::MutexLock lock(mu_);
      changed_.Wait(mu_, [this]() BELMORIC_REQUIRES(mu_) { return !paused_; });
    }
    pb::RpcCall call;
    if (!stream_->Read(&call)) break;
    base::MutexLock lock(mu_);
    // Agent requests are recorded whether or not a handler is set; every other call type counts as
    // a response.
    if (call.call_type() == pb::RpcCall::AGENT_REQUEST) {
      agent_requests_.push_back(call);
      if (handler_) {
        // Each answer runs on its own thread with copies of the handler and the call, so a slow
        // handler or a blocked write does not stop reading, and a handler replaced later does not
        // affect it. An empty answer sends nothing.
        answering_.emplace_back([this, handler = handler_, call] {
          if (auto answer = handler(call)) Write(*answer);
        });
      }
    } else {
      responses_.push_back(std::move(call));
    }
    changed_.NotifyAll();
  }
  grpc::Status status = stream_->Finish();
  base::MutexLock lock(mu_);
  end_ = std::move(status);
  changed_.NotifyAll();
}

// Applies to requests read from now on; those already recorded are not answered afterwards.
void RpcStream::ServeAgentRequests(AgentRequestHandler handler) {
  base::MutexLock lock(mu_);
  handler_ = std::move(handler);
}

bool RpcStream::Write(const pb::RpcCall& call) {
  // Callers and answering threads write to the same stream, and gRPC allows only one write at a
  // time.
  base::MutexLock lock(write_mu_);
  if (writes_closed_) return false;
  return stream_->Write(call);
}

std::string RpcStream::SendRequest(const std::string& exchange, const std::string& method,
                                   const std::string& payload,
                                   const std::map<std::string, std::string>& metadata) {
  pb::RpcCall call;
  {
    // Only the counter needs mu_. It is released before the write, so that a write waiting for the
    // agent to read cannot block our own reader. A counter at 4 yields "plugin-5".
    base::MutexLock lock(mu_);
    call.set_request_id("plugin-" + std::to_string(++next_request_));
  }
  call.set_call_type(pb::RpcCall::PLUGIN_REQUEST);
  call.set_exchange(exchange);
  call.set_method_topic(method);
  call.set_payload(payload);
  for (const auto& [key, value] : metadata)
    (*call.mutable_metadata())[key] = value;
  Write(call);
  return call.request_id();
}

std::optional<pb::RpcCall> RpcStream::WaitResponse(const std::string& request_id, Millis timeout) {
  base::MutexLock lock(mu_);
  std::optional<pb::RpcCall> found;
  base::testing::WaitBounded(changed_, mu_, timeout, [&]() BELMORIC_REQUIRES(mu_) {
    // Takes the oldest response with this id and copies it, leaving the list as it was, so the
    // same id can be asked for again. The end of the stream does not satisfy this wait.
    for (const auto& response : responses_) {
      if (response.request_id() == request_id) {
        found = response;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<pb::RpcCall> RpcStream::Responses() {
  base::MutexLock lock(mu_);
  return responses_;
}

std::size_t RpcStream::WaitResponseCount(std::size_t count, Millis timeout) {
  base::MutexLock lock(mu_);
  base::testing::WaitBounded(changed_, mu_, timeout,
                             [&]() BELMORIC_REQUIRES(mu_) { return responses_.size() >= count; });
  // The count as it stands, which may be below the one asked for after a time-out, or above it.
  return responses_.size();
}

std::vector<pb::RpcCall> RpcStream::WaitAgentRequests(std::size_t count, Millis timeout) {
  base::MutexLock lock(mu_);
  base::testing::WaitBounded(changed_, mu_, timeout, [&]() BELMORIC_REQUIRES(mu_) {
    return agent_requests_.size() >= count;
  });
  // A copy of all requests so far, not just the first ones asked for; fewer after a time-out.
  return agent_requests_;
}

void RpcStream::PauseReading(bool paused) {
  base::MutexLock lock(mu_);
  paused_ = paused;
  changed_.NotifyAll();
}

void RpcStream::CloseSend() {
  base::MutexLock lock(write_mu_);
  if (writes_closed_) return;
  // Set under the write lock, so an answering thread that finishes later gets false from Write
  // instead of writing after WritesDone.
  writes_closed_ = true;
  stream_->WritesDone();
}

void RpcStream::Cancel() {
  context_.TryCancel();
}

std::optional<grpc::Status> RpcStream::WaitEnd(Millis timeout) {
  base::MutexLock lock(mu_);
  base::testing::WaitBounded(changed_, mu_, timeout,
                             [this]() BELMORIC_REQUIRES(mu_) { return end_.has_value(); });
  return end_;
}

TestPlugin::TestPlugin(std::shared_ptr<grpc::Channel> channel)
    : stub_(pb::PluginService::NewStub(std::move(channel))) {}

// The method is a pointer to a member of the stub, so one body serves the unary calls that need
// credentials. Request and Response are deduced from the arguments, which is why callers without
// interest in the answer pass a typed null pointer.
template <class Request, class Response, class Method>
grpc::Status TestPlugin::Call(Method method, const Request& request, Response* response) {
  grpc::ClientContext context;
  credentials_.ApplyTo(context);
  Response ignored;
  return ((*stub_).*method)(&context, request, response ? response : &ignored);
}

grpc::Status TestPlugin::Register(const std::string& otp,
                                  const std::optional<pb::PluginManifest>& manifest,
                                  pb::RegisterResponse* response) {
  pb::RegisterRequest request;
  request.set_otp(otp);
  if (manifest) *request.mutable_manifest() = *manifest;
  pb::RegisterResponse answer;
  grpc::ClientContext context;
  // Does not go through Call: it sends the one-time otp in place of credentials, and it needs the
  // answer even when the caller passes no response.
  grpc::Status status = stub_->Register(&context, request, &answer);
  if (status.ok()) {
    assigned_id_ = answer.assigned_id();
    secret_ = answer.instance_secret();
    // Replaces the whole list, so secrets set before are no longer sent. Streams already open keep
    // the metadata they started with.
    credentials_.secrets = {secret_};
  }
  // Moved only after the id and secret were copied out; the caller's response is overwritten on
  // failure too.
  if (response) *response = std::move(answer);
  return status;
}

grpc::Status TestPlugin::Publish(const pb::PublishRequest& request) {
  return Call(&pb::PluginService::Stub::Publish, request,
              static_cast<google::protobuf::Empty*>(nullptr));
}

grpc::Status TestPlugin::Publish(const std::string& exchange, const std::string& topic,
                                 const std::string& payload,
                                 const std::map<std::string, std::string>& metadata) {
  pb::PublishRequest request;
  request.set_exchange(exchange);
  request.mutable_message()->set_topic(topic);
  request.mutable_message()->set_payload(payload);
  for (const auto& [key, value] : metadata)
    (*request.mutable_metadata())[key] = value;
  return Publish(request);
}

grpc::Status TestPlugin::Subscribe(const std::string& exchange, const std::string& topic,
                                   pb::SubscribeResponse* response) {
  pb::SubscribeRequest request;
  request.set_exchange(exchange);
  request.set_topic(topic);
  return Call(&pb::PluginService::Stub::Subscribe, request, response);
}

grpc::Status TestPlugin::Unsubscribe(const std::string& exchange, const std::string& topic,
                                     pb::UnsubscribeResponse* response) {
  pb::UnsubscribeRequest request;
  request.set_exchange(exchange);
  request.set_topic(topic);
  return Call(&pb::PluginService::Stub::Unsubscribe, request, response);
}

grpc::Status TestPlugin::RegisterRpcHandler(const std::string& exchange, const std::string& method,
                                            bool wildcard,
                                            pb::RegisterRpcHandlerResponse* response) {
  pb::RegisterRpcHandlerRequest request;
  request.set_exchange(exchange);
  request.set_method_topic(method);
  request.set_is_wildcard(wildcard);
  return Call(&pb::PluginService::Stub::RegisterRpcHandler, request, response);
}

grpc::Status TestPlugin::NotifyReady() {
  return Call(&pb::PluginService::Stub::NotifyReady, pb::NotifyReadyRequest(),
              static_cast<pb::NotifyReadyResponse*>(nullptr));
}

grpc::Status TestPlugin::NotifyStartFailed(const std::string& message) {
  pb::NotifyStartFailedRequest request;
  request.set_error_message(message);
  return Call(&pb::PluginService::Stub::NotifyStartFailed, request,
              static_cast<pb::NotifyStartFailedResponse*>(nullptr));
}

grpc::Status TestPlugin::BeginDrain(const std::string& reason) {
  pb::BeginDrainRequest request;
  request.set_reason(reason);
  return Call(&pb::PluginService::Stub::BeginDrain, request,
              static_cast<pb::BeginDrainResponse*>(nullptr));
}

grpc::Status TestPlugin::ReportWorkloadState(int state, const std::string& workload_class,
                                             const std::string& detail) {
  pb::ReportWorkloadStateRequest request;
  // The number is cast without a range check, so the agent may receive a value the enum does not
  // name.
  request.set_state(static_cast<pb::WorkloadState>(state));
  request.set_workload_class(workload_class);
  request.set_detail(detail);
  return Call(&pb::PluginService::Stub::ReportWorkloadState, request,
              static_cast<pb::ReportWorkloadStateResponse*>(nullptr));
}

std::unique_ptr<ReceiveStream> TestPlugin::OpenReceive() {
  // Uses the credentials as they are now, so a stream meant to carry the secret must be opened
  // after Register.
  return std::make_unique<ReceiveStream>(*stub_, credentials_);
}

std::unique_ptr<RpcStream> TestPlugin::OpenRpcStream() {
  return std::make_unique<RpcStream>(*stub_, credentials_);
}

}  // namespace belmoric::testplugin
