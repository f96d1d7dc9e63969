// A client session: who logged in, over which transport and channel, and the session's class
// instances. A session's calls run one at a time, in order, on its own queue over the worker pool;
// its instances are touched only there.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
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
  // Runs `task` on this thread when none of the session's tasks is queued or running, else after
  // them like Post.
  void RunOrPost(WorkerPool::Task task) { queue_->RunOrPost(std::move(task)); }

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

  // A read the session's running call makes for its answer alone (a fetch), and how to stop it
  // on the database: when the connection closes no one will receive the answer, so the read is
  // cancelled rather than run to its end. Writes never register one: they run to their end and
  // commit or roll back as they would have. Any thread.
  void SetReadCanceller(std::function<void()> cancel);
  void ClearReadCanceller();
  // Calls the registered canceller, if any (once); true when there was one.
  bool CancelRead();

 private:
  std::int64_t id_;
  Transport transport_;
  std::int32_t channel_id_;
  std::string user_;
  Properties properties_;
  std::shared_ptr<SerialQueue> queue_;
  std::vector<std::pair<std::string, std::unique_ptr<ServerObject>>> instances_;
  std::mutex readMutex_;
  std::function<void()> readCanceller_;
};

// Registers `cancel` as the current session's read canceller for its scope (nothing without a
// current session).
class CancelableRead {
 public:
  explicit CancelableRead(std::function<void()> cancel);
  ~CancelableRead();
  CancelableRead(const CancelableRead&) = delete;
  CancelableRead& operator=(const CancelableRead&) = delete;

 private:
  Session* session_;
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
