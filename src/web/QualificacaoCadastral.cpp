/*
 * Builds the lines uploaded to the portal and reads its result records. ResultadoDoRegistro picks
 * the parser by field count: DoResultado for the 21 fields of a result, DaRejeicao for the 10 of a
 * rejected file. Each flag is read by Flag, which trims the field and parses all of it or throws.
 * A flag equal to 1 adds a fixed message through Acrescenta, so several findings end up in one
 * text joined by '\r'.
 */
#include "web/QualificacaoCadastral.h"

#include <array>
#include <charconv>
#include <stdexcept>

#include "host/Rotinas.h"

namespace qor::web {
namespace {

// Flags of a result record (fields 5 to 18), in field order.
constexpr std::array<const char*, 14> kMensagensResultado = {
    "NIS inválido",
    "CPF inválido",
    "Nome inválido",
    "Data de nascimento inválida",
    "NIS inconsistente",
    "Data de nascimento informada diverge da existente no CNIS",
    "NIS com óbito no CNIS",
    "CPF informado diverge do existente no CNIS",
    "CPF não preenchido no CNIS",
    "CPF informado não consta no Cadastro CPF",
    "CPF informado nulo no Cadastro CPF",
    "CPF informado cancelado no Cadastro CPF",
    "CPF informado suspenso no Cadastro CPF",
    "Data de nascimento informada diverge da existente no Cadastro CPF",
};

// Flags of a rejected-file record (fields 5 to 10).
constexpr std::array<const char*, 6> kMensagensRejeicao = {
    "CPF inválido", "NIS inválido", "Nome inválido", "Data de nascimento inválida", "Separador inválido",
    "Formatação de arquivo inválida",
};

constexpr const char* kNomeDiverge = "Nome informado diverge do existente no Cadastro CPF. Nome: ";
constexpr const char* kOrientacaoCPF = "Atualizar o CPF em uma agência do Banco do Brasil, da CAIXA ou dos CORREIOS";
constexpr std::array<const char*, 3> kOrientacoesNIS = {
    "Ligar para 135 e agendar o atendimento em uma Agência da Previdência Social",
    "Atualizar o Cadastro NIS em uma agência da CAIXA",
    "Atualizar o Cadastro NIS em uma agência do Banco do Brasil",
};

// Only space and tab count as blanks; any other whitespace, such as '\r', stays in the field and
// makes Flag throw.
bool Branco(char c) { return c == ' ' || c == '\t'; }

std::string_view Apara(std::string_view t) {
  while (!t.empty() && Branco(t.front())) t.remove_prefix(1);
  while (!t.empty() && Branco(t.back())) t.remove_suffix(1);
  return t;
}

// Field `numero` (counted from 1) read as an integer.
int Flag(const std::vector<std::string>& campos, std::size_t numero) {
  // The field is indexed without a check: callers only pass numbers within the field count that
  // ResultadoDoRegistro has already tested.
  const std::string_view texto = Apara(campos[numero - 1]);
  int valor = 0;
  // from_chars takes an optional '-' but no '+', and all of the trimmed text must be used. So " 1
  // " gives 1, while "1a", an empty field or a value too large for int throws
  // std::invalid_argument.
  const auto [fim, erro] = std::from_chars(texto.data(), texto.data() + texto.size(), valor);
  if (texto.empty() || erro != std::errc() || fim != texto.data() + texto.size())
    throw std::invalid_argument("campo " + std::to_string(numero) + " não é um número: \"" + campos[numero - 1] +
                                "\"");
  return valor;
}

// Puts '\r' before every part but the first: starting from "", adding "A" and then "B" gives
// "A\rB".
void Acrescenta(std::string& texto, std::string_view parte) {
  if (!texto.empty()) texto += '\r';
  texto += parte;
}

// Any nonzero flag in fields 5 to 18, 19, 20 or 21 makes the person divergent. Only the value 1 in
// fields 5 to 18 adds a message, so a 2 there changes the status without adding text.
ResultadoQualificacao DoResultado(const std::vector<std::string>& campos) {
  ResultadoQualificacao r;
  bool limpo = true;
  for (std::size_t i = 0; i < kMensagensResultado.size(); ++i) {
    const int flag = Flag(campos, 5 + i);
    if (flag != 0) limpo = false;
    if (flag == 1) Acrescenta(r.mensagem, kMensagensResultado[i]);
  }
  // Field 19: its first character is the flag, the registry's name follows the first "-".
  const std::string& nome = campos[18];
  // Field 19 must start with a digit. For "1-JOSE", the divergent-name message ends in "JOSE";
  // with no "-", the name part is empty.
  if (nome.empty() || nome[0] < '0' || nome[0] > '9')
    throw std::invalid_argument("campo 19 não começa por um número: \"" + nome + "\"");
  if (nome[0] != '0') limpo = false;
  if (nome[0] == '1') {
    const std::size_t traco = nome.find('-');
    const std::string_view resto = traco == std::string::npos ? std::string_view() : std::string_view(nome).substr(traco + 1);
    Acrescenta(r.mensagem, std::string(kNomeDiverge) + std::string(Apara(resto)));
  }
  const int cpf = Flag(campos, 20);
  const int nis = Flag(campos, 21);
  if (cpf != 0 || nis != 0) limpo = false;
  if (cpf == 1) Acrescenta(r.orientacao, kOrientacaoCPF);
  // NIS flags 1 to 3 pick the orientation by position, so 2 gives the CAIXA text. Any other
  // nonzero value only marks the person as divergent.
  if (nis >= 1 && nis <= 3) Acrescenta(r.orientacao, kOrientacoesNIS[nis - 1]);
  // A record with every flag at 0 returns status 3 with kMensagemCorretos and no orientation.
  if (limpo) return {kQualificado, kMensagemCorretos, ""};
  r.status = kDivergente;
  return r;
}

ResultadoQualificacao DaRejeicao(const std::vector<std::string>& campos) {
  // Every rejected-file record is divergent and starts with "Arquivo rejeitado."; each flag equal
  // to 1 in fields 5 to 10 adds its text after a '\r'.
  ResultadoQualificacao r{kDivergente, "Arquivo rejeitado.", ""};
  for (std::size_t i = 0; i < kMensagensRejeicao.size(); ++i)
    if (Flag(campos, 5 + i) == 1) Acrescenta(r.mensagem, kMensagensRejeicao[i]);
  return r;
}

}  // namespace

std::string CNPJDoCertificado(std::string_view subject) {
  const std::size_t doisPontos = subject.find(':');
  // A subject without ':' passes an empty view to host::MascaraCNPJ.
  return host::MascaraCNPJ(doisPontos == std::string_view::npos ? std::string_view() : subject.substr(doisPontos + 1));
}

std::string NomeDoArquivo(std::string_view contentDisposition) {
  const std::size_t igual = contentDisposition.find('=');
  return igual == std::string_view::npos ? std::string() : std::string(contentDisposition.substr(igual + 1));
}

std::string LinhaQualificacao(std::string_view cpf, std::string_view nis, std::string_view nome,
                              std::string_view nascimentoDDMMAAAA) {
  // The fields are joined by ';' with the name and date unchanged; an empty date leaves the line
  // ending in ';'.
  return host::SomenteNumeros(cpf) + ";" + host::SomenteNumeros(nis) + ";" + std::string(nome) + ";" + std::string(nascimentoDDMMAAAA);
}

std::optional<ResultadoQualificacao> ResultadoDoRegistro(const std::vector<std::string>& campos) {
  // Only these exact counts are records: a line with 20 or 22 fields gives nullopt.
  if (campos.size() == 21) return DoResultado(campos);
  if (campos.size() == 10) return DaRejeicao(campos);
  return std::nullopt;
}

}  // namespace qor::web
