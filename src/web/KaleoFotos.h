// Photos from the HR portal as the payroll module shows them: PNG and GIF pictures turned into
// JPEG (transparent pixels on white), other files kept as they came.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qor::web::kaleo {

// The data to store for a photo named `nome`: JPEG for a ".png" or ".gif" name (letter case
// ignored), the data unchanged otherwise or when the picture cannot be read.
std::string FotoParaGravar(std::string_view nome, const std::string& dados);

// The picture as JPEG; nullopt when the data are not a readable PNG (or GIF).
std::optional<std::string> PngParaJpeg(const std::string& png);
std::optional<std::string> GifParaJpeg(const std::string& gif);

}  // namespace qor::web::kaleo
