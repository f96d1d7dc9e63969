/*
 * Checks the RPC frame decoders against literal inputs: login frames, call frames, a size-bounded
 * JSON parser, the error-object builder, percent decoding and REST targets. Each decoder returns a
 * result that carries an error text, which is empty on success. The tests compare those texts
 * either exactly or by prefix, using rfind(prefix, 0), which returns 0 only when the text starts
 * with that prefix.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "platform/rpc/Frames.h"

namespace qor::rpc {
namespace {

namespace json = boost::json;

TEST(Frames, LoginsAreDecodedAndFormsThatAreNoLoginRefused) {
  const LoginFrame ok = DecodeLogin(
      R"({"login":{"user":"maria","password":"s","properties":{"client_currentuser":"m","client_computer":7}}})");
  EXPECT_EQ(ok.error, "");
  EXPECT_EQ(ok.user, "maria");
  EXPECT_EQ(ok.password, "s");
  EXPECT_EQ(ok.properties.at("client_currentuser"), "m");
  // The number 7 comes back as the text "7", so properties are held as text even when a JSON
  // number was sent.
  EXPECT_EQ(ok.properties.at("client_computer"), "7");
  // A frame that cannot be parsed and a well-formed call get the same message. Anything that is
  // not an object with a login member is refused alike. User and password must both be JSON
  // strings; an array or a number is refused.
  const std::pair<const char*, const char*> refused[] = {
      {"", "Empty frame"},
      {"{{{", "The first frame must be a login"},
      {R"({"id":1,"class":"X","method":"Y"})", "The first frame must be a login"},
      {R"({"login":{"user":["GerenciadorQOR"],"password":"x"}})", "The login's user and password must be texts"},
      {R"({"login":{"user":"maria","password":42}})", "The login's user and password must be texts"},
  };
  for (const auto& [frame, error] : refused) EXPECT_EQ(DecodeLogin(frame).error, error) << frame;
}

TEST(Frames, CallsAreDecodedWithTheirIdEvenWhenMalformed) {
  CallFrame c = DecodeCall(R"({"id":3,"class":"TQOR","method":"M","params":[1,"a"]})");
  EXPECT_EQ(c.error, "");
  EXPECT_EQ(c.idText, "3");
  EXPECT_EQ(c.className, "TQOR");
  ASSERT_TRUE(c.params);
  EXPECT_EQ(*c.params, (json::array{1, "a"}));
  // A call without params decodes to an empty array rather than an absent one, so params can be
  // dereferenced after a successful decode.
  EXPECT_EQ(DecodeCall(R"({"id":4,"class":"TQOR","method":"M"})").params->size(), 0u);
  // The frame has an id but no class or method. The id is still kept, so the error answer can
  // carry it back to the caller.
  const CallFrame noParams = DecodeCall(R"({"id":5,"klass":"X"})");
  EXPECT_EQ(noParams.idText, "5");
  // The error answer begins with id 5 and then an error that starts with "Not a call".
  EXPECT_EQ(CallErrorAnswer(noParams.idText, noParams.error).rfind(R"({"id":5,"error":"Not a call)", 0), 0u);
  EXPECT_EQ(DecodeCall(R"({"id":6,"class":"C","method":"A","method":"B","params":[]})").method, "B");  // the last wins
  EXPECT_EQ(DecodeCall("").error, "Empty frame");
  EXPECT_EQ(DecodeCall("not json").error.rfind("Malformed frame: ", 0), 0u);
  // A 0xFF byte inside a JSON string is not valid UTF-8 and fails like any other malformed text.
  EXPECT_EQ(DecodeCall("\"\xff\"").error.rfind("Malformed frame: ", 0), 0u);  // invalid UTF-8 in a string
}

// Tiny values cost a parsed tree many times their text; such a frame is refused instead of
// holding gigabytes, while texts (real parameters) pass at any size.
TEST(Frames, ParsingIsBoundedByAMultipleOfTheFrame) {
  // The array text is about 4 MB, two bytes per element, and over two million tiny values.
  // Decoding it must end with a "Frame too complex" error.
  std::string zeros = "[";
  for (int i = 0; i < 2'000'000; ++i) zeros += "0,";
  zeros += "0]";
  EXPECT_EQ(DecodeCall(R"({"id":1,"class":"C","method":"M","params":)" + zeros + "}").error.rfind("Frame too complex", 0),
            0u);
  // A single 8 MB string is one value, so it must decode whole, with its full length kept.
  const std::string big(8'000'000, 'x');
  const CallFrame text = DecodeCall(R"({"id":1,"class":"C","method":"M","params":[")" + big + R"("]})");
  EXPECT_EQ(text.error, "");
  EXPECT_EQ(text.params->at(0).as_string().size(), big.size());
  // The second argument is the budget. With 100 even a three-element array is refused; with 4096
  // it passes.
  EXPECT_EQ(ParseJsonBounded("[1,2,3]", 100).error.rfind("Frame too complex", 0), 0u);
  EXPECT_EQ(ParseJsonBounded("[1,2,3]", 4096).error, "");
}

TEST(Frames, ErrorObjectsAreAlwaysValidUtf8Json) {
  // Each invalid byte sequence becomes a replacement character, while the parenthesis that follows
  // them is kept. This is why json::parse, which rejects invalid UTF-8, accepts the answer.
  const std::string answer = ErrorObject("Server class \"\xff\xc3\x28\" not found");
  const json::value v = json::parse(answer);  // a strict parser accepts it
  EXPECT_EQ(v.at("error"), "Server class \"\xEF\xBF\xBD\xEF\xBF\xBD(\" not found");
}

TEST(Frames, PercentEscapes) {
  // An escape needs exactly two hex digits, in either case. A short escape, a non-hex escape or a
  // lone percent makes the whole result nullopt instead of passing the text through.
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"a%20b", "a b"}, {"%41%42", "AB"}, {"%c3%a7", "\xc3\xa7"}, {"100%", std::nullopt},
      {"%4", std::nullopt}, {"%zz", std::nullopt}, {"%", std::nullopt}, {"", ""}, {"plain", "plain"}};
  for (const auto& [in, out] : cases) EXPECT_EQ(PercentDecode(in), out) << in;
}

TEST(Frames, RestTargets) {
  // After the /datasnap/rest prefix come the class, the method and then each argument,
  // percent-decoded. The query string is not part of any argument.
  RestTarget t = ParseRestTarget("/datasnap/rest/TQOR/GetConta/1/a%20b?x=1");
  EXPECT_EQ(t.error, "");
  EXPECT_EQ(t.className, "TQOR");
  EXPECT_EQ(t.method, "GetConta");
  EXPECT_EQ(t.args, (std::vector<std::string>{"1", "a b"}));
  struct Case {
    const char* target;
    bool notFound;
    const char* error;
  };
  // notFound is set for paths outside the prefix and for a missing or empty class or method. A bad
  // escape, or a decoded URL that is not UTF-8, is an error without notFound.
  const Case refused[] = {
      {"/other", true, "Not found: /other"},
      {"/datasnap/rest/TQOR", true, "A call is /datasnap/rest/<Class>/<Method>[/<arg>...]"},
      {"/datasnap/rest//M", true, "A call is /datasnap/rest/<Class>/<Method>[/<arg>...]"},
      {"/datasnap/rest/T%4/M", false, "Malformed URL escape"},
      {"/datasnap/rest/%FF/M", false, "The URL is not valid UTF-8"},
  };
  for (const auto& c : refused) {
    const RestTarget r = ParseRestTarget(c.target);
    EXPECT_EQ(r.error, c.error) << c.target;
    EXPECT_EQ(r.notFound, c.notFound) << c.target;
  }
}

}  // namespace
}  // namespace qor::rpc
