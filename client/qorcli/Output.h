// How qorcli prints a fetched data packet: as its XML, as aligned columns for a terminal, as CSV
// (RFC 4180) or as a JSON array of objects.
#pragma once

#include <string>
#include <string_view>

#include "platform/packet/Table.h"

namespace qor::cli {

enum class Format { Xml, Table, Csv, Json };

// "xml", "table", "csv", "json".
Format FormatNamed(std::string_view name);

// The whole output, ending with a line break.
std::string Render(const packet::Table& table, Format format);

}  // namespace qor::cli
