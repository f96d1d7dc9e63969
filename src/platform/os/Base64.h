// Base64 with the standard alphabet, padded, without line breaks.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qor::os {

std::string Base64Encode(std::string_view bytes);

// nullopt unless `text` is padded Base64 of the standard alphabet (length a multiple of 4,
// '=' only as the last one or two characters, no blanks or line breaks).
std::optional<std::string> Base64Decode(std::string_view text);

}  // namespace qor::os
