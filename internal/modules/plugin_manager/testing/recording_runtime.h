/*
 * Answers plugin control requests from tables that a test scripts, so that the manager can be
 * driven over the message bus without any plugin process. The setters change a shared state under
 * one mutex, and the handler registered with the bus reads and updates that same state for each
 * request. A request is recorded first, then met by a scripted failure, then by a raw reply, and
 * only after that by the normal behaviour of its method. Tests read the outcome back as copies, so
 * a result already taken does not change when more requests arrive.
 */
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/base/gojson.h"
#include "internal/base/mutex.h"
#include "internal/core/exchanges.h"
#include "internal/core/message_bus.h"

namespace belmoric::plugin_manager::testing {

// A scriptable plugin runtime on "plugin.v1.control": it keeps a table of running plugins and
// their workloads, answers the manager's queries from it, carries out "start" and "stop" on it,
// and records every request it receives.
class RecordingRuntime {
 public:
  struct Request {
    std::string method, caller, payload;
    core::Metadata metadata;  // without the bus's own "__" keys
  };
  struct Workload {
    bool busy = false;
    std::string workload_class{}, detail{};
  };

  // The handler captures the shared state and not this object, so the bus may still call it after
  // the RecordingRuntime is gone.
  explicit RecordingRuntime(core::MessageBus& bus) {
    auto served = bus.Serve(
        std::string(core::kPluginControlExchange),
        [state = state_](const std::string&, const std::string& method, const std::string& caller,
                         const core::Metadata& metadata, const std::string& payload) {
          return state->Handle(method, caller, metadata, payload);
        });
    served_ = served.has_value();
  }

  bool served() const { return served_; }

  // Puts the instance straight into the table: no "start" is recorded, and scripted start failures
  // do not apply.
  void Run(const std::string& name, const std::string& version) {
    base::MutexLock lock(state_->mu);
    state_->Launch(name, version);
  }
  // Models a plugin that ends by itself: no request is recorded, the stop hook is not called and
  // the workload entry remains.
  void Exit(const std::string& name) {
    base::MutexLock lock(state_->mu);
    state_->running.erase(name);
  }
  void SetWorkload(const std::string& name, Workload workload) {
    base::MutexLock lock(state_->mu);
    state_->workloads[name] = std::move(workload);
    // Drops a countdown left by an earlier BusyFor, which would otherwise erase the new workload
    // after a few queries.
    state_->busy_answers.erase(name);
  }
  void SetIdle(const std::string& name) { SetWorkload(name, {}); }
  // Busy for the next `answers` workload queries of `name`, idle afterwards.
  void BusyFor(const std::string& name, Workload workload, int answers) {
    base::MutexLock lock(state_->mu);
    state_->workloads[name] = std::move(workload);
    state_->busy_answers[name] = answers;
  }
  // The next `times` requests of `method` fail with `error` (times < 0: all of them).
  void Fail(const std::string& method, int times = -1, std::string error = "refused") {
    base::MutexLock lock(state_->mu);
    state_->failures[method] = {times, std::move(error)};
  }
  // A "start" of this version fails as a plugin that exits before it registers.
  void FailStartOf(const std::string& version) {
    base::MutexLock lock(state_->mu);
    state_->failing_versions.insert(version);
  }
  // The runtime names the instance but no version for it.
  void HideVersionOf(const std::string& name) {
    base::MutexLock lock(state_->mu);
    state_->hidden_versions.insert(name);
  }
  // Called in every "stop" once the instance has gone, before the reply.
  void OnStop(std::function<void()> hook) {
    base::MutexLock lock(state_->mu);
    // The hook runs while the state's mutex is held, so it must not call back into methods of this
    // object that lock it.
    state_->on_stop = std::move(hook);
  }
  // Replaces the reply of `method` with this payload.
  void SetRawReply(const std::string& method, std::string payload) {
    base::MutexLock lock(state_->mu);
    // The reply stays until it is replaced, and it skips the method's own effect: with one set for
    // "stop", the instance keeps running.
    state_->raw_replies[method] = std::move(payload);
  }

  std::optional<std::string> RunningVersion(const std::string& name) const {
    base::MutexLock lock(state_->mu);
    auto found = state_->running.find(name);
    if (found == state_->running.end()) return std::nullopt;
    return found->second.version;
  }
  std::vector<Request> Requests(const std::string& method = {}) const {
    base::MutexLock lock(state_->mu);
    std::vector<Request> found;
    for (const auto& request : state_->requests) {
      if (method.empty() || request.method == method) found.push_back(request);
    }
    return found;
  }
  // The methods of the requests that change something, in arrival order, each with its payload
  // ("start <version>" for a start).
  std::vector<std::string> Actions() const {
    // Takes no lock here because Requests() locks the mutex itself and hands back a copy.
    std::vector<std::string> actions;
    for (const auto& request : Requests()) {
      if (request.method == "start") {
        actions.push_back("start " + request.metadata.at("version"));
      } else if (request.method == "stop" || request.method == "clear_pending_upgrade") {
        actions.push_back(request.method);
      } else if (request.method == "set_pending_upgrade") {
        // The payload must be JSON with a string under "reason"; a reason of "busy" gives "set
        // busy".
        actions.push_back("set " +
                          base::gojson::Decode(request.payload)->at("reason").get<std::string>());
      }
    }
    return actions;
  }
  void ClearRequests() {
    base::MutexLock lock(state_->mu);
    state_->requests.clear();
  }
  // The pending-status payloads as sent, in order.
  std::vector<std::string> PendingPushes() const {
    std::vector<std::string> pushes;
    for (const auto& request : Requests("set_pending_upgrade"))
      pushes.push_back(request.payload);
    return pushes;
  }

 private:
  struct Instance {
    std::string version, id;
  };
  struct Failure {
    // Above zero it counts down, at zero the entry is spent, and below zero it never runs out.
    int remaining;
    std::string error;
  };
  struct State {
    // Guards all of the fields below; Handle holds it for the whole request, so a setter cannot
    // take effect halfway through an answer.
    base::Mutex mu;
    std::vector<Request> requests BELMORIC_GUARDED_BY(mu);
    std::map<std::string, Instance> running BELMORIC_GUARDED_BY(mu);
    std::map<std::string, Workload> workloads BELMORIC_GUARDED_BY(mu);
    std::map<std::string, int> busy_answers BELMORIC_GUARDED_BY(mu);
    std::map<std::string, Failure> failures BELMORIC_GUARDED_BY(mu);
    std::map<std::string, std::string> raw_replies BELMORIC_GUARDED_BY(mu);
    std::set<std::string> failing_versions BELMORIC_GUARDED_BY(mu);
    std::set<std::string> hidden_versions BELMORIC_GUARDED_BY(mu);
    std::function<void()> on_stop BELMORIC_GUARDED_BY(mu);
    int launches BELMORIC_GUARDED_BY(mu) = 0;

    void Launch(const std::string& name, const std::string& version) BELMORIC_REQUIRES(mu) {
      // The counter is shared by all names: if the first launch is "web" and the second "db", the
      // ids are "web.inst1" and "db.inst2". Launching a running name replaces its entry, and its
      // old id no longer matches a "stop".
      running[name] = {version, name + ".inst" + std::to_string(++launches)};
    }

    static core::RpcReply Ok(std::string payload, core::Metadata metadata = {}) {
      core::RpcReply reply;
      reply.payload = std::move(payload);
      reply.metadata = std::move(metadata);
      return reply;
    }
    static core::RpcReply Error(std::string text) {
      core::RpcReply reply;
      reply.error = base::Error(std::move(text));
      return reply;
    }

    core::RpcReply Handle(const std::string& method, const std::string& caller,
                          const core::Metadata& metadata, const std::string& payload) {
      base::MutexLock lock(mu);
      core::Metadata own;
      for (const auto& [key, value] : metadata) {
        if (!key.starts_with("__")) own.emplace(key, value);
      }
      // Recorded before any failure is applied, so refused attempts show up in Requests() and
      // Actions() too.
      requests.push_back({method, caller, payload, own});
      if (auto failure = failures.find(method);
          failure != failures.end() && failure->second.remaining != 0) {
        // With times = 2, two requests are refused and 0 is left, which the condition above
        // ignores from then on.
        if (failure->second.remaining > 0) --failure->second.remaining;
        return Error(failure->second.error);
      }
      if (auto raw = raw_replies.find(method); raw != raw_replies.end()) return Ok(raw->second);
      if (method == "get_plugin_instance_id") {
        auto found = running.find(payload);
        // Not running is a successful reply with an empty payload, not an error.
        if (found == running.end()) return Ok("");
        if (hidden_versions.contains(payload)) return Ok(found->second.id);
        return Ok(found->second.id, {{"version", found->second.version}});
      }
      if (method == "get_running_plugins") {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& [name, instance] : running)
          list.push_back({{"name", name}, {"version", instance.version}});
        return Ok(*base::gojson::Encode(list));
      }
      if (method == "get_workload_state") {
        nlohmann::json reply = {{"busy", false}};
        // The old count is compared before it drops: after BusyFor with 2 answers the queries find
        // 2 and 1 and still report the workload, and the third finds 0 and clears it. A name
        // without a countdown skips this and keeps its workload.
        if (auto left = busy_answers.find(payload);
            left != busy_answers.end() && left->second-- <= 0) {
          workloads.erase(payload);
          busy_answers.erase(left);
        }
        if (auto found = workloads.find(payload); found != workloads.end()) {
          reply["busy"] = found->second.busy;
          if (!found->second.workload_class.empty()) reply["class"] = found->second.workload_class;
          if (!found->second.detail.empty()) reply["detail"] = found->second.detail;
        }
        return Ok(*base::gojson::Encode(reply));
      }
      if (method == "stop") {
        for (auto it = running.begin(); it != running.end(); ++it) {
          // The payload is an instance id and not a plugin name, so a stop meant for an instance
          // already replaced finds nothing.
          if (it->second.id == payload) {
            running.erase(it);
            if (on_stop) on_stop();
            return Ok("");
          }
        }
        return Error("instance not found");
      }
      if (method == "start") {
        const std::string version = own.contains("version") ? own.at("version") : "";
        // Fails before Launch, so an instance already in the table stays as it was.
        if (failing_versions.contains(version)) {
          return Error("plugin failed to start or register");
        }
        Launch(payload, version);
        return Ok("");
      }
      if (method == "set_pending_upgrade" || method == "clear_pending_upgrade") return Ok("ok");
      return Error("unknown method " + method);
    }
  };

  const std::shared_ptr<State> state_ = std::make_shared<State>();
  bool served_ = false;
};

}  // namespace belmoric::plugin_manager::testing
