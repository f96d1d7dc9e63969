// A Firebird attachment over the official OO API, with explicit transactions and autocommitted
// statements. One thread uses a connection at a time; Cancel() alone may come from any thread.
#pragma once

#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "platform/db/Value.h"

namespace Firebird {
class IAttachment;
class ITransaction;
}  // namespace Firebird

namespace qor::db {

class Cursor;
class Statement;
class Transaction;

struct ConnectParams {
  std::string database;  // "host:path", "host/port:path", or a bare path (embedded engine)
  std::string user;
  std::string password;
  std::string role;
  std::string charset = "WIN1252";
  int dialect = 3;
  int connectTimeoutSeconds = 0;  // 0: the client library's default
};

// Whether a database error says the attachment is gone (server restarted or shut down, network
// cut, attachment ended by an administrator), so the connection must be opened again.
bool IsConnectionLost(const std::exception& error);

class Connection {
 public:
  Connection();
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Attaches; throws DbError with the server's message. An open connection is closed first.
  void Open(const ConnectParams& params);
  // Creates the database named by params (default character set = params.charset) and stays
  // attached to it. Used by tests and tools; the server itself never creates databases.
  void Create(const ConnectParams& params);
  // Drops the attached database file and closes the connection.
  void Drop();
  // Detaches. Errors while detaching are not reported: the attachment is gone either way.
  void Close() noexcept;
  bool IsOpen() const { return attachment_ != nullptr; }
  // A connection that met an error saying the attachment is gone: its next user checks it, and
  // opens it again when it no longer answers. Cleared by opening. Safe from any thread.
  void MarkSuspect() { suspect_ = true; }
  void ClearSuspect() { suspect_ = false; }
  bool Suspect() const { return suspect_; }
  // Transactions started from now on wait at most this long for a locked row (0: without limit).
  // Kept across reopening.
  void SetLockTimeout(int seconds) { lock_timeout_ = seconds < 0 ? 0 : seconds; }
  const std::string& DatabaseName() const { return database_; }

  // Read committed, record version, wait (bounded by the lock timeout when one is set): what every
  // unit of work of the server uses.
  Transaction StartTransaction();

  // Runs one statement in a transaction of its own, committed when it succeeds and rolled back
  // when it fails. Returns the number of rows it changed.
  std::uint64_t Execute(std::string_view sql, std::span<const Value> params = {});

  // Asks the server to stop whatever statement this connection is running now; that statement
  // then fails with "operation was cancelled". Safe from any thread; a no-op when idle or closed.
  void Cancel();

  Firebird::IAttachment* Handle() const { return attachment_; }
  // Text travels in WIN1252 on the wire (converted here) or already in UTF-8.
  bool TextIsWin1252() const { return text_is_win1252_; }
  unsigned Dialect() const { return dialect_; }

 private:
  void Attach(const ConnectParams& params, bool create);

  Firebird::IAttachment* attachment_ = nullptr;
  std::string database_;
  bool text_is_win1252_ = true;
  unsigned dialect_ = 3;
  std::atomic<bool> suspect_{false};
  int lock_timeout_ = 0;
  std::mutex cancel_mutex_;  // keeps Close() from detaching under a concurrent Cancel()
};

// Ends every attachment of the process and unloads the engine cleanly (the embedded engine's
// files are closed). Called once, at the end of the process.
void Shutdown();

// A started transaction. Move-only; rolled back on destruction unless committed.
class Transaction {
 public:
  Transaction() = default;
  Transaction(Connection& connection, Firebird::ITransaction* handle);
  ~Transaction();
  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&& other) noexcept;

  bool IsActive() const { return handle_ != nullptr; }
  void Commit();
  void CommitRetaining();
  void Rollback();

  // Execute without a result set; returns the number of rows changed.
  std::uint64_t Execute(std::string_view sql, std::span<const Value> params = {});
  // Prepares and opens a query in this transaction; the cursor owns its statement.
  Cursor Query(std::string_view sql, std::span<const Value> params = {});
  Statement Prepare(std::string_view sql);

  Connection& Owner() const { return *connection_; }
  Firebird::ITransaction* Handle() const { return handle_; }

 private:
  void Release() noexcept;

  Connection* connection_ = nullptr;
  Firebird::ITransaction* handle_ = nullptr;
};

}  // namespace qor::db

// Statement and Cursor complete the interface; most callers want all of it.
#include "platform/db/Statement.h"
