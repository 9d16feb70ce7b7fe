#pragma once

#include <grpcpp/grpcpp.h>

#include <deque>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/mutex.h"
#include "tests/testplugin/test_plugin.h"

namespace belmoric::testplugin {

// The plugin's calls that create, join and delete data streams.
grpc::Status CreateStream(TestPlugin& plugin, const std::map<std::string, std::string>& metadata,
                          pb::CreateStreamResponse* response = nullptr);
grpc::Status ConnectParticipant(TestPlugin& plugin, const std::string& stream_id,
                                pb::ConnectParticipantResponse* response = nullptr);
grpc::Status DeleteStream(TestPlugin& plugin, const std::string& stream_id);

// The plugin's end of one data stream: a StreamBridge call attached to a stream id. What the
// agent sends is read on a thread of its own and kept until taken, so the plugin can write and
// read independently; reading can be paused to play a plugin that falls behind.
class BridgeStream {
 public:
  // Without a stream id the call carries no "x-plugin-stream-id" at all.
  BridgeStream(TestPlugin& plugin, const std::optional<std::string>& stream_id);
  ~BridgeStream();
  BridgeStream(const BridgeStream&) = delete;
  BridgeStream& operator=(const BridgeStream&) = delete;

  // One StreamData; false once the call is broken or writes were closed.
  bool Write(const std::string& payload, bool end_of_send = false);
  // Ends the plugin's sending side without an end_of_send flag.
  void CloseSend();
  void Cancel();
  void PauseReading(bool paused);

  // The next message from the agent; empty on time-out or once the call has ended and
  // everything was taken.
  std::optional<pb::StreamData> Next(Millis timeout);
  // Concatenates payloads until a message with end_of_send arrives; empty if none arrives within
  // `timeout`. Messages after it stay queued.
  std::optional<std::string> ReadUntilEndOfSend(Millis timeout);
  // The status the call ended with; empty while it is open.
  std::optional<grpc::Status> WaitEnd(Millis timeout);

 private:
  void ReadLoop();

  grpc::ClientContext context_;
  std::unique_ptr<grpc::ClientReaderWriter<pb::StreamData, pb::StreamData>> stream_;
  base::Mutex write_mu_;
  bool writes_closed_ BELMORIC_GUARDED_BY(write_mu_) = false;
  base::Mutex mu_;
  base::CondVar changed_;
  std::deque<pb::StreamData> received_ BELMORIC_GUARDED_BY(mu_);
  bool paused_ BELMORIC_GUARDED_BY(mu_) = false;
  std::optional<grpc::Status> end_ BELMORIC_GUARDED_BY(mu_);
  std::thread reader_thread_;
};

}  // namespace belmoric::testplugin
