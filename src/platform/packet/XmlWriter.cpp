/*
 * Produces data-packet XML in the formats ReadXml parses back. PacketWriter writes the header with
 * the FIELD metadata in its constructor. The caller then writes each row with BeginRow, value
 * calls and EndRow, and closes the packet with Finish. In JsonString form the whole packet is
 * emitted as one JSON string literal. AppendXml and WriteXml drive the writer over a Table, and
 * SaveToFile writes through a temporary file and a rename.
 */
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "platform/os/Base64.h"
#include "platform/os/JsonText.h"
#include "platform/packet/DataPacket.h"
#include "platform/packet/FieldTypes.h"

namespace qor::packet {
namespace {

// Attribute text: the nine escapes of the format, byte for byte; any other control character as
// a numeric reference so the file stays well-formed XML.
void AppendEscaped(std::string_view text, std::string& out) {
  // Each run of bytes that needs no escape is copied in one append. Bytes 0x80 and up pass
  // through, so UTF-8 stays intact. A control byte 0x01 becomes "&#001;".
  std::size_t run = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const char* esc = nullptr;
    switch (c) {
      case '<': esc = "&lt;"; break;
      case '>': esc = "&gt;"; break;
      case '&': esc = "&amp;"; break;
      case '\'': esc = "&apos;"; break;
      case '"': esc = "&quot;"; break;
      case '\r': esc = "&#013;"; break;
      case '\n': esc = "&#010;"; break;
      case '\t': esc = "&#009;"; break;
      case '\\': esc = "&#092;"; break;
      default: break;
    }
    if (!esc && c >= 0x20) continue;
    out.append(text.substr(run, i - run));
    if (esc) out += esc;
    else out += fmt::format("&#{:03};", c);
    run = i + 1;
  }
  out.append(text.substr(run));
}

// Numbers are written with to_chars into a small buffer: data packets hold hundreds of thousands
// of them, and a formatting library's per-call parsing showed up in profiles of large fetches.
void AppendInteger(std::int64_t v, std::string& out) {
  char b[24];
  out.append(b, std::to_chars(b, b + sizeof b, v).ptr);
}

// `v` in exactly `width` digits, zero-padded on the left (v below 10^width).
char* PutDigits(unsigned v, int width, char* p) {
  // Fills from the right, so PutDigits(7, 2, p) writes "07". Digits beyond width are lost, hence
  // the stated precondition.
  for (int i = width - 1; i >= 0; --i, v /= 10) p[i] = static_cast<char>('0' + v % 10);
  return p + width;
}

void AppendDate(const DateTime& d, std::string& out) {
  // The fast path needs a year in 0..9999 and two-digit month and day to fit the 8-byte buffer.
  // Year 12, month 3, day 5 writes "00120305".
  if (d.year < 0 || d.year > 9999 || d.month > 99 || d.day > 99) {  // not from a database; keep it readable
    fmt::format_to(std::back_inserter(out), "{:04}{:02}{:02}", d.year, d.month, d.day);
    return;
  }
  char b[8];
  char* p = PutDigits(static_cast<unsigned>(d.year), 4, b);
  p = PutDigits(static_cast<unsigned>(d.month), 2, p);
  PutDigits(static_cast<unsigned>(d.day), 2, p);
  out.append(b, sizeof b);
}

void AppendTime(const DateTime& d, std::string& out) {
  // Writes hh:nn:ssZZZ, always with milliseconds, the eleven-byte form ParseTime accepts.
  if (d.hour > 99 || d.minute > 99 || d.second > 99 || d.millisecond > 999) {
    fmt::format_to(std::back_inserter(out), "{:02}:{:02}:{:02}{:03}", d.hour, d.minute, d.second, d.millisecond);
    return;
  }
  char b[11];
  char* p = PutDigits(static_cast<unsigned>(d.hour), 2, b);
  *p++ = ':';
  p = PutDigits(static_cast<unsigned>(d.minute), 2, p);
  *p++ = ':';
  p = PutDigits(static_cast<unsigned>(d.second), 2, p);
  PutDigits(static_cast<unsigned>(d.millisecond), 3, p);
  out.append(b, sizeof b);
}

void AppendDecimal(const Decimal& d, std::string& out) {
  // A scale of zero or less is written as the plain unscaled integer.
  if (d.scale <= 0) return AppendInteger(d.unscaled, out);
  const bool negative = d.unscaled < 0;
  const std::uint64_t magnitude =
      negative ? 0 - static_cast<std::uint64_t>(d.unscaled) : static_cast<std::uint64_t>(d.unscaled);
  char digits[24];
  const auto n = static_cast<int>(std::to_chars(digits, digits + sizeof digits, magnitude).ptr - digits);
  if (negative) out += '-';
  // At least one digit before the point: 0.05, not .05.
  const int before = n > d.scale ? n - d.scale : 0;
  if (before == 0) out += '0';
  else out.append(digits, static_cast<std::size_t>(before));
  out += '.';
  // Trace: unscaled -5 with scale 2 has magnitude 5, n 1 and before 0. That gives "-0.", one
  // padding zero, then "5", so "-0.05". By the same steps, 12345 with scale 2 gives "123.45".
  if (n < d.scale) out.append(static_cast<std::size_t>(d.scale - n), '0');
  out.append(digits + before, static_cast<std::size_t>(n - before));
}

// std::get throws when the Value's alternative does not match the field's type, so nulls must be
// filtered out first, as Add does.
void AppendValue(const FieldDef& f, const Value& v, std::string& out) {
  switch (f.type) {
    case FieldType::String:
    case FieldType::WideString: AppendEscaped(std::get<std::string>(v), out); return;
    case FieldType::Memo:
    case FieldType::WideMemo:
    case FieldType::Blob: out += os::Base64Encode(std::get<std::string>(v)); return;
    case FieldType::SmallInt:
    case FieldType::Integer:
    case FieldType::LargeInt:
    case FieldType::AutoInc: AppendInteger(std::get<std::int64_t>(v), out); return;
    case FieldType::Boolean: out += std::get<bool>(v) ? "TRUE" : "FALSE"; return;
    case FieldType::Float:
    // fmt writes the shortest text that reads back as the same double, which ParseNumber then
    // parses.
    case FieldType::Currency: fmt::format_to(std::back_inserter(out), "{}", std::get<double>(v)); return;
    case FieldType::Bcd:
    case FieldType::FmtBcd: AppendDecimal(std::get<Decimal>(v), out); return;
    case FieldType::Date: AppendDate(std::get<DateTime>(v), out); return;
    case FieldType::Time: AppendTime(std::get<DateTime>(v), out); return;
    case FieldType::DateTime:
    case FieldType::SqlTimestamp:
      AppendDate(std::get<DateTime>(v), out);
      out += 'T';
      AppendTime(std::get<DateTime>(v), out);
      return;
  }
}

// The name is escaped, and the type and subtype come from NameOf. WIDTH and DECIMALS appear only
// for the types whose reader takes them.
void AppendField(const FieldDef& f, std::string& out) {
  const detail::TypeName name = detail::NameOf(f.type);
  out += "<FIELD attrname=\"";
  AppendEscaped(f.name, out);
  out += "\" fieldtype=\"";
  out += name.fieldtype;
  out += '"';
  if (f.required) out += " required=\"true\"";
  if (!name.subtype.empty()) fmt::format_to(std::back_inserter(out), " SUBTYPE=\"{}\"", name.subtype);
  switch (f.type) {
    case FieldType::String: fmt::format_to(std::back_inserter(out), " WIDTH=\"{}\"", f.size); break;
    // Doubled because the reader halves a wide string's WIDTH.
    case FieldType::WideString: fmt::format_to(std::back_inserter(out), " WIDTH=\"{}\"", f.size * 2); break;
    case FieldType::Bcd:
    case FieldType::FmtBcd:
      fmt::format_to(std::back_inserter(out), " DECIMALS=\"{}\" WIDTH=\"{}\"", f.decimals, f.size);
      break;
    default: break;
  }
  out += "/>";
}

}  // namespace

// Writes everything up to the opening ROWDATA at once. Afterwards each row needs BeginRow, then
// Add or the Add* calls, then EndRow, and the packet ends with one Finish. quote_ is the attribute
// quote, backslash-escaped in JSON form.
PacketWriter::PacketWriter(std::string& out, const std::vector<FieldDef>& fields, PacketForm form)
    : out_(out), fields_(fields), form_(form), quote_(form == PacketForm::Xml ? "\"" : "\\\"") {
  // Every byte the writer emits besides these fragments and its own quotes is escaped XML text,
  // which holds no quote, backslash or control character: only they need the JSON form.
  names_.reserve(fields_.size());
  for (const auto& f : fields_) {
    names_.emplace_back();
    // Each field's ` name="` fragment is built once, so every attribute costs one append.
    if (form_ == PacketForm::Xml) names_.back() = ' ' + f.name + "=\"";
    else os::AppendJsonEscaped(' ' + f.name + "=\"", names_.back());
  }
  // In JSON string form the packet is one string literal, opened here and closed by Finish.
  if (form_ == PacketForm::JsonString) out_ += '"';
  std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
  head += "<DATAPACKET Version=\"2.0\"><METADATA><FIELDS>";
  for (const auto& f : fields_) AppendField(f, head);
  head += "</FIELDS><PARAMS/></METADATA><ROWDATA>";
  AppendInForm(head);
}

void PacketWriter::AppendInForm(std::string_view xml) {
  if (form_ == PacketForm::Xml) out_ += xml;
  else os::AppendJsonEscaped(xml, out_);
}

void PacketWriter::BeginRow(RowState state) {
  out_ += "<ROW";
  // None writes no RowState attribute, which the reader also takes as None. Other states are
  // written as their number.
  if (state == RowState::None) return;
  out_ += " RowState=";
  out_ += quote_;
  AppendInteger(static_cast<int>(state), out_);
  out_ += quote_;
}

void PacketWriter::Name(std::size_t field) { out_ += names_[field]; }

void PacketWriter::Add(std::size_t field, const Value& value) {
  if (std::holds_alternative<std::monostate>(value)) return;  // null: no attribute
  Name(field);
  AppendValue(fields_[field], value, out_);
  out_ += quote_;
}

// AddText, AddInteger and AddBytes bypass Value and the field's type, so the caller picks the one
// matching the field. Text is escaped but not cut to the field's size.
void PacketWriter::AddText(std::size_t field, std::string_view utf8) {
  Name(field);
  AppendEscaped(utf8, out_);
  out_ += quote_;
}

void PacketWriter::AddInteger(std::size_t field, std::int64_t value) {
  Name(field);
  AppendInteger(value, out_);
  out_ += quote_;
}

void PacketWriter::AddBytes(std::size_t field, std::string_view bytes) {
  Name(field);
  out_ += os::Base64Encode(bytes);
  out_ += quote_;
}

void PacketWriter::EndRow() { out_ += "/>"; }

// Belongs after the last EndRow. It closes both elements and, in JSON form, the string.
void PacketWriter::Finish() {
  out_ += "</ROWDATA></DATAPACKET>";
  if (form_ == PacketForm::JsonString) out_ += '"';
}

// With withRowState false, every row is written without its state.
void AppendXml(const Table& table, bool withRowState, std::string& out, PacketForm form) {
  PacketWriter writer(out, table.Fields(), form);
  for (std::size_t r = 0; r < table.RowCount(); ++r) {
    writer.BeginRow(withRowState ? table.State(r) : RowState::None);
    for (std::size_t i = 0; i < table.Fields().size(); ++i) writer.Add(i, table.Get(r, i));
    writer.EndRow();
  }
  writer.Finish();
}

std::string WriteXml(const Table& table, bool withRowState) {
  std::string out;
  AppendXml(table, withRowState, out);
  return out;
}

void SaveToFile(const Table& table, const std::filesystem::path& file) {
  const std::string xml = WriteXml(table);
  // The text goes to a sibling file first and is renamed over the target, so the target changes
  // only after the whole text was written.
  const std::filesystem::path temp = file.string() + ".tmp";
  {
    // The stream closes at the end of this block, before the rename.
    std::ofstream out(temp, std::ios::binary | std::ios::trunc);
    if (out) out.write(xml.data(), static_cast<std::streamsize>(xml.size()));
    if (out) out.flush();
    if (!out) {
      std::error_code ignored;  // the temporary file is useless now; the error below says why
      std::filesystem::remove(temp, ignored);
      throw std::runtime_error(fmt::format("cannot write \"{}\": {}", temp.string(), std::strerror(errno)));
    }
  }
  std::error_code ec;
  // std::filesystem::rename replaces an existing file at the target.
  std::filesystem::rename(temp, file, ec);
  if (ec) {
    std::error_code ignored;
    std::filesystem::remove(temp, ignored);
    throw std::runtime_error(fmt::format("cannot replace \"{}\": {}", file.string(), ec.message()));
  }
}

}  // namespace qor::packet
