// The search export: a query's whole result written to a text file of the export folder, which
// the client then reads itself. Runs on the session's queue, on the session's connection.
#pragma once

#include <string>

#include <boost/json/array.hpp>

namespace qor::methods {

class TQORMetodos;

// [file name, column names joined by ";"]. Each line is a row: its separator, the values joined by
// it, the separator again and a carriage return; the separator is the first candidate that none of
// the row's values holds. Windows-1252 bytes, null as "null", values in the fixed Brazilian
// formats.
boost::json::array GetDAOSearch(TQORMetodos& self, const std::string& prCommandText);

}  // namespace qor::methods
