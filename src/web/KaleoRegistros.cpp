// The HR portal's file and record rules: the tables of prefixes, keys, series and identifiers, and
// the text conversions of the exchanged files.
#include "web/KaleoRegistros.h"

#include <array>
#include <charconv>
#include <cstdio>

#include "host/Rotinas.h"
#include "platform/db/Charset.h"
#include "platform/os/Utf8.h"

namespace qor::web::kaleo {
namespace {

// Longer prefixes that share a start with a shorter one (CADASTROCAT_, CADASTROCATATESTADOMEDICO_)
// cannot be confused: the client folder code follows every prefix.
struct Prefixo {
  std::string_view texto;
  int tipo;
};
constexpr std::array<Prefixo, 30> kPrefixos{{
    {"CADASTROLANCAMENTO_", 108},
    {"CADASTROFERIASAGENDAMENTO_", 55},
    {"CADASTRORESCISAOAGENDAMENTO_", 58},
    {"CADASTROAFASTAMENTO_", 54},
    {"CADASTROAUMENTOSALARIAL_", 51},
    {"CADASTRODEPENDENTE_", 5},
    {"CADASTROCONTRIBUINTE_", 4},
    {"CADASTROFUNCIONARIO_", 3},
    {"CADASTROPLANOSAUDEVALOR_", 116},
    {"CADASTROFALTA_", 110},
    {"CADASTROMEDICO_", 6},
    {"CADASTROESTAGIOINSTITUICAOENSINO_", 7},
    {"CADASTROESTAGIOAGENTEINTEGRACAO_", 8},
    {"CADASTROESTAGIO_", 9},
    {"CADASTROCENTROCUSTO_", 109},
    {"CADASTROATESTADOSAUDE_", 104},
    {"CADASTROALVARAJUDICIAL_", 105},
    {"CADASTROISENCAOEMPRESA_", 101},
    {"CADASTROISENCAOEMPRESARENOVACAO_", 102},
    {"CADASTROPROCESSOJUDICIAL_", 103},
    {"CADASTROCAT_", 111},
    {"CADASTROCATATESTADOMEDICO_", 112},
    {"CADASTROCATTESTEMUNHA_", 113},
    {"CADASTROCATTOAGENTECAUSADOR_", 114},
    {"CADASTROCATTOCORPOPARTEATINGIDA_", 115},
    {"CADBANCO_", 2},
    {"CADASTROSALARIO13_", 56},
    {"CADASTROALTERACAOFUNCAO_", 52},
    {"CADASTROALTERACAOHORARIO_", 53},
    {"CADASTRODADOTOMADOR_", 106},
}};

// A new file of these series replaces every earlier import whose name starts the same way.
struct Serie {
  int tipo;
  // tamanho is what TamanhoSerie returns for the type; a type outside this table gets 0.
  std::size_t tamanho;
};
constexpr std::array<Serie, 5> kSeries{{{106, 42}, {108, 41}, {109, 42}, {110, 36}, {116, 46}}};

// Where the pieces of a key and of the portal's identifiers come from.
constexpr int kEmpresa = 0;  // in a key: the padded local company; in a status query: E on the portal
struct Identificador {
  std::string_view nome;
  int origem;  // import: field number; status: key segment (kEmpresa for the company)
};
// Sets which key segments exist. TAB keys put their pieces right after the tag and carry no
// company. TEAB keys have the company and then pieces A and B. TEABCD keys have the company and
// then pieces A to D.
enum class Familia { TEAB, TAB, TEABCD };
// Each entry of camposChave becomes one dot-separated segment after the tag. For COL with company
// "000012" and the line "x;y;77;5", the key is "COL.000012.77.5".
struct Entidade {
  int tipo;
  std::string_view tag;
  Familia familia;
  std::vector<int> camposChave;  // field numbers, kEmpresa for the local company
  std::vector<Identificador> importacao;
  std::vector<Identificador> status;
};
const std::vector<Entidade>& Entidades() {
  static const std::vector<Entidade> entidades{
      {3, "COL", Familia::TEAB, {kEmpresa, 3, 4}, {{"empresaId", 2}, {"colaboradorId", 3}},
       {{"empresaId", kEmpresa}, {"colaboradorId", 3}}},
      {4, "CONTR", Familia::TEAB, {kEmpresa, 3, 4}, {{"empresaId", 2}, {"contribuinteId", 3}},
       {{"empresaId", kEmpresa}, {"contribuinteId", 3}}},
      {5, "DEP", Familia::TEABCD, {kEmpresa, 3, 4, 5, 6},
       {{"empresaId", 2}, {"colaboradorId", 3}, {"dependenteId", 5}},
       {{"empresaId", kEmpresa}, {"colaboradorId", 3}, {"dependenteId", 5}}},
      {6, "MED", Familia::TAB, {2, 3}, {{"medicoId", 2}}, {{"medicoId", 2}}},
      {7, "INSTENS", Familia::TAB, {2, 3}, {{"estagioInstituicaoEnsinoId", 2}}, {{"estagioInstituicaoEnsinoId", 2}}},
      {8, "AGINTEG", Familia::TAB, {2, 3}, {{"estagioAgenteIntegracaoId", 2}}, {{"estagioAgenteIntegracaoId", 2}}},
      {9, "EST", Familia::TEABCD, {kEmpresa, 9, 10, 3, 4}, {{"empresaId", 2}, {"estagioId", 3}},
       {{"empresaId", kEmpresa}, {"colaboradorId", 3}, {"estagioId", 5}}},
  };
  return entidades;
}

// A linear search that returns nullptr for a type outside the table; Chave and
// IdentificadoresImportacao turn that into an empty string.
const Entidade* PorTipo(int tipo) {
  for (const auto& e : Entidades())
    if (e.tipo == tipo) return &e;
  return nullptr;
}
const Entidade* PorTag(std::string_view tag) {
  for (const auto& e : Entidades())
    if (e.tag == tag) return &e;
  return nullptr;
}

// Which of A, B, C and D a DEP or EST key carries select its one pattern; with A and B both
// present every row applies.
struct LinhaPadrao {
  std::array<bool, 4> presentes;
};
// When A and B are both present, all nine patterns are produced in this order; otherwise only the
// row equal to the key's presence is used. A key with neither A nor B matches no row and gets no
// pattern.
constexpr std::array<LinhaPadrao, 9> kPadroesTEABCD{{
    {{true, true, true, true}},
    {{true, true, false, true}},
    {{true, true, true, false}},
    {{false, true, true, true}},
    {{false, true, false, true}},
    {{false, true, true, false}},
    {{true, false, true, true}},
    {{true, false, false, true}},
    {{true, false, true, false}},
}};

// The answers that let a record go: the portal has it, waits for it, or never had it.
constexpr std::array<std::string_view, 3> kStatusAceitos{"AGUARDANDO INTEGRAÇÃO", "INTEGRADO", "NÃO EXISTE"};

char Maiuscula(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// ASCII letters and the Latin-1 letters (à..þ, not ÷) upper-cased in UTF-8 text.
std::string MaiusculasUtf8(std::string_view texto) {
  std::string r(texto);
  for (std::size_t i = 0; i < r.size(); ++i) {
    const auto c = static_cast<unsigned char>(r[i]);
    // 0xC3 leads the two-byte forms of U+00C0..U+00FF. Lowering the second byte by 0x20 maps à..þ
    // to À..Þ, so ç (C3 A7) becomes Ç (C3 87). Other bytes at or above 0x80 pass through Maiuscula
    // unchanged.
    if (c == 0xC3 && i + 1 < r.size()) {
      const auto d = static_cast<unsigned char>(r[i + 1]);
      if (d >= 0xA0 && d <= 0xBE && d != 0xB7) r[i + 1] = static_cast<char>(d - 0x20);
      ++i;
    } else {
      r[i] = Maiuscula(r[i]);
    }
  }
  return r;
}

// Each identifier becomes "&name=value" with the value percent-encoded, so medicoId with the value
// "12 A" gives "&medicoId=12%20A". An empty list gives an empty string.
std::string Query(const std::vector<Identificador>& ids, const auto& valor) {
  std::string q;
  for (const auto& id : ids) {
    q += '&';
    q += id.nome;
    q += '=';
    q += Url(valor(id.origem));
  }
  return q;
}

}  // namespace

const char* const kMensagemPendencias =
    "^Alguns registros não foram exportados porque existem pendências no ^Kaleo ^Social para serem importadas.\r\r"
    "^Você deve seguir os seguintes passos: \r- ^Realizar o processo de importação dos dados do ^Kaleo ^Social;\r- "
    "^Resolver os conflitos entre o registro existente no ^Kaleo ^Social e no ^Tirel;\r- ^Realizar o processo de "
    "exportação dos dados para atualizar o ^Kaleo ^Social com as novas informações.";

// The code is zero-padded to at least six characters: 42 gives "000042", 1234567 stays whole, and
// -42 gives "-00042" because the sign counts in the width.
std::string PastaCliente(std::int64_t codigo) {
  char texto[32];
  std::snprintf(texto, sizeof texto, "%06lld", static_cast<long long>(codigo));
  return texto;
}

// Only the name is upper-cased, so pasta must already be in its final form. For example,
// "cadastrofalta_000042_1.txt" with pasta "000042" gives 110, and a name with no matching prefix
// gives 0.
int TipoDoArquivo(std::string_view nome, std::string_view pasta) {
  std::string maiusculo;
  for (char c : nome) maiusculo += Maiuscula(c);
  for (const auto& p : kPrefixos) {
    std::string inicio = std::string(p.texto) + std::string(pasta);
    if (maiusculo.rfind(inicio, 0) == 0) return p.tipo;
  }
  return 0;
}

std::size_t TamanhoSerie(int tipo) {
  for (const auto& s : kSeries)
    if (s.tipo == tipo) return s.tamanho;
  return 0;
}

// Fields are counted from 1 and split at every ';' with no quoting. In "a;b;c", field 2 is "b" and
// field 4 is empty; n 0 reads as field 1.
std::string Campo(std::string_view linha, std::size_t n) {
  std::size_t inicio = 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto sep = linha.find(';', inicio);
    if (sep == std::string_view::npos) return "";
    inicio = sep + 1;
  }
  const auto fim = linha.find(';', inicio);
  return std::string(linha.substr(inicio, fim == std::string_view::npos ? std::string_view::npos : fim - inicio));
}

// Missing fields are added as empty ones before the value goes in, so "a;b" with field 4 set to
// "x" becomes "a;b;;x".
std::string TrocaCampo(std::string_view linha, std::size_t n, std::string_view valor) {
  std::string r(linha);
  std::size_t inicio = 0;
  for (std::size_t i = 1; i < n; ++i) {
    const auto sep = r.find(';', inicio);
    if (sep == std::string::npos) {
      r += ';';
      inicio = r.size();
    } else {
      inicio = sep + 1;
    }
  }
  auto fim = r.find(';', inicio);
  if (fim == std::string::npos) fim = r.size();
  r.replace(inicio, fim - inicio, valor);
  return r;
}

// Spaces and tabs around the number and one leading '+' are ignored. An empty field, other text,
// trailing characters or a value beyond the int64 range give nullopt, so " +12 " is 12 and "12a"
// gives nothing.
std::optional<std::int64_t> Numero(std::string_view campo) {
  while (!campo.empty() && (campo.front() == ' ' || campo.front() == '\t')) campo.remove_prefix(1);
  while (!campo.empty() && (campo.back() == ' ' || campo.back() == '\t')) campo.remove_suffix(1);
  if (!campo.empty() && campo.front() == '+') campo.remove_prefix(1);
  std::int64_t v = 0;
  const auto [fim, erro] = std::from_chars(campo.data(), campo.data() + campo.size(), v);
  if (campo.empty() || erro != std::errc() || fim != campo.data() + campo.size()) return std::nullopt;
  return v;
}

// Left-pads with zeros to six characters; a longer value is left whole.
std::string Zeros6(std::string_view valor) {
  return valor.size() >= 6 ? std::string(valor) : std::string(6 - valor.size(), '0') + std::string(valor);
}

// False only for 6, 7 and 8, the TAB types in the entity table; any other number, listed or not,
// counts as having a company.
bool TemEmpresa(int tipo) { return tipo < 6 || tipo > 8; }

std::string Chave(int tipo, std::string_view linha, std::string_view empresa) {
  const Entidade* e = PorTipo(tipo);
  if (e == nullptr) return "";
  std::string chave(e->tag);
  for (int campo : e->camposChave) {
    chave += '.';
    chave += campo == kEmpresa ? std::string(empresa) : Campo(linha, static_cast<std::size_t>(campo));
  }
  return chave;
}

// Two types split by line content. Type 56 becomes 57 when field 6 is 1. For type 116, a positive
// field 5 gives 117 and a negative one gives 116; otherwise (0, empty or text) field 6 decides, so
// "a;b;c;d;0;3" gives 117.
int TipoDaLinha(int tipo, std::string_view linha) {
  if (tipo == 56) return Numero(Campo(linha, 6)) == 1 ? 57 : 56;
  if (tipo == 116) {
    const auto f5 = Numero(Campo(linha, 5));
    if (f5 && *f5 > 0) return 117;
    if (f5 && *f5 < 0) return 116;  // a negative count is neither 0 nor text
    const auto f6 = Numero(Campo(linha, 6));
    return f6 && *f6 > 0 ? 117 : 116;
  }
  return tipo;
}

std::string IdentificadoresImportacao(int tipo, std::string_view linha) {
  const Entidade* e = PorTipo(tipo);
  if (e == nullptr) return "";
  return Query(e->importacao, [&](int campo) { return Campo(linha, static_cast<std::size_t>(campo)); });
}

// There is always at least one segment, since an empty key gives {""}. Empty pieces keep their
// place, so "A..B" gives "A", "" and "B".
std::vector<std::string> Segmentos(std::string_view chave) {
  std::vector<std::string> s;
  std::size_t inicio = 0;
  for (;;) {
    const auto p = chave.find('.', inicio);
    s.emplace_back(chave.substr(inicio, p == std::string_view::npos ? std::string_view::npos : p - inicio));
    if (p == std::string_view::npos) return s;
    inicio = p + 1;
  }
}

bool ChaveTemEmpresa(std::string_view chave) {
  const auto s = Segmentos(chave);
  const Entidade* e = PorTag(s[0]);
  return e != nullptr && e->familia != Familia::TAB;
}

// The tag and any company are copied, and each absent piece becomes "%". For TAB and TEAB keys
// with A and B both present, three patterns result: "MED.12.3" gives "MED.12.3", "MED.%.3" and
// "MED.12.%". With one piece present there is one pattern, with neither there are none, and an
// unknown tag gives none.
std::vector<std::string> PadroesPendentes(std::string_view chave) {
  auto s = Segmentos(chave);
  const Entidade* e = PorTag(s[0]);
  if (e == nullptr) return {};
  const std::size_t primeiro = e->familia == Familia::TAB ? 1 : 2;  // where A sits
  const std::size_t quantos = e->familia == Familia::TEABCD ? 4 : 2;
  // A short key is padded with empty segments, which count as absent, and anything past the last
  // piece is dropped.
  s.resize(primeiro + quantos);
  const auto presente = [&](std::size_t i) { return !s[primeiro + i].empty(); };
  const auto monta = [&](const std::array<bool, 4>& usa) {
    std::string p;
    for (std::size_t i = 0; i < primeiro + quantos; ++i) {
      if (i) p += '.';
      p += i < primeiro || usa[i - primeiro] ? s[i] : "%";
    }
    return p;
  };
  std::vector<std::string> padroes;
  if (e->familia != Familia::TEABCD) {
    if (presente(0) && presente(1)) padroes = {monta({true, true}), monta({false, true}), monta({true, false})};
    else if (presente(1)) padroes = {monta({false, true})};
    else if (presente(0)) padroes = {monta({true, false})};
    return padroes;
  }
  const std::array<bool, 4> tem{presente(0), presente(1), presente(2), presente(3)};
  for (const auto& l : kPadroesTEABCD)
    if ((tem[0] && tem[1]) || l.presentes == tem) padroes.push_back(monta(l.presentes));
  return padroes;
}

std::string IdentificadoresStatus(std::string_view chave, std::string_view empresaPortal) {
  auto s = Segmentos(chave);
  const Entidade* e = PorTag(s[0]);
  if (e == nullptr) return "";
  // Status origins go up to segment 5, so a short key reads its missing segments as empty rather
  // than out of range.
  s.resize(6);
  return Query(e->status, [&](int segmento) {
    return segmento == kEmpresa ? std::string(empresaPortal) : s[static_cast<std::size_t>(segmento)];
  });
}

// A Latin-1 or Windows-1252 charset is converted from Windows-1252. Without a UTF-8 charset, a
// body that ValidUtf8 would alter is treated as Windows-1252 too. Upper-casing afterwards lets
// "aguardando integração" match.
bool StatusAceito(std::string_view resposta, std::string_view contentType) {
  std::string tipo = MaiusculasUtf8(contentType);
  const bool latin1 = tipo.find("ISO-8859-1") != std::string::npos || tipo.find("WINDOWS-1252") != std::string::npos ||
                      tipo.find("LATIN1") != std::string::npos;
  const bool utf8 = tipo.find("UTF-8") != std::string::npos;
  std::string texto;
  if (latin1 || (!utf8 && os::ValidUtf8(resposta, false) != resposta)) texto = db::Win1252ToUtf8(resposta);
  else texto = os::ValidUtf8(resposta, false);
  texto = MaiusculasUtf8(texto);
  for (auto aceito : kStatusAceitos)
    if (texto.find(aceito) != std::string::npos) return true;
  return false;
}

// Every byte outside A–Z, a–z, 0–9 and -_.~ becomes %XX in upper-case hex, one byte at a time, so
// a space gives "%20" and ç (C3 A7) gives "%C3%A7".
std::string Url(std::string_view valor) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string r;
  for (char c : valor) {
    const auto u = static_cast<unsigned char>(c);
    if ((u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      r += c;
    } else {
      r += '%';
      r += kHex[u >> 4];
      r += kHex[u & 15];
    }
  }
  return r;
}

std::vector<std::string> Linhas(std::string_view texto) {
  // Drops a UTF-8 byte-order mark so that it does not stick to the first line.
  if (texto.rfind("\xEF\xBB\xBF", 0) == 0) texto.remove_prefix(3);
  return host::DivideLinhas(texto);
}

std::string ConteudoExportacao(std::string_view bdarq) {
  // Text that does not survive the way back to single bytes, or whose bytes are not UTF-8, was
  // stored as real text and goes as it is.
  const std::string bytes = db::Utf8ToWin1252(bdarq);
  // The round trip tells the cases apart. UTF-8 bytes once stored as Windows-1252 characters, such
  // as "Ã§", come back as C3 A7. Those bytes are valid UTF-8 for ç, so they are what is sent.
  const bool bytesUtf8 = db::Win1252ToUtf8(bytes) == bdarq && os::ValidUtf8(bytes, false) == bytes;
  const std::string texto = bytesUtf8 ? bytes : os::ValidUtf8(bdarq, false);
  std::string r;
  // Every line ends in CR LF, the last one included.
  for (const auto& linha : Linhas(texto)) {
    r += linha;
    r += "\r\n";
  }
  return r;
}

}  // namespace qor::web::kaleo
