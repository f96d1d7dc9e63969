// Internal to the database layer: the process-wide Firebird master interface, a per-thread
// status object, and the conversion of a failed status into DbError.
#pragma once

#include <firebird/Interface.h>

#include "platform/db/Error.h"

namespace qor::db::detail {

Firebird::IMaster* Master();
Firebird::IUtil* Util();

// One status wrapper per thread: the OO API reports through it, and a fresh one per call would
// cost an allocation on every fetch. The wrapper clears itself at the start of each API call.
class Status {
 public:
  Status();
  ~Status();
  Status(const Status&) = delete;
  Status& operator=(const Status&) = delete;

  Firebird::CheckStatusWrapper* operator&() { return &wrapper_; }
  Firebird::CheckStatusWrapper* Get() { return &wrapper_; }
  bool Failed() const { return (wrapper_.getState() & Firebird::IStatus::STATE_ERRORS) != 0; }
  // Throws DbError when the last call failed; clears the status either way.
  void Check();
  DbError TakeError();

 private:
  Firebird::IStatus* status_;
  Firebird::CheckStatusWrapper wrapper_;
};

Status& ThreadStatus();

DbError ErrorFromVector(const intptr_t* vector);

}  // namespace qor::db::detail
