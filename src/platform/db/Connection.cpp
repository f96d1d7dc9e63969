/*
 * Implements Connection and Transaction over the Firebird OO API through one process-wide
 * dispatcher. Every engine call reports into the calling thread's status object, and that status
 * is then checked, thrown or inspected. Attach builds a parameter block, attaches to or creates
 * the database, and counts the attachment. Transactions start from a fixed parameter block, with a
 * lock timeout appended when one is set. A Transaction holds the raw handle until Commit or
 * Rollback clears it; Query hands its statement to the cursor it returns.
 */
#include "platform/db/Connection.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <iterator>

#include "platform/db/Attachments.h"
#include "platform/db/FbApi.h"

namespace qor::db {
namespace {

using detail::Master;
using detail::ThreadStatus;

// A function-local static, so the dispatcher is fetched once, on first use, even with several
// threads attaching at the same time.
Firebird::IProvider* Dispatcher() {
  // Lives as long as the process: every attachment goes through it.
  static Firebird::IProvider* provider = Master()->getDispatcher();
  return provider;
}

// Compares byte by byte after casting to unsigned char, since std::toupper must not be given a
// negative char; a length mismatch ends the comparison at once.
bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Relaxed atomics are enough here: the counters feed only metrics and order no other state.
std::atomic<std::int64_t> g_open{0};
std::atomic<std::uint64_t> g_made{0};

// Read committed with record versions and waiting on lock conflicts.
constexpr unsigned char kTpb[] = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed,
                                  isc_tpb_rec_version, isc_tpb_wait};

}  // namespace

std::int64_t OpenAttachments() { return g_open.load(std::memory_order_relaxed); }
std::uint64_t AttachmentsMade() { return g_made.load(std::memory_order_relaxed); }

Connection::Connection() = default;

Connection::~Connection() { Close(); }

namespace {

// The database parameter block of an attachment (and of a new database).
class Dpb {
 public:
  // A constructor that throws never reaches its destructor, so the builder is disposed here before
  // the error is rethrown.
  explicit Dpb(const ConnectParams& params, bool create) {
    auto& st = ThreadStatus();
    b_ = detail::Util()->getXpbBuilder(st.Get(), Firebird::IXpbBuilder::DPB, nullptr, 0);
    st.Check();
    b_->insertString(st.Get(), isc_dpb_user_name, params.user.c_str());
    b_->insertString(st.Get(), isc_dpb_password, params.password.c_str());
    b_->insertString(st.Get(), isc_dpb_lc_ctype, params.charset.c_str());
    if (!params.role.empty()) b_->insertString(st.Get(), isc_dpb_sql_role_name, params.role.c_str());
    b_->insertInt(st.Get(), isc_dpb_sql_dialect, params.dialect);
    if (params.connectTimeoutSeconds > 0) b_->insertInt(st.Get(), isc_dpb_connect_timeout, params.connectTimeoutSeconds);
    // Only a new database takes its default character set and dialect from the parameters.
    if (create) {
      b_->insertString(st.Get(), isc_dpb_set_db_charset, params.charset.c_str());
      b_->insertInt(st.Get(), isc_dpb_set_db_sql_dialect, params.dialect);
    }
    if (st.Failed()) {
      DbError e = st.TakeError();
      b_->dispose();
      throw e;
    }
  }
  ~Dpb() { b_->dispose(); }
  Dpb(const Dpb&) = delete;
  Dpb& operator=(const Dpb&) = delete;
  unsigned Length() {
    auto& st = ThreadStatus();
    return b_->getBufferLength(st.Get());
  }
  const unsigned char* Buffer() {
    auto& st = ThreadStatus();
    return b_->getBuffer(st.Get());
  }

 private:
  Firebird::IXpbBuilder* b_ = nullptr;
};

// Comparison ignores case but not spelling: "utf8" passes, while "UTF-8" fails on length alone.
void CheckCharset(const ConnectParams& params) {
  if (!EqualsNoCase(params.charset, "WIN1252") && !EqualsNoCase(params.charset, "UTF8"))
    throw DbError("unsupported connection character set \"" + params.charset + "\" (WIN1252 or UTF8)");
}

}  // namespace

// Any exception that is not a DbError counts as not lost; a DbError counts as lost when it carries
// any one of the listed codes.
bool IsConnectionLost(const std::exception& error) {
  const auto* e = dynamic_cast<const DbError*>(&error);
  if (!e) return false;
  for (std::intptr_t code : {isc_network_error, isc_net_read_err, isc_net_write_err, isc_att_shutdown, isc_shutdown,
                             isc_conn_lost, isc_lost_db_connection, isc_bad_db_handle})
    if (e->HasCode(code)) return true;
  return false;
}

void Connection::Open(const ConnectParams& params) { Attach(params, false); }

void Connection::Create(const ConnectParams& params) { Attach(params, true); }

// Closing comes first, so a failed Open or Create leaves the connection closed. The counters move
// only after the engine has accepted the attachment, and the fields are set under cancel_mutex_ so
// a concurrent Cancel sees either no attachment or a complete one.
void Connection::Attach(const ConnectParams& params, bool create) {
  Close();
  CheckCharset(params);
  Dpb dpb(params, create);
  const unsigned length = dpb.Length();
  const unsigned char* buffer = dpb.Buffer();
  auto& st = ThreadStatus();
  Firebird::IAttachment* attachment =
      create ? Dispatcher()->createDatabase(st.Get(), params.database.c_str(), length, buffer)
             : Dispatcher()->attachDatabase(st.Get(), params.database.c_str(), length, buffer);
  st.Check();
  g_open.fetch_add(1, std::memory_order_relaxed);
  g_made.fetch_add(1, std::memory_order_relaxed);
  std::lock_guard lock(cancel_mutex_);
  attachment_ = attachment;
  database_ = params.database;
  text_is_win1252_ = EqualsNoCase(params.charset, "WIN1252");
  dialect_ = static_cast<unsigned>(params.dialect);
  suspect_ = false;
}

// When dropping fails, the exception leaves attachment_ set and the open count unchanged, so Close
// can still detach it later.
void Connection::Drop() {
  std::lock_guard lock(cancel_mutex_);
  if (!attachment_) throw DbError("connection is not open");
  auto& st = ThreadStatus();
  attachment_->dropDatabase(st.Get());
  st.Check();
  attachment_ = nullptr;
  g_open.fetch_sub(1, std::memory_order_relaxed);
}

// Holding cancel_mutex_ keeps a Cancel on another thread from using the handle while it is being
// detached and cleared.
void Connection::Close() noexcept {
  std::lock_guard lock(cancel_mutex_);
  if (!attachment_) return;
  auto& st = ThreadStatus();
  attachment_->detach(st.Get());
  // Detach refuses while transactions are open; releasing the last reference still ends the
  // attachment, rolling those transactions back.
  if (st.Failed()) attachment_->release();
  attachment_ = nullptr;
  g_open.fetch_sub(1, std::memory_order_relaxed);
}

Transaction Connection::StartTransaction() {
  if (!attachment_) throw DbError("connection is not open");
  auto& st = ThreadStatus();
  Firebird::ITransaction* tr = nullptr;
  // The timeout is appended as tag, length 4, then four little-endian bytes; 10 seconds adds 0A 00
  // 00 00, filling exactly the six extra bytes.
  if (lock_timeout_ > 0) {
    unsigned char tpb[sizeof kTpb + 6];
    std::copy(std::begin(kTpb), std::end(kTpb), tpb);
    unsigned char* p = tpb + sizeof kTpb;
    *p++ = isc_tpb_lock_timeout;
    *p++ = 4;
    for (int i = 0; i < 4; ++i) *p++ = static_cast<unsigned char>(static_cast<unsigned>(lock_timeout_) >> (8 * i));
    tr = attachment_->startTransaction(st.Get(), static_cast<unsigned>(p - tpb), tpb);
  } else {
    tr = attachment_->startTransaction(st.Get(), sizeof kTpb, kTpb);
  }
  st.Check();
  return Transaction(*this, tr);
}

// If the statement throws, the local Transaction is destroyed unfinished and so rolls back; only
// success reaches Commit.
std::uint64_t Connection::Execute(std::string_view sql, std::span<const Value> params) {
  Transaction tr = StartTransaction();
  std::uint64_t rows = tr.Execute(sql, params);
  tr.Commit();
  return rows;
}

void Connection::Cancel() {
  std::lock_guard lock(cancel_mutex_);
  if (!attachment_) return;
  auto& st = ThreadStatus();
  attachment_->cancelOperation(st.Get(), fb_cancel_raise);
  if (!st.Failed()) return;
  DbError e = st.TakeError();
  // Nothing running is the ordinary race between a finished statement and a late cancel.
  if (!e.HasCode(isc_nothing_to_cancel)) throw e;
}

void Shutdown() {
  constexpr unsigned kTimeoutMs = 5000;
  auto& st = ThreadStatus();
  Dispatcher()->shutdown(st.Get(), kTimeoutMs, fb_shutrsn_app_stopped);
  // Errors here only mean some attachment was already gone; the process is ending.
}

Transaction::Transaction(Connection& connection, Firebird::ITransaction* handle)
    : connection_(&connection), handle_(handle) {}

// An uncommitted transaction is rolled back. If rollback fails, the handle is released and the
// server discards the transaction.
Transaction::~Transaction() {
  if (handle_) {
    auto& st = ThreadStatus();
    handle_->rollback(st.Get());
    if (st.Failed()) handle_->release();  // rolled back by the server when it drops
  }
}

Transaction::Transaction(Transaction&& other) noexcept
    : connection_(other.connection_), handle_(other.handle_) {
  other.handle_ = nullptr;
}

// The explicit destructor call rolls back any transaction this object still holds before it takes
// over the other's handle.
Transaction& Transaction::operator=(Transaction&& other) noexcept {
  if (this != &other) {
    this->~Transaction();
    connection_ = other.connection_;
    handle_ = other.handle_;
    other.handle_ = nullptr;
  }
  return *this;
}

// The handle is cleared only after a successful commit, so after a failed commit the destructor
// still rolls back.
void Transaction::Commit() {
  if (!handle_) throw DbError("transaction is not active");
  auto& st = ThreadStatus();
  handle_->commit(st.Get());
  st.Check();
  handle_ = nullptr;
}

void Transaction::CommitRetaining() {
  if (!handle_) throw DbError("transaction is not active");
  auto& st = ThreadStatus();
  handle_->commitRetaining(st.Get());
  st.Check();
}

// On a failed rollback the handle is released and cleared before rethrowing, so the destructor
// never tries a second rollback.
void Transaction::Rollback() {
  if (!handle_) throw DbError("transaction is not active");
  auto& st = ThreadStatus();
  handle_->rollback(st.Get());
  if (st.Failed()) {
    DbError e = st.TakeError();
    handle_->release();
    handle_ = nullptr;
    throw e;
  }
  handle_ = nullptr;
}

std::uint64_t Transaction::Execute(std::string_view sql, std::span<const Value> params) {
  Statement statement(*this, sql);
  statement.Execute(*this, params);
  return statement.AffectedRows();
}

// The statement lives on the heap and moves into the cursor, so it outlives this call for as long
// as the cursor fetches.
Cursor Transaction::Query(std::string_view sql, std::span<const Value> params) {
  auto statement = std::make_unique<Statement>(*this, sql);
  Cursor cursor = statement->Open(*this, params);
  cursor.owned_ = std::move(statement);
  return cursor;
}

Statement Transaction::Prepare(std::string_view sql) { return Statement(*this, sql); }

}  // namespace qor::db
