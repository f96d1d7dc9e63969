// Text as the body of a JSON string: the quote, the backslash and the control characters
// escaped, every other byte as it stands (UTF-8 passes through). What a JSON serializer writes
// between the quotes, for callers that build large JSON answers without a JSON value.
#pragma once

#include <string>
#include <string_view>

namespace qor::os {

void AppendJsonEscaped(std::string_view text, std::string& out);

}  // namespace qor::os
