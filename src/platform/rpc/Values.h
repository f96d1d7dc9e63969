// What crosses the wire in a call: parameter and result kinds, their directions, the conversion
// of JSON arguments to a declared kind, and results that are sent as already-written JSON.
// Plain data and pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

namespace qor::rpc {

enum class ValueKind { Integer, Int64, Double, Currency, Boolean, Text, DateTime, Json, Packet };
enum class Direction { In, Var, Out };

std::string_view KindName(ValueKind kind);
std::string_view DirectionName(Direction direction);

struct ParamInfo {
  std::string name;
  ValueKind kind = ValueKind::Text;
  Direction direction = Direction::In;
};

// A JSON text sent as it stands, so that member order and repeated keys survive.
struct RawJson {
  std::string text;
};

using ResultValue = std::variant<boost::json::value, RawJson>;
using Results = std::vector<ResultValue>;

// Converts one argument to its declared kind when that loses nothing; throws CallError with
// "Parameter N of C.M must be KIND" otherwise. index is 0-based.
boost::json::value Coerce(const ParamInfo& param, const boost::json::value& arg, std::size_t index,
                          std::string_view qualifiedMethod);

// Appends "[a,b,...]" to `out`, raw values written as they stand.
void AppendResults(const Results& results, std::string& out);

// `text` as a JSON string, quotes included: what json::serialize writes for it, without first
// copying it into a JSON value. Used for data packets, the largest results by far.
RawJson JsonString(std::string_view text);

// A failure whose text goes to the client exactly. The protocol layer says what kind it is, so
// REST can answer with a fitting status; any other failure of a call is Failed.
enum class CallErrorKind {
  Failed,      // the call ran and failed (REST: 500)
  NotFound,    // no such class or method (REST: 404)
  BadRequest,  // the arguments do not fit the method: their count or a kind (REST: 400)
};

class CallError : public std::runtime_error {
 public:
  explicit CallError(const std::string& text, CallErrorKind kind = CallErrorKind::Failed)
      : std::runtime_error(text), kind_(kind) {}
  explicit CallError(const char* text, CallErrorKind kind = CallErrorKind::Failed)
      : std::runtime_error(text), kind_(kind) {}
  CallErrorKind Kind() const { return kind_; }

 private:
  CallErrorKind kind_;
};

}  // namespace qor::rpc
