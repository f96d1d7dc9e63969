// A client session: who logged in, over which transport and channel, and the session's class
// instances. A session's calls run one at a time, in order, on its own queue over the worker pool;
// its instances are touched only there.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/rpc/WorkerPool.h"

namespace qor::rpc {

class ServerObject;

enum class Transport { Tcp, Http };

// The connect properties a client sends at login ("client_currentuser", "client_computer",
// "client_ip").
using Properties = std::map<std::string, std::string>;

class Session {
 public:
  Session(std::int64_t id, Transport transport, std::int32_t channelId, std::string user,
          Properties properties, WorkerPool& pool);
  ~Session();

  std::int64_t Id() const { return id_; }
  Transport Via() const { return transport_; }
  // The TCP channel's id; 0 for a session without a channel (HTTP).
  std::int32_t ChannelId() const { return channel_id_; }
  const std::string& User() const { return user_; }
  const Properties& Props() const { return properties_; }
  std::string Property(const std::string& name) const;
  // Runs `task` after the session's earlier tasks, on a worker thread.
  void Post(WorkerPool::Task task) { queue_->Post(std::move(task)); }

  // The instance of a registration, or null (its queue only).
  ServerObject* Instance(const std::string& registration) const;
  ServerObject& AddInstance(const std::string& registration, std::unique_ptr<ServerObject> object);
  // Destroys the instances, newest first (its queue only).
  void FreeInstances();
  std::size_t InstanceCount() const { return instances_.size(); }

  // HTTP: the time of the last request; a session with a call running does not expire.
  std::atomic<std::int64_t> lastUsedMs{0};
  std::atomic<int> callsRunning{0};
  std::atomic<bool> ended{false};
  std::string httpToken;  // HTTP only; set once at creation
  // HTTP: whether a request ever came back with the token; an unclaimed session expires sooner.
  std::atomic<bool> claimed{true};

 private:
  std::int64_t id_;
  Transport transport_;
  std::int32_t channel_id_;
  std::string user_;
  Properties properties_;
  std::shared_ptr<SerialQueue> queue_;
  std::vector<std::pair<std::string, std::unique_ptr<ServerObject>>> instances_;
};

// The session whose call, connect or disconnect is running on this thread; null elsewhere.
Session* CurrentSession();

class CurrentSessionScope {
 public:
  explicit CurrentSessionScope(Session* s);
  ~CurrentSessionScope();
  CurrentSessionScope(const CurrentSessionScope&) = delete;
  CurrentSessionScope& operator=(const CurrentSessionScope&) = delete;

 private:
  Session* previous_;
};

}  // namespace qor::rpc
