#pragma once

#include <grpcpp/grpcpp.h>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

#include "internal/base/signal.h"
#include "internal/plugin_host/stream_call_ending.h"
#include "internal/plugin_host/stream_call_read_lane.h"
#include "internal/plugin_host/stream_call_write_lane.h"

namespace belmoric::plugin_host {

// One streaming call served by a gRPC callback reactor and driven from threads of our own: every
// operation is started here and its completion is delivered to a OneShot the caller waits on, so
// no thread of the gRPC server ever blocks. Once Finish is called nothing more is started. The
// reactor deletes itself when gRPC reports the call done; this object lives on for its holders,
// and keeps the message of a write the caller gave up on until the transport lets go of it.
//
// `In` is the type read from the plugin, or void for a call that only writes.
//
// This class only wires the reactor to three parts, each with its own state and lock; a change
// goes to the part that holds what it changes:
//   stream_call_write_lane.h: single writes, the write queue, its room, its flush, coalescing;
//   stream_call_read_lane.h: single reads, reading ahead and its bypass;
//   stream_call_ending.h: the status sent once, the reset grace, the cancelled and done signals.
// The lanes' locks are never held together. Finish closes both lanes under the ending's lock
// before it hands the status to gRPC, so that no write or read starts after it; nothing takes
// the ending's lock under a lane's. Start sets the reactor before the call is shared and nothing
// changes it after.
template <class In, class Out>
class StreamCall : public std::enable_shared_from_this<StreamCall<In, Out>> {
 public:
  using ReactorBase = std::conditional_t<std::is_void_v<In>, grpc::ServerWriteReactor<Out>,
                                         grpc::ServerBidiReactor<In, Out>>;
  using WriteCompletion = typename WriteLane<Out>::Completion;

  // The call and the reactor to hand back to gRPC. `reset_grace` bounds how long a finished call
  // may stay open because the plugin does not read what is still being written; after it the
  // call is cancelled. The reactor keeps `owner` (the service) alive until gRPC is done with the
  // call; the call object itself does not, so that a task holding it never owns the service.
  static std::pair<std::shared_ptr<StreamCall>, ReactorBase*> Start(
      grpc::CallbackServerContext* context, std::chrono::nanoseconds reset_grace,
      std::shared_ptr<const void> owner) {
    auto call = std::shared_ptr<StreamCall>(new StreamCall(context, reset_grace));
    ReactorBase* reactor;
    if constexpr (std::is_void_v<In>) {
      reactor = new WriteReactor(call, std::move(owner));
    } else {
      reactor = new BidiReactor(call, std::move(owner));
    }
    call->reactor_ = reactor;
    return {call, reactor};
  }

  // As WriteLane::StartWrite.
  std::shared_ptr<WriteCompletion> StartWrite(Out message) {
    return writes_.StartWrite(std::move(message));
  }
  // As WriteLane::Enqueue.
  bool Enqueue(Out message, std::size_t size, std::size_t limit_bytes) {
    return writes_.Enqueue(std::move(message), size, limit_bytes);
  }
  // As WriteLane::EnqueueNow.
  bool EnqueueNow(Out message, std::size_t size) {
    return writes_.EnqueueNow(std::move(message), size);
  }
  // As WriteLane::WhenRoom: `ready` runs on the thread that completed the write or finished the
  // call.
  bool WhenRoom(std::size_t limit_bytes, std::function<void()> ready) {
    return writes_.WhenRoom(limit_bytes, std::move(ready));
  }
  // As WriteLane::Flush.
  bool Flush() { return writes_.Flush(); }

  // As ReadLane::StartRead.
  template <class T = In>
  requires(!std::is_void_v<T>) std::shared_ptr<base::OneShot<std::optional<T>>> StartRead() {
    return reads_.StartRead();
  }
  // As ReadLane::SetBypass.
  template <class T = In>
  requires(!std::is_void_v<T>) void SetReadBypass(std::function<bool(T&)> take) {
    reads_.SetBypass(std::move(take));
  }
  // As ReadLane::NextRead: empty also when the call is finishing with nothing read.
  template <class T = In>
  requires(!std::is_void_v<T>) std::optional<T> NextRead(std::size_t limit_bytes) {
    return reads_.NextRead(limit_bytes);
  }

  // Sends the status and ends the call; only the first call has an effect.
  void Finish(grpc::Status status) {
    std::function<void()> room_ready;
    ending_.Finish([&] {
      room_ready = writes_.Close();
      reads_.Close();
      reactor_->Finish(std::move(status));
    });
    if (room_ready) room_ready();
  }

  bool Finishing() const { return ending_.Finishing(); }

  // Closed when the call was cancelled: the plugin went away, or the call was reset.
  const base::Signal& Cancelled() const { return ending_.Cancelled(); }
  // Closed when gRPC is done with the call.
  const base::Signal& Done() const { return ending_.Done(); }

 private:
  template <class Base>
  class ReactorCommon : public Base {
   public:
    ReactorCommon(std::shared_ptr<StreamCall> call, std::shared_ptr<const void> owner)
        : call_(std::move(call)), owner_(std::move(owner)) {}
    void OnWriteDone(bool ok) override { call_->writes_.WriteDone(ok); }
    void OnCancel() override { call_->ending_.OnCancel(); }
    void OnDone() override {
      call_->ending_.OnDone();
      delete this;
    }

   protected:
    std::shared_ptr<StreamCall> call_;

   private:
    std::shared_ptr<const void> owner_;
  };

  class WriteReactor final : public ReactorCommon<grpc::ServerWriteReactor<Out>> {
   public:
    using ReactorCommon<grpc::ServerWriteReactor<Out>>::ReactorCommon;
  };

  template <class T>
  class BidiReactorFor final : public ReactorCommon<grpc::ServerBidiReactor<T, Out>> {
   public:
    using ReactorCommon<grpc::ServerBidiReactor<T, Out>>::ReactorCommon;
    void OnReadDone(bool ok) override { this->call_->reads_.ReadDone(ok); }
  };
  using BidiReactor = BidiReactorFor<std::conditional_t<std::is_void_v<In>, int, In>>;

  // What a read lands in; a call that only writes starts no read.
  using InSlot = std::conditional_t<std::is_void_v<In>, char, In>;

  // The context is valid until gRPC is done with the call, and the ending cancels only before.
  StreamCall(grpc::CallbackServerContext* context, std::chrono::nanoseconds reset_grace)
      : ending_(reset_grace, [context] { context->TryCancel(); }),
        writes_([this](const Out* message, grpc::WriteOptions options) {
          reactor_->StartWrite(message, options);
        }),
        reads_([this](InSlot* slot) {
          if constexpr (!std::is_void_v<In>) reactor_->StartRead(slot);
        }) {}

  ReactorBase* reactor_ = nullptr;
  CallEnding ending_;
  WriteLane<Out> writes_;
  ReadLane<InSlot> reads_;
};

}  // namespace belmoric::plugin_host
