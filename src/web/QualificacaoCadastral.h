// The texts of the eSocial cadastral qualification: the lines uploaded to the government's batch
// portal, and the result files it offers back (one record per person, flags telling what differs
// from the government's registries).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qor::web {

// The status a person's qualification ends in.
inline constexpr int kQualificado = 3;
inline constexpr int kDivergente = 2;
inline constexpr int kAguardandoRetorno = 4;

inline constexpr const char* kMensagemAguardando = "Aguardando integração da qualificação agendada.";
inline constexpr const char* kMensagemCorretos = "Os dados estão corretos.";

// The company a certificate identifies: the subject's text after its first ":", as a masked CNPJ.
std::string CNPJDoCertificado(std::string_view subject);
// The name of a downloaded file: the Content-Disposition value after its first "=", quotes kept.
std::string NomeDoArquivo(std::string_view contentDisposition);

// One uploaded line: CPF digits; NIS digits; name; birth date "ddmmyyyy" (empty when unknown).
std::string LinhaQualificacao(std::string_view cpf, std::string_view nis, std::string_view nome,
                              std::string_view nascimentoDDMMAAAA);

struct ResultadoQualificacao {
  int status = 0;
  std::string mensagem;
  std::string orientacao;
};

// The outcome a result record gives each person it names: a result record has 21 fields, a
// rejected-file record 10; any other count is not a record (nullopt). Throws std::invalid_argument
// naming the field for a record whose flags cannot be read.
std::optional<ResultadoQualificacao> ResultadoDoRegistro(const std::vector<std::string>& campos);

}  // namespace qor::web
