// The client-dataset XML data packet: a Table written as UTF-8 XML, and read back, deltas included.
// Stateless functions; safe from any thread.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/packet/Table.h"

namespace qor::packet {

// The packet's bytes. Row states are written as RowState attributes only when withRowState is set
// (deltas); plain tables are written without a change log.
// How a packet lands in its output: as XML, or as that XML quoted as one JSON string, quotes
// included (what a remote call answers with, written in one pass rather than written and then
// quoted: packets run to many megabytes).
enum class PacketForm { Xml, JsonString };

// The packet's bytes. Row states are written as RowState attributes only when withRowState is set
// (deltas); plain tables are written without a change log.
std::string WriteXml(const Table& table, bool withRowState = false);
void AppendXml(const Table& table, bool withRowState, std::string& out, PacketForm form = PacketForm::Xml);

// Writes a packet row by row straight into a string, for producers that do not hold a Table
// (a database fetch). Fields are added in any subset, in field order; a field not added is null.

class PacketWriter {
 public:
  PacketWriter(std::string& out, const std::vector<FieldDef>& fields, PacketForm form = PacketForm::Xml);
  void BeginRow(RowState state = RowState::None);
  void Add(std::size_t field, const Value& value);
  // Already-formatted values of the field's type, written as they stand.
  void AddText(std::size_t field, std::string_view utf8);  // escaped; string fields
  void AddInteger(std::size_t field, std::int64_t value);
  void AddBytes(std::size_t field, std::string_view bytes);  // Base64; bin.hex fields
  void EndRow();
  void Finish();  // closes ROWDATA and DATAPACKET

 private:
  void Name(std::size_t field);
  void AppendInForm(std::string_view xml);
  std::string& out_;
  const std::vector<FieldDef>& fields_;
  PacketForm form_;
  std::string_view quote_;          // an attribute's quote in the output form
  std::vector<std::string> names_;  // ' NAME="' of each field, in the output form
};

// Parses a packet. Malformed XML, a missing or unknown element, field type or attribute, or a
// value its field cannot hold raise PacketError naming what is wrong. Texts are kept whole, even
// past their field's declared width.
Table ReadXml(std::string_view xml);

// Writes the packet to a file through a temporary file and a rename, so that a reader (the
// manager console) never sees half a file. Throws std::runtime_error naming the file.
void SaveToFile(const Table& table, const std::filesystem::path& file);
Table LoadFromFile(const std::filesystem::path& file);

}  // namespace qor::packet
