// The texts of the cadastral qualification: each flag of a result record and of a rejected-file
// record with its message, the clean record, the name the CPF registry holds, the orientations,
// and the texts sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/QualificacaoCadastral.h"

namespace qor::test {
namespace {

using web::ResultadoDoRegistro;

// A result record of the person with every flag 0, then `flag` set to `valor`.
std::vector<std::string> Resultado(std::size_t flag = 0, const std::string& valor = "1") {
  // Four identity fields, then fields 5 to 21 set to "0", giving 21 in all; flags are numbered
  // from 1, so flag 6 lands in c[5].
  std::vector<std::string> c = {"123.456.789-01", "12345678901", "MARIA DA SILVA", "25121990"};
  for (int i = 5; i <= 21; ++i) c.push_back("0");
  if (flag != 0) c[flag - 1] = valor;
  return c;
}

// Fields 5 to 19 each give a message and fields 20 and 21 orientations, with field 21's value 1 to
// 3 choosing among three; every case has status 2.
TEST(QualificacaoCadastral, EachFlagOfAResultRecordGivesItsMessage) {
  const struct {
    std::size_t campo;
    std::string valor;
    const char* mensagem;
    const char* orientacao;
  } casos[] = {
      {5, "1", "NIS inválido", ""},
      {6, "1", "CPF inválido", ""},
      {7, "1", "Nome inválido", ""},
      {8, "1", "Data de nascimento inválida", ""},
      {9, "1", "NIS inconsistente", ""},
      {10, "1", "Data de nascimento informada diverge da existente no CNIS", ""},
      {11, "1", "NIS com óbito no CNIS", ""},
      {12, "1", "CPF informado diverge do existente no CNIS", ""},
      {13, "1", "CPF não preenchido no CNIS", ""},
      {14, "1", "CPF informado não consta no Cadastro CPF", ""},
      {15, "1", "CPF informado nulo no Cadastro CPF", ""},
      {16, "1", "CPF informado cancelado no Cadastro CPF", ""},
      {17, "1", "CPF informado suspenso no Cadastro CPF", ""},
      {18, "1", "Data de nascimento informada diverge da existente no Cadastro CPF", ""},
      {19, "1 - MARIA DA SILVA SOUZA ", "Nome informado diverge do existente no Cadastro CPF. Nome: MARIA DA SILVA SOUZA",
       ""},
      {20, "1", "", "Atualizar o CPF em uma agência do Banco do Brasil, da CAIXA ou dos CORREIOS"},
      {21, "1", "", "Ligar para 135 e agendar o atendimento em uma Agência da Previdência Social"},
      {21, "2", "", "Atualizar o Cadastro NIS em uma agência da CAIXA"},
      {21, "3", "", "Atualizar o Cadastro NIS em uma agência do Banco do Brasil"},
      // A flag other than 0 or 1 makes the record divergent without a message of its own.
      {7, "2", "", ""},
      {21, "4", "", ""},
  };
  for (const auto& caso : casos) {
    SCOPED_TRACE(std::to_string(caso.campo) + "=" + caso.valor);
    // Field 19 carries the name after the dash, trimmed: "1 - MARIA DA SILVA SOUZA " yields "MARIA
    // DA SILVA SOUZA".
    const auto r = ResultadoDoRegistro(Resultado(caso.campo, caso.valor));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->status, 2);
    EXPECT_EQ(r->mensagem, caso.mensagem);
    EXPECT_EQ(r->orientacao, caso.orientacao);
  }
}

TEST(QualificacaoCadastral, ACleanRecordQualifiesAndMessagesAndOrientationsAreJoinedByCR) {
  const auto limpo = ResultadoDoRegistro(Resultado());
  ASSERT_TRUE(limpo.has_value());
  EXPECT_EQ(limpo->status, 3);
  EXPECT_EQ(limpo->mensagem, "Os dados estão corretos.");
  EXPECT_EQ(limpo->orientacao, "");

  auto c = Resultado(6, "1");
  // c[20] is field 21; its value 2 gives the CAIXA NIS orientation.
  c[20] = "2";
  const auto r = ResultadoDoRegistro(c);
  EXPECT_EQ(r->status, 2);
  EXPECT_EQ(r->mensagem, "CPF inválido");
  EXPECT_EQ(r->orientacao, "Atualizar o Cadastro NIS em uma agência da CAIXA");

  c = Resultado(5, "1");
  // c[7], c[18], c[19] and c[20] are fields 8, 19, 20 and 21; messages and orientations are joined
  // by CR in field order.
  c[7] = "1";
  c[18] = "1-FULANO";
  c[19] = "1";
  c[20] = "3";
  const auto varios = ResultadoDoRegistro(c);
  EXPECT_EQ(varios->mensagem,
            "NIS inválido\rData de nascimento inválida\rNome informado diverge do existente no Cadastro CPF. Nome: "
            "FULANO");
  EXPECT_EQ(varios->orientacao,
            "Atualizar o CPF em uma agência do Banco do Brasil, da CAIXA ou dos CORREIOS\rAtualizar o Cadastro NIS em "
            "uma agência do Banco do Brasil");
}

TEST(QualificacaoCadastral, ARejectedFileRecordListsItsFlagsAfterItsHeading) {
  // Ten fields make a rejected-file record: four identity fields and six flags, whose messages
  // follow the heading.
  std::vector<std::string> c = {"12345678901", "12345678901", "MARIA", "25121990", "0", "0", "0", "0", "0", "0"};
  EXPECT_EQ(ResultadoDoRegistro(c)->mensagem, "Arquivo rejeitado.");
  const char* mensagens[] = {"CPF inválido",     "NIS inválido",       "Nome inválido", "Data de nascimento inválida",
                             "Separador inválido", "Formatação de arquivo inválida"};
  for (std::size_t i = 0; i < 6; ++i) {
    auto um = c;
    // um[4 + i] is field 5 + i, so i = 0 is the CPF flag.
    um[4 + i] = "1";
    const auto r = ResultadoDoRegistro(um);
    EXPECT_EQ(r->status, 2);
    EXPECT_EQ(r->mensagem, std::string("Arquivo rejeitado.\r") + mensagens[i]);
    EXPECT_EQ(r->orientacao, "");
  }
}

TEST(QualificacaoCadastral, OtherFieldCountsAreNoRecordAndUnreadableFlagsAreRefused) {
  // Only 21-field and 10-field records are read; 3 or 20 fields give no result rather than an
  // error.
  EXPECT_FALSE(ResultadoDoRegistro({"a", "b", "c"}).has_value());
  EXPECT_FALSE(ResultadoDoRegistro(std::vector<std::string>(20, "0")).has_value());
  EXPECT_THROW(ResultadoDoRegistro(Resultado(9, "x")), std::invalid_argument);
  // Field 19 needs a number before any dash: "" and "-1" are refused, while "1-FULANO" above is
  // read.
  EXPECT_THROW(ResultadoDoRegistro(Resultado(19, "")), std::invalid_argument);
  EXPECT_THROW(ResultadoDoRegistro(Resultado(19, "-1")), std::invalid_argument);
  // Spaces around a flag are accepted.
  EXPECT_NO_THROW(ResultadoDoRegistro(Resultado(12, " 0 ")));
}

TEST(QualificacaoCadastral, MasksLinesAndFileNames) {
  // The digits after the colon are masked as a CNPJ; with no colon the result is "".
  EXPECT_EQ(web::CNPJDoCertificado("EMPRESA TESTE LTDA:12345678000199"), "12.345.678/0001-99");
  EXPECT_EQ(web::CNPJDoCertificado("SEM DOIS PONTOS"), "");
  // Dots and dashes are stripped from CPF and NIS, and the four fields are joined by ';'.
  EXPECT_EQ(web::LinhaQualificacao("123.456.789-01", "123.45678.90-1", "MARIA", "25121990"),
            "12345678901;12345678901;MARIA;25121990");
  // The file name keeps its quotes, and a header without filename= gives "".
  EXPECT_EQ(web::NomeDoArquivo("attachment; filename=\"D.QC.20261213.txt\""), "\"D.QC.20261213.txt\"");
  EXPECT_EQ(web::NomeDoArquivo("attachment"), "");
}

}  // namespace
}  // namespace qor::test
