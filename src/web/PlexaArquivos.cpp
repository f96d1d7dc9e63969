// The vendor-service worker's texts and files: warning sanitiser, version texts, line-break
// escaping, and the news and courses files the desktop modules read.
#include "web/PlexaArquivos.h"

#include <algorithm>
#include <charconv>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "host/Rotinas.h"
#include "platform/os/Utf8.h"
#include "web/PlexaSoap.h"
#include "web/TrabalhadorWeb.h"

namespace qor::web {
namespace {


// Ends every field of both files; the desktop modules split the lines at it.
constexpr std::string_view kFimCampo = "ì";
constexpr std::string_view kQuebra = "\r\n";
// The product number the service gives this suite's courses.
constexpr int kSistemaQor = 50;
constexpr std::size_t kMaxVersao = 16;
constexpr char32_t kInvalido = 0xFFFD;

// The character at `i` (advanced past it); a malformed byte is one invalid character.
char32_t ProximoCaractere(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  char32_t c = 0;
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  if ((b0 & 0xE0) == 0xC0 && b0 >= 0xC2) {
    n = 1;
    c = b0 & 0x1F;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 2;
    c = b0 & 0x0F;
  } else if ((b0 & 0xF8) == 0xF0 && b0 <= 0xF4) {
    n = 3;
    c = b0 & 0x07;
  } else {
    ++i;
    return kInvalido;
  }
  if (i + n >= s.size()) {  // cut short by the end of the text
    ++i;
    return kInvalido;
  }
  for (std::size_t k = 1; k <= n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return kInvalido;
    }
    c = (c << 6) | (b & 0x3F);
  }
  const bool curta = (n == 2 && c < 0x800) || (n == 3 && (c < 0x10000 || c > 0x10FFFF));
  if (curta || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return kInvalido;
  }
  i += n + 1;
  return c;
}

// Upper case for the letters of the Windows code page, not only ASCII, so that city names with
// accents outside the 39 still match whatever their case.
char32_t Maiuscula(char32_t c) {
  if (c >= U'a' && c <= U'z') return c - 0x20;
  if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return c - 0x20;
  switch (c) {
    case 0xFF: return 0x178;
    case 0x153: return 0x152;
    case 0x161: return 0x160;
    case 0x17E: return 0x17D;
    default: return c;
  }
}

std::string MaiusculasLatinas(std::string_view texto) {
  std::string out;
  out.reserve(texto.size());
  for (std::size_t i = 0; i < texto.size();) os::AppendUtf8(Maiuscula(ProximoCaractere(texto, i)), out);
  return out;
}

// Upper case, without the accents of the table, trimmed.
std::string Normaliza(std::string_view texto) { return host::Apara(host::RemoveAcentos(MaiusculasLatinas(texto))); }

// Splits at ";", except inside an item that opened with a double quote, until that quote closes.
// Quotes stay in the items.
std::vector<std::string> DivideCidades(std::string_view cidades) {
  std::vector<std::string> itens(1);
  bool aspasAbertas = false;
  for (const char ch : cidades) {
    std::string& item = itens.back();
    if (ch == ';' && !aspasAbertas) {
      itens.emplace_back();
      continue;
    }
    if (ch == '"') {
      if (item.empty())
        aspasAbertas = true;
      else if (aspasAbertas)
        aspasAbertas = false;
    }
    item += ch;
  }
  return itens;
}

bool NaLista(const std::vector<std::string>& lista, std::string_view cidade) {
  const std::string procurada = MaiusculasLatinas(cidade);
  return std::any_of(lista.begin(), lista.end(),
                     [&](const std::string& c) { return MaiusculasLatinas(c) == procurada; });
}

// The file's lines, broken at CR LF, CR or LF; a final break opens no further line.
std::vector<std::string> Linhas(std::string_view texto) {
  std::vector<std::string> linhas;
  std::size_t inicio = 0;
  for (std::size_t i = 0; i < texto.size(); ++i) {
    if (texto[i] != '\r' && texto[i] != '\n') continue;
    linhas.emplace_back(texto.substr(inicio, i - inicio));
    if (texto[i] == '\r' && i + 1 < texto.size() && texto[i + 1] == '\n') ++i;
    inicio = i + 1;
  }
  if (inicio < texto.size()) linhas.emplace_back(texto.substr(inicio));
  return linhas;
}

// Rewrites the file with one CR LF after every line. The files only feed the desktop modules'
// news and course screens, and they are written again on the next day's exchange, so a write
// failure (locked by a module, full disk) must not stop the worker: it is dropped on purpose.
void GravaLinhas(const std::string& arquivo, const std::vector<std::string>& linhas) {
  std::string texto;
  for (const std::string& l : linhas) (texto += l) += kQuebra;
  try {
    GravaTextoWin1252(arquivo, texto);
  } catch (const std::exception&) {
    // Ignored: see above; the previous file, if any, is what the modules keep showing.
  }
}

// A news line's key: the line up to and including its first field end.
std::string_view ChaveNoticia(std::string_view linha) {
  const std::size_t fim = linha.find(kFimCampo);
  return fim == std::string_view::npos ? std::string_view{} : linha.substr(0, fim + kFimCampo.size());
}

// The decimal with "," and as few digits as read back to the same value (150.5 → "150,5").
std::string ValorTexto(double valor) {
  char b[400];
  const auto r = std::to_chars(b, b + sizeof b, valor, std::chars_format::fixed);
  std::string texto = r.ec == std::errc{} ? std::string(b, r.ptr) : DecimalBR(valor, 2);
  std::replace(texto.begin(), texto.end(), '.', ',');
  return texto;
}

void Campo(std::string& linha, std::string_view valor) { (linha += valor) += kFimCampo; }
void Campo(std::string& linha, int valor) { Campo(linha, std::to_string(valor)); }

std::string LinhaCurso(const Cursos& c) {
  std::string l;
  for (const int v : {c.cursoId, c.sistemaId, c.representanteId1, c.representanteId2, c.representanteId3, c.vagas,
                      c.vagasPorCliente, c.publico})
    Campo(l, v);
  for (const std::string* v : {&c.descricao, &c.dataIni, &c.dataFim, &c.horaIni, &c.horaFim, &c.local, &c.endereco,
                               &c.cidadeCurso})
    Campo(l, *v);
  Campo(l, EscapaQuebras(c.conteudo));
  Campo(l, c.dataFinalInscricao);
  Campo(l, ValorTexto(c.valor));
  for (const std::string* v : {&c.doacao, &c.dataPublicarIni, &c.dataPublicarFim, &c.cidade1, &c.cidade2, &c.cidade3,
                               &c.cidade4, &c.cidade5, &c.cidade6, &c.loginLog, &c.cidades, &c.tipo, &c.estado})
    Campo(l, *v);
  Campo(l, c.DDD);
  Campo(l, c.MeuRepresentante);
  Campo(l, c.MeuUF);
  return l;
}

}  // namespace

std::string SanitizaAdvertencia(std::string_view texto) {
  std::string semAcento = host::RemoveAcentos(texto);
  for (char& ch : semAcento)
    if (ch == '\'' || ch == '"' || ch == '\\' || ch == '/') ch = ' ';
  std::string out;
  out.reserve(semAcento.size());
  for (std::size_t i = 0; i < semAcento.size();) {
    const char32_t c = ProximoCaractere(semAcento, i);
    if ((c >= 32 && c <= 124) || c == '\r')
      out += static_cast<char>(c);
    else if (c == '\n')
      out += ' ';
    else
      out += '?';
  }
  return out;
}

std::string CortaVersao(std::string_view versao) {
  // Blanks around the version are no part of it: a leading one must not cut it all away.
  std::string cortada = host::Apara(versao);
  if (const std::size_t espaco = cortada.find(' '); espaco != std::string::npos)
    cortada = host::Apara(std::string_view(cortada).substr(0, espaco));
  // At most 16 characters, never splitting one.
  std::size_t i = 0;
  for (std::size_t n = 0; n < kMaxVersao && i < cortada.size(); ++n) ProximoCaractere(cortada, i);
  cortada.resize(i);
  return cortada;
}

bool VersaoMaisNova(std::string_view local, std::string_view remota) {
  if (local.empty()) return false;
  // UTF-16 code units: a character above U+FFFF sorts by its surrogates, before U+E000..U+FFFF.
  const auto utf16 = [](std::string_view s) {
    std::u16string u;
    for (std::size_t i = 0; i < s.size();) {
      const char32_t c = ProximoCaractere(s, i);
      if (c < 0x10000) {
        u += static_cast<char16_t>(c);
      } else {
        u += static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10));
        u += static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF));
      }
    }
    return u;
  };
  return utf16(local) < utf16(remota);
}

std::string EscapaQuebras(std::string_view texto) {
  // The two pairs share no character, so the order of the replacements does not matter.
  if (texto.find_first_of("\r\n") != std::string_view::npos)
    return host::SubstituiTudo(host::SubstituiTudo(texto, "\r", "{|"), "\n", "]_");
  return host::SubstituiTudo(host::SubstituiTudo(texto, "{|", "\r"), "]_", "\n");
}

int DddDaRevenda(std::string_view foneRevenda) {
  // Characters 2 to 4, counted as characters, not bytes.
  std::size_t inicio = 0;
  if (!foneRevenda.empty()) ProximoCaractere(foneRevenda, inicio);
  std::size_t fim = inicio;
  for (int n = 0; n < 3 && fim < foneRevenda.size(); ++n) ProximoCaractere(foneRevenda, fim);
  std::string_view ddd = foneRevenda.substr(inicio, fim - inicio);
  // Leading blanks and a "+" are allowed in a number; anything else after them is not.
  while (!ddd.empty() && ddd.front() == ' ') ddd.remove_prefix(1);
  if (!ddd.empty() && ddd.front() == '+') ddd.remove_prefix(1);
  int valor = 0;
  const auto r = std::from_chars(ddd.data(), ddd.data() + ddd.size(), valor);
  if (ddd.empty() || r.ec != std::errc{} || r.ptr != ddd.data() + ddd.size()) return 0;
  return valor;
}

std::vector<std::string> LinhasNoticias(const std::vector<NewsValues>& news) {
  std::vector<std::string> linhas;
  linhas.reserve(news.size());
  for (const NewsValues& n : news) {
    std::string l;
    Campo(l, n.KeyNotice);
    Campo(l, n.Title);
    Campo(l, n.Call);
    Campo(l, EscapaQuebras(n.Integra));
    Campo(l, "0");
    Campo(l, n.Date);
    linhas.push_back(std::move(l));
  }
  return linhas;
}

void GravaArquivoNoticias(const std::string& arquivo, std::vector<std::string> novas, bool hasNewVersion,
                          const std::string& dataCurta) {
  // A file holding items has the date line, the flags line and at least one item. The same
  // threshold decides whether the old items are kept when no news came and whether they are
  // merged when news came: with a higher one for the merge, a file holding exactly one old item
  // would lose it to the first new item that did not replace it.
  constexpr std::size_t kLinhasComItens = 3;
  bool frescas = false;
  std::error_code ec;
  if (!std::filesystem::exists(arquivo, ec)) {
    frescas = true;
  } else {
    std::vector<std::string> antigas = Linhas(LeTextoWin1252(arquivo));
    const bool temItens = antigas.size() >= kLinhasComItens;
    if (temItens)
      antigas.erase(antigas.begin(), antigas.begin() + 2);
    else
      antigas.clear();
    if (novas.empty()) {
      novas = std::move(antigas);
    } else if (temItens) {
      // A new item replaces the old one with its key; an item never seen before is fresh news.
      for (const std::string& n : novas) {
        const std::string_view chave = ChaveNoticia(n);
        const auto antiga = std::find_if(antigas.begin(), antigas.end(),
                                         [&](const std::string& o) { return ChaveNoticia(o) == chave; });
        if (antiga != antigas.end())
          antigas.erase(antiga);
        else
          frescas = true;
      }
      novas.insert(novas.end(), std::make_move_iterator(antigas.begin()), std::make_move_iterator(antigas.end()));
    }
  }
  std::vector<std::string> linhas;
  linhas.reserve(novas.size() + 2);
  linhas.push_back(dataCurta);
  linhas.push_back(std::string(frescas ? "1," : "0,") + (hasNewVersion ? "1" : "0"));
  linhas.insert(linhas.end(), std::make_move_iterator(novas.begin()), std::make_move_iterator(novas.end()));
  GravaLinhas(arquivo, linhas);
}

bool CursoExcluido(const Cursos& c, const std::string& cidadeCli, int dddRevenda) {
  // Only classroom courses tied to cities are meant for some clients only.
  if (MaiusculasLatinas(c.tipo) != "PRESENCIAL") return false;
  const std::string cidades = Normaliza(c.cidades);
  if (cidades.empty()) return false;
  std::vector<std::string> lista;
  if (std::string cidadeCurso = Normaliza(c.cidadeCurso); !cidadeCurso.empty()) lista.push_back(std::move(cidadeCurso));
  for (std::string& item : DivideCidades(cidades)) lista.push_back(std::move(item));

  bool candidato = (c.sistemaId > 0 && c.sistemaId != kSistemaQor) || !NaLista(lista, Normaliza(cidadeCli));
  // The client's own representative, its reseller's area code or its state still bring it in.
  if (candidato && (c.representanteId1 != 0 || c.representanteId2 != 0 || c.representanteId3 != 0))
    candidato = c.MeuRepresentante != c.representanteId1 && c.MeuRepresentante != c.representanteId2 &&
                c.MeuRepresentante != c.representanteId3;
  if (candidato) candidato = c.DDD != dddRevenda;
  return candidato && MaiusculasLatinas(c.estado) != MaiusculasLatinas(c.MeuUF);
}

void GravaArquivoCursos(const std::string& arquivo, const std::vector<Cursos>& cursos, const std::string& cidadeCli,
                        int dddRevenda) {
  std::vector<std::string> linhas;
  for (const Cursos& c : cursos)
    if (!CursoExcluido(c, cidadeCli, dddRevenda)) linhas.push_back(LinhaCurso(c));
  GravaLinhas(arquivo, linhas);
}

}  // namespace qor::web
