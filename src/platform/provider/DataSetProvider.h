// A dataset provider: a named SQL data set on a connection that clients read as data packets and
// write back through deltas. One provider belongs to one session's module and is used on that
// session's thread only.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/db/Value.h"
#include "platform/packet/DataPacket.h"
#include "platform/packet/Table.h"

namespace qor::db {
class Connection;
class Transaction;
struct ColumnInfo;
}

namespace qor::provider {

enum class WhereMode { AllColumns, KeyOnly };

// How a delta is resolved: the table it changes and how its rows are located.
struct UpdatePlan {
  std::string table;                  // empty: no table could be found
  WhereMode whereMode = WhereMode::AllColumns;
  std::vector<std::string> keyFields;  // KeyOnly: the fields that locate a row
};

struct ApplyResult {
  int errorCount = 0;
  std::string errorPacket;  // the failed rows with ERROR_CODE and ERROR_MESSAGE
};

class DataSetProvider {
 public:
  // maxBlobSize: -1 fetches blobs whole; any other value leaves them out of the packets.
  DataSetProvider(std::string name, std::string commandText, int maxBlobSize);

  const std::string& Name() const { return name_; }
  // The data set's command text: the design-time one until a client sends its own.
  const std::string& CommandText() const { return command_; }
  int MaxBlobSize() const { return max_blob_; }

  // Called before a delta is resolved, with the plan found from the command text; may switch it
  // to key-only location.
  std::function<void(const DataSetProvider&, const packet::Table& delta, UpdatePlan& plan)> OnUpdateData;

  // Runs the command text (the client's, or the current one when empty) and returns the rows as a
  // data packet: all rows for count -1, the first count otherwise (0: the columns only). `form`
  // JsonString gives the packet quoted as a JSON string, ready for a remote call's answer. With a
  // `held` transaction (the client's own, open on `conn`) the rows are read in it, and it is left
  // open; otherwise in a transaction of their own.
  std::string GetRecords(db::Connection& conn, int count, std::string_view commandText,
                         std::span<const db::Value> params, packet::PacketForm form = packet::PacketForm::Xml,
                         db::Transaction* held = nullptr);

  // Resolves a delta in one transaction. Rows that match no record or break a constraint are error
  // rows; once more than maxErrors rows failed (maxErrors -1: no limit) everything rolls back. With
  // a `held` transaction the delta is resolved inside it, between a savepoint and its release (or
  // rollback), and nothing is committed: the client's commit or rollback decides.
  ApplyResult ApplyUpdates(db::Connection& conn, std::string_view deltaXml, int maxErrors,
                           db::Transaction* held = nullptr);

 private:
  std::string name_;
  std::string command_;
  int max_blob_;
};

// The packet fields of a result's columns, by the columns' real types; a repeated name gets "_1", "_2"...
std::vector<packet::FieldDef> FieldsOf(const std::vector<db::ColumnInfo>& columns);

// The table a command text reads: the word after its first " FROM ", or "" when there is none.
std::string TableOfCommand(std::string_view commandText);

}  // namespace qor::provider
