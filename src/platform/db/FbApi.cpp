#include "platform/db/FbApi.h"

#include <string>
#include <vector>

#include "platform/db/Charset.h"

namespace qor::db::detail {
namespace {

// A status string may come back in the attachment's character set or in UTF-8, depending on where
// it was produced; WIN1252 text with accents is practically never valid UTF-8, so the test tells.
bool IsValidUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t extra = 0;
    if (b >= 0x80) {
      if (b >= 0xC2 && b <= 0xDF) extra = 1;
      else if (b >= 0xE0 && b <= 0xEF) extra = 2;
      else if (b >= 0xF0 && b <= 0xF4) extra = 3;
      else return false;
      if (i + extra >= s.size()) return false;
      for (std::size_t k = 1; k <= extra; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    }
    i += extra + 1;
  }
  return true;
}

}  // namespace

Firebird::IMaster* Master() {
  static Firebird::IMaster* master = Firebird::fb_get_master_interface();
  return master;
}

Firebird::IUtil* Util() {
  static Firebird::IUtil* util = Master()->getUtilInterface();
  return util;
}

Status::Status() : status_(Master()->getStatus()), wrapper_(status_) {}

Status::~Status() { status_->dispose(); }

void Status::Check() {
  if (Failed()) throw TakeError();
}

DbError Status::TakeError() {
  DbError e = ErrorFromVector(wrapper_.getErrors());
  wrapper_.init();
  return e;
}

Status& ThreadStatus() {
  // No reset here: every API call through CheckStatusWrapper clears a dirty status first.
  thread_local Status status;
  return status;
}

DbError ErrorFromVector(const intptr_t* vector) {
  std::vector<std::string> lines;
  std::vector<std::intptr_t> codes;
  for (const intptr_t* p = vector; *p != isc_arg_end;) {
    const intptr_t kind = *p;
    if (kind == isc_arg_gds) codes.push_back(p[1]);
    if (kind == isc_arg_warning) break;  // what follows are warnings, not this error
    p += kind == isc_arg_cstring ? 3 : 2;
  }
  char buffer[1024];
  const ISC_STATUS* cursor = vector;
  while (fb_interpret(buffer, sizeof buffer, &cursor) > 0) {
    std::string line(buffer);
    lines.push_back(IsValidUtf8(line) ? line : Win1252ToUtf8(line));
  }
  char state[6] = {};
  fb_sqlstate(state, vector);
  return DbError(std::move(lines), std::move(codes), static_cast<int>(isc_sqlcode(vector)), state);
}

}  // namespace qor::db::detail
