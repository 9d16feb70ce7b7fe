#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/base/mutex.h"
#include "internal/base/result.h"
#include "internal/base/signal.h"
#include "internal/base/task_group.h"
#include "internal/base/thread_annotations.h"
#include "internal/bus/socket/socket.h"
#include "internal/core/message_bus.h"
#include "internal/logging/logger.h"
#include "plugin-sdk/sdk/configsync/interfaces.h"

namespace belmoric::configbridge {

// What Subscribe returns once the bus is closed.
inline const base::Error ErrBusClosed("configbridge bus is closed");

// The configuration-sync engine's bus on top of the agent's message bus: each subscription has its
// own subscriber socket and receive task, which sleeps until a frame arrives or the socket closes
// and calls the receiver on that task, one message after another; frames that the socket's full
// queue dropped meanwhile are reported first. Publications go out under the host module's name.
//
// Close ends every receive task and waits for it, also for a receiver still running; it must not
// be called from a receiver. After Close no receiver is called again and Subscribe fails; Publish
// keeps working while the message bus does. Receivers are released by Close, which is what ends
// the cycle of an engine holding its bus and the bus holding the engine's receivers.
//
// mu_ guards the sockets, the receivers and the stop; a receive task is started under it, so that
// a Close finds every task to wait for. It is never held while a receiver runs or while Close
// waits for the tasks.
class CoreBus final : public configsync::Bus {
 public:
  static std::shared_ptr<CoreBus> NewCoreBus(std::shared_ptr<core::MessageBus> bus,
                                             std::string source, const logging::Logger& logger);

  CoreBus(std::shared_ptr<core::MessageBus> bus, std::string source, logging::Logger logger);
  ~CoreBus() override { Close(); }
  CoreBus(const CoreBus&) = delete;
  CoreBus& operator=(const CoreBus&) = delete;

  base::Result<> Publish(const std::string& exchange, const std::string& topic,
                         const std::string& payload,
                         const std::map<std::string, std::string>& metadata) override;
  base::Result<> Subscribe(const std::string& exchange, const std::string& topic,
                           configsync::Receiver receiver,
                           configsync::DropReceiver on_dropped) override BELMORIC_EXCLUDES(mu_);
  // Idempotent and safe from several tasks at once; every call returns once the receive tasks
  // have ended.
  void Close() BELMORIC_EXCLUDES(mu_);

 private:
  struct Receivers {
    configsync::Receiver on_message;
    configsync::DropReceiver on_dropped;
  };

  void recvLoop(bus::socket::Socket& socket, const std::string& exchange,
                const Receivers& receivers);
  // Runs a receiver; what it throws is logged and goes no further.
  void Guarded(const std::string& exchange, const std::string& topic,
               const std::function<void()>& call) const;

  const std::shared_ptr<core::MessageBus> bus_;
  const std::string source_;
  const logging::Logger logger_;
  base::Mutex mu_;
  std::vector<bus::socket::SocketPtr> sockets_ BELMORIC_GUARDED_BY(mu_);
  // Kept here rather than by the tasks, so that they are released on the thread that closes.
  std::list<Receivers> receivers_ BELMORIC_GUARDED_BY(mu_);
  base::Signal stopCh_;
  bool stopped_ BELMORIC_GUARDED_BY(mu_) = false;
  // Closed once the first Close has waited for every task, for the other callers to wait on.
  base::Signal closed_;
  base::TaskGroup wg_;
};

}  // namespace belmoric::configbridge
