// Decoding what a peer sends, apart from any socket: a TCP login or call frame, a REST target with
// its percent escapes, and JSON parsed under a memory budget so that a small hostile frame cannot
// make the server hold gigabytes. Pure functions; safe from any thread. Fuzzed by tests/fuzz.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "platform/rpc/Session.h"

namespace qor::rpc {

// How much memory parsing a JSON text of `bytes` may hold at once: four times the text, plus 1 MiB.
// Texts, the bulk of real parameters, need about their own size; only a text packed with tiny
// values (millions of zeros, say) needs more, and such a frame is no call.
std::size_t JsonBudget(std::size_t bytes);

struct ParsedJson {
  boost::json::value value;
  std::string error;  // empty on success
};
// Parses with every allocation, the parser's own included, counted against `budget` bytes. A text
// that needs more fails with "Frame too complex ...". Strings must be valid UTF-8.
ParsedJson ParseJsonBounded(std::string_view text, std::size_t budget);

struct LoginFrame {
  std::string error;  // empty when the frame is a well-formed login
  std::string user;
  std::string password;
  Properties properties;
};
// {"login":{"user":U,"password":P,"properties":{...}}}; user and password must be texts.
LoginFrame DecodeLogin(std::string_view frame);

struct CallFrame {
  std::string error;   // empty when the frame is a call; else the answer's error text
  std::string idText;  // the call's id as JSON, or empty when the frame has none
  std::string className;
  std::string method;
  std::optional<boost::json::array> params;  // set when the frame is a call
};
// {"id":n,"class":C,"method":M,"params":[...]}, parsed under JsonBudget(frame size).
CallFrame DecodeCall(std::string_view frame);

// The answer to a call: {"id":n,"error":text}, or {"error":text} without an id.
std::string CallErrorAnswer(std::string_view idText, std::string_view text);

// {"error":"<text>"} with the text escaped as JSON (made valid UTF-8 first).
std::string ErrorObject(std::string_view text);

// "%41" decoded; nullopt for a malformed escape.
std::optional<std::string> PercentDecode(std::string_view text);

struct RestTarget {
  std::string error;  // empty when the target names a class and a method
  bool notFound = false;  // the error is a 404 (no such path); otherwise a 400 (malformed)
  std::string className;
  std::string method;
  std::vector<std::string> args;
};
// /datasnap/rest/<Class>/<Method>[/<arg>...][?query]: the path's parts percent-decoded. Parts that
// do not decode to valid UTF-8 are refused (they would come back in error texts and answers).
RestTarget ParseRestTarget(std::string_view target);

}  // namespace qor::rpc
