/*
 * Makes the unary calls on data streams and drives one bidirectional call per BridgeStream. Each
 * call gets its own ClientContext, since gRPC allows no reuse, and the plugin's credentials go in
 * before the call starts. In a BridgeStream a reader thread moves messages into a queue and
 * finally stores the status; the waiting methods share both with it under mu_ and wake through
 * changed_. Writers take a lock of their own, so a write that blocks holds up neither the reader
 * nor those who take messages.
 */
#include "tests/testplugin/stream_steps.h"

#include <chrono>

#include "internal/base/testing/bounded_wait.h"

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
  // Started last, because the loop uses stream_ at once.
  reader_thread_ = std::thread([this] { ReadLoop(); });
}

BridgeStream::~BridgeStream() {
  // Cancelling makes a blocked Read fail, and clearing the pause releases a loop parked before its
  // next Read; without both the join could hang.
  Cancel();
  PauseReading(false);
  reader_thread_.join();
}

bool BridgeStream::Write(const std::string& payload, bool end_of_send) {
  pb::StreamData data;
  data.set_payload(payload);
  data.set_end_of_send(end_of_send);
  // Held through the write, since gRPC allows one write at a time and none after WritesDone.
  base::MutexLock lock(write_mu_);
  if (writes_closed_) return false;
  return stream_->Write(data);
}

void BridgeStream::CloseSend() {
  base::MutexLock lock(write_mu_);
  if (writes_closed_) return;
  writes_closed_ = true;
  stream_->WritesDone();
}

void BridgeStream::Cancel() {
  context_.TryCancel();
}

void BridgeStream::PauseReading(bool paused) {
  base::MutexLock lock(mu_);
  paused_ = paused;
  changed_.NotifyAll();
}

void BridgeStream::ReadLoop() {
  for (;;) {
    {
      base::MutexLock lock(mu_);
      changed_.Wait(mu_, [this]() BELMORIC_REQUIRES(mu_) { return !paused_; });
    }
    pb::StreamData data;
    // Read blocks without mu_, so messages can be taken meanwhile; a pause set now takes effect
    // only after this read.
    if (!stream_->Read(&data)) break;
    base::MutexLock lock(mu_);
    received_.push_back(std::move(data));
    changed_.NotifyAll();
  }
  grpc::Status status = stream_->Finish();
  base::MutexLock lock(mu_);
  end_ = std::move(status);
  changed_.NotifyAll();
}

std::optional<pb::StreamData> BridgeStream::Next(Millis timeout) {
  base::MutexLock lock(mu_);
  base::testing::WaitBounded(changed_, mu_, timeout, [this]() BELMORIC_REQUIRES(mu_) {
    return !received_.empty() || end_.has_value();
  });
  // Messages still queued are handed out even after the call has ended.
  if (received_.empty()) return std::nullopt;
  pb::StreamData data = std::move(received_.front());
  received_.pop_front();
  return data;
}

std::optional<std::string> BridgeStream::ReadUntilEndOfSend(Millis timeout) {
  // One deadline covers all the messages: of 500 ms, a first message after 200 ms leaves 300 ms
  // for the rest.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string collected;
  base::MutexLock lock(mu_);
  for (;;) {
    if (!base::testing::WaitBounded(
            changed_, mu_, deadline - std::chrono::steady_clock::now(),
            [this]() BELMORIC_REQUIRES(mu_) { return !received_.empty() || end_.has_value(); })) {
      return std::nullopt;
    }
    // Nothing queued after a successful wait means the call ended before an end_of_send arrived.
    if (received_.empty()) return std::nullopt;
    pb::StreamData data = std::move(received_.front());
    received_.pop_front();
    collected.append(data.payload());
    if (data.end_of_send()) return collected;
  }
}

std::optional<grpc::Status> BridgeStream::WaitEnd(Millis timeout) {
  base::MutexLock lock(mu_);
  base::testing::WaitBounded(changed_, mu_, timeout,
                             [this]() BELMORIC_REQUIRES(mu_) { return end_.has_value(); });
  return end_;
}

}  // namespace belmoric::testplugin
