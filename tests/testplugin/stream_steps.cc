#include "tests/testplugin/stream_steps.h"

namespace belmoric::testplugin {
namespace {

constexpr char kStreamIDKey[] = "x-plugin-stream-id";

}  // namespace

grpc::Status CreateStream(TestPlugin& plugin, const std::map<std::string, std::string>& metadata,
                          pb::CreateStreamResponse* response) {
  pb::CreateStreamRequest request;
  for (const auto& [key, value] : metadata)
    (*request.mutable_metadata())[key] = value;
  grpc::ClientContext context;
  plugin.credentials().ApplyTo(context);
  pb::CreateStreamResponse ignored;
  return plugin.stub().CreateStream(&context, request, response ? response : &ignored);
}

grpc::Status ConnectParticipant(TestPlugin& plugin, const std::string& stream_id,
                                pb::ConnectParticipantResponse* response) {
  pb::ConnectParticipantRequest request;
  request.set_stream_id(stream_id);
  grpc::ClientContext context;
  plugin.credentials().ApplyTo(context);
  pb::ConnectParticipantResponse ignored;
  return plugin.stub().ConnectParticipant(&context, request, response ? response : &ignored);
}

grpc::Status DeleteStream(TestPlugin& plugin, const std::string& stream_id) {
  pb::DeleteStreamRequest request;
  request.set_stream_id(stream_id);
  grpc::ClientContext context;
  plugin.credentials().ApplyTo(context);
  google::protobuf::Empty ignored;
  return plugin.stub().DeleteStream(&context, request, &ignored);
}

BridgeStream::BridgeStream(TestPlugin& plugin, const std::optional<std::string>& stream_id) {
  plugin.credentials().ApplyTo(context_);
  if (stream_id) context_.AddMetadata(kStreamIDKey, *stream_id);
  stream_ = plugin.stub().StreamBridge(&context_);
  reader_thread_ = std::thread([this] { ReadLoop(); });
}

BridgeStream::~BridgeStream() {
  Cancel();
  PauseReading(false);
  reader_thread_.join();
}

bool BridgeStream::Write(const std::string& payload, bool end_of_send) {
  pb::StreamData data;
  data.set_payload(payload);
  data.set_end_of_send(end_of_send);
  std::lock_guard lock(write_mu_);
  if (writes_closed_) return false;
  return stream_->Write(data);
}

void BridgeStream::CloseSend() {
  std::lock_guard lock(write_mu_);
  if (writes_closed_) return;
  writes_closed_ = true;
  stream_->WritesDone();
}

void BridgeStream::Cancel() {
  context_.TryCancel();
}

void BridgeStream::PauseReading(bool paused) {
  std::lock_guard lock(mu_);
  paused_ = paused;
  changed_.notify_all();
}

void BridgeStream::ReadLoop() {
  for (;;) {
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [this] { return !paused_; });
    }
    pb::StreamData data;
    if (!stream_->Read(&data)) break;
    std::lock_guard lock(mu_);
    received_.push_back(std::move(data));
    changed_.notify_all();
  }
  grpc::Status status = stream_->Finish();
  std::lock_guard lock(mu_);
  end_ = std::move(status);
  changed_.notify_all();
}

std::optional<pb::StreamData> BridgeStream::Next(Millis timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [this] { return !received_.empty() || end_.has_value(); });
  if (received_.empty()) return std::nullopt;
  pb::StreamData data = std::move(received_.front());
  received_.pop_front();
  return data;
}

std::optional<std::string> BridgeStream::ReadUntilEndOfSend(Millis timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string collected;
  std::unique_lock lock(mu_);
  for (;;) {
    if (!changed_.wait_until(lock, deadline,
                             [this] { return !received_.empty() || end_.has_value(); })) {
      return std::nullopt;
    }
    if (received_.empty()) return std::nullopt;
    pb::StreamData data = std::move(received_.front());
    received_.pop_front();
    collected.append(data.payload());
    if (data.end_of_send()) return collected;
  }
}

std::optional<grpc::Status> BridgeStream::WaitEnd(Millis timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [this] { return end_.has_value(); });
  return end_;
}

}  // namespace belmoric::testplugin
