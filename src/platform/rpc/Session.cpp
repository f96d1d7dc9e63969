/*
 * Keeps one client's login identity, properties and class instances, plus a serial queue over the
 * worker pool that runs its tasks in order. A thread-local pointer, swapped by
 * CurrentSessionScope, tells code which session is running on the current thread. A single read
 * canceller, guarded by a mutex, is registered by CancelableRead for its scope and fired at most
 * once by CancelRead.
 */
#include "platform/rpc/Session.h"

#include "platform/rpc/Classes.h"

namespace qor::rpc {
namespace {
thread_local Session* t_current = nullptr;
}  // namespace

Session::Session(std::int64_t id, Transport transport, std::int32_t channelId, std::string user,
                 Properties properties, WorkerPool& pool)
    : id_(id),
      transport_(transport),
      channel_id_(channelId),
      user_(std::move(user)),
      properties_(std::move(properties)),
      queue_(std::make_shared<SerialQueue>(pool)) {}

Session::~Session() { FreeInstances(); }

std::string Session::Property(const std::string& name) const {
  auto it = properties_.find(name);
  return it == properties_.end() ? std::string() : it->second;
}

// A linear scan: AddInstance does not reject duplicates, so the first instance added under a name
// wins.
ServerObject* Session::Instance(const std::string& registration) const {
  for (const auto& [name, object] : instances_)
    if (name == registration) return object.get();
  return nullptr;
}

ServerObject& Session::AddInstance(const std::string& registration, std::unique_ptr<ServerObject> object) {
  instances_.emplace_back(registration, std::move(object));
  return *instances_.back().second;
}

// Pops from the back, so instances are destroyed newest first.
void Session::FreeInstances() {
  while (!instances_.empty()) {
    // Take it out first: a destructor that fails must not leave a half-freed entry behind.
    auto object = std::move(instances_.back().second);
    instances_.pop_back();
    object.reset();
  }
}

Session* CurrentSession() { return t_current; }

// Saving the previous pointer lets nested scopes restore the outer session when they end.
CurrentSessionScope::CurrentSessionScope(Session* s) : previous_(t_current) { t_current = s; }
CurrentSessionScope::~CurrentSessionScope() { t_current = previous_; }

void Session::SetReadCanceller(std::function<void()> cancel) {
  std::lock_guard lock(readMutex_);
  readCanceller_ = std::move(cancel);
}

void Session::ClearReadCanceller() {
  std::lock_guard lock(readMutex_);
  readCanceller_ = nullptr;
}

bool Session::CancelRead() {
  // Under the lock: the read's scope cannot end meanwhile, so a later statement of the session
  // (a write) is never the one cancelled.
  std::lock_guard lock(readMutex_);
  if (!readCanceller_) return false;
  // It is cleared before it runs, so a second CancelRead returns false. The lock is still held
  // while it runs, so the canceller must not call back into this session's canceller methods.
  const std::function<void()> cancel = std::move(readCanceller_);
  readCanceller_ = nullptr;
  cancel();
  return true;
}

// The session is captured here, so the destructor clears the same session's canceller even if the
// current session has changed since.
CancelableRead::CancelableRead(std::function<void()> cancel) : session_(CurrentSession()) {
  if (session_) session_->SetReadCanceller(std::move(cancel));
}

CancelableRead::~CancelableRead() {
  if (session_) session_->ClearReadCanceller();
}

}  // namespace qor::rpc
