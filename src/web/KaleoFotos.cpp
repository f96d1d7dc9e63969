// Photo conversion with libpng, giflib and libjpeg-turbo: each picture is decoded to RGB over a
// white canvas and encoded as baseline JPEG.
#include "web/KaleoFotos.h"

#include <gif_lib.h>
#include <png.h>
#include <turbojpeg.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace qor::web::kaleo {
namespace {

// GIF pictures are stored at full quality; PNG pictures at the quality the desktop modules' own
// JPEG encoder uses by default.
constexpr int kQualidadeGif = 100;
constexpr int kQualidadePng = 90;
constexpr unsigned char kBranco = 255;
// Pictures larger than this are kept as they came rather than decoded.
constexpr std::size_t kMaiorLado = 20000;

struct Rgb {
  int largura = 0;
  int altura = 0;
  std::vector<unsigned char> pixels;  // 3 bytes a pixel, rows top to bottom
};

// Pitch 0 tells turbojpeg that the rows are packed, and TJSAMP_444 keeps full colour resolution.
// The buffer turbojpeg allocates is released with tjFree whether or not compression succeeded. The
// result is nullopt when no handle can be made or tjCompress2 fails.
std::optional<std::string> Jpeg(const Rgb& imagem, int qualidade) {
  tjhandle h = tjInitCompress();
  if (h == nullptr) return std::nullopt;
  unsigned char* saida = nullptr;
  unsigned long tamanho = 0;
  const int r = tjCompress2(h, imagem.pixels.data(), imagem.largura, 0, imagem.altura, TJPF_RGB, &saida, &tamanho,
                            TJSAMP_444, qualidade, TJFLAG_ACCURATEDCT);
  std::optional<std::string> jpeg;
  if (r == 0) jpeg = std::string(reinterpret_cast<const char*>(saida), tamanho);
  tjFree(saida);
  tjDestroy(h);
  return jpeg;
}

// Only the name's ASCII capitals are lowered, so the extension must be given in lower case:
// "FOTO.PNG" ends with ".png". A name shorter than the extension never matches.
bool Termina(std::string_view nome, std::string_view extensao) {
  if (nome.size() < extensao.size()) return false;
  const auto fim = nome.substr(nome.size() - extensao.size());
  return std::equal(fim.begin(), fim.end(), extensao.begin(), [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
  });
}

// giflib reads from memory through this cursor.
struct LeituraGif {
  const std::string* dados;
  std::size_t pos = 0;
};

// Copies at most quantos bytes from the cursor and advances it, returning fewer bytes, down to 0,
// once the data run out.
int LeGif(GifFileType* gif, GifByteType* destino, int quantos) {
  auto* l = static_cast<LeituraGif*>(gif->UserData);
  const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(quantos), l->dados->size() - l->pos);
  std::memcpy(destino, l->dados->data() + l->pos, n);
  l->pos += n;
  return static_cast<int>(n);
}

}  // namespace

std::optional<std::string> PngParaJpeg(const std::string& png) {
  png_image imagem{};
  imagem.version = PNG_IMAGE_VERSION;
  // Only the header is read here, so an empty or oversized picture is refused before any pixel
  // buffer is allocated.
  if (!png_image_begin_read_from_memory(&imagem, png.data(), png.size())) return std::nullopt;
  if (imagem.width == 0 || imagem.height == 0 || imagem.width > kMaiorLado || imagem.height > kMaiorLado) {
    png_image_free(&imagem);
    return std::nullopt;
  }
  // Pixels in the packed RGB layout that Jpeg passes to turbojpeg: each row is largura * 3 bytes
  // with no padding.
  imagem.format = PNG_FORMAT_RGB;  // alpha composed over the background below
  Rgb rgb{static_cast<int>(imagem.width), static_cast<int>(imagem.height), {}};
  // PNG_IMAGE_SIZE depends on format, so it must come after the line above for the buffer to be
  // sized for three channels.
  rgb.pixels.resize(PNG_IMAGE_SIZE(imagem));
  png_color branco{kBranco, kBranco, kBranco};
  // Row stride 0 means the rows are packed, and no colour map is needed for RGB output.
  if (!png_image_finish_read(&imagem, &branco, rgb.pixels.data(), 0, nullptr)) {
    png_image_free(&imagem);
    return std::nullopt;
  }
  return Jpeg(rgb, kQualidadePng);
}

std::optional<std::string> GifParaJpeg(const std::string& gif) {
  LeituraGif leitura{&gif};
  int erro = 0;
  GifFileType* arquivo = DGifOpen(&leitura, LeGif, &erro);
  if (arquivo == nullptr) return std::nullopt;
  std::unique_ptr<GifFileType, void (*)(GifFileType*)> guarda(arquivo, [](GifFileType* g) {
    int e = 0;
    DGifCloseFile(g, &e);
  });
  if (DGifSlurp(arquivo) != GIF_OK || arquivo->ImageCount < 1) return std::nullopt;
  const auto largura = static_cast<std::size_t>(arquivo->SWidth);
  const auto altura = static_cast<std::size_t>(arquivo->SHeight);
  if (largura == 0 || altura == 0 || largura > kMaiorLado || altura > kMaiorLado) return std::nullopt;
  const SavedImage& quadro = arquivo->SavedImages[0];
  // A frame's own colour table takes precedence over the global one; a picture with neither is
  // refused.
  const ColorMapObject* cores = quadro.ImageDesc.ColorMap ? quadro.ImageDesc.ColorMap : arquivo->SColorMap;
  if (cores == nullptr) return std::nullopt;
  GraphicsControlBlock controle{};
  // Set before the lookup so that, when frame 0 has no graphics control block, no palette index
  // counts as transparent.
  controle.TransparentColor = NO_TRANSPARENT_COLOR;
  DGifSavedExtensionToGCB(arquivo, 0, &controle);

  // The first frame on a white canvas: what lies outside it, and its transparent pixels, stay white.
  Rgb rgb{static_cast<int>(largura), static_cast<int>(altura), std::vector<unsigned char>(largura * altura * 3, kBranco)};
  const GifImageDesc& d = quadro.ImageDesc;
  for (int y = 0; y < d.Height; ++y) {
    for (int x = 0; x < d.Width; ++x) {
      const int cx = d.Left + x;
      const int cy = d.Top + y;
      // Pixels outside the screen are dropped: on a 100-wide screen, a frame at Left 90 with Width
      // 20 keeps only its x 0..9.
      if (cx < 0 || cy < 0 || static_cast<std::size_t>(cx) >= largura || static_cast<std::size_t>(cy) >= altura)
        continue;
      const int indice = quadro.RasterBits[static_cast<std::size_t>(y) * static_cast<std::size_t>(d.Width) +
                                           static_cast<std::size_t>(x)];
      if (indice == controle.TransparentColor || indice >= cores->ColorCount) continue;
      const GifColorType& c = cores->Colors[indice];
      // Each pixel is three bytes in row order: cx 2, cy 1 on a 10-wide canvas starts at byte (1 *
      // 10 + 2) * 3 = 36.
      unsigned char* p = &rgb.pixels[(static_cast<std::size_t>(cy) * largura + static_cast<std::size_t>(cx)) * 3];
      p[0] = c.Red;
      p[1] = c.Green;
      p[2] = c.Blue;
    }
  }
  return Jpeg(rgb, kQualidadeGif);
}

std::string FotoParaGravar(std::string_view nome, const std::string& dados) {
  std::optional<std::string> jpeg;
  if (Termina(nome, ".png")) jpeg = PngParaJpeg(dados);
  else if (Termina(nome, ".gif")) jpeg = GifParaJpeg(dados);
  // A failed conversion, or a name of any other type, stores the bytes as they were received.
  return jpeg ? *jpeg : dados;
}

}  // namespace qor::web::kaleo
