// The HR portal's preliminary-admission answer read by position: the four values of each object
// in the robot's parameter text, whatever the members are called, a date read as year-month-day,
// trailing text after the array, empty answers, and answers that cannot be read.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "web/uThreadESocialQualificacaoKaleoSocial.h"

namespace qor::test {
namespace {

using web::ParametrosAdmissoes;
using V = std::vector<std::string>;

TEST(AdmissaoPreliminar, ValuesAreTakenByPositionWhateverTheirNames) {
  const std::string resposta =
      R"([{"id":"77","empresa":"9101","nome":"JOÃO DA SILVA","cpf":"12345678901","dataAdmissao":"2026-12-01",)"
      R"("cargo":"Analista","salario":"3500,00","obs":"turno B"},)"
      R"({"a":"1","b":"2","c":"ANA ^ LIMA","d":"4","e":"2027-01-31 08:00:00","f":"6","g":"7","h":"fim, com ] e }"}])";
  EXPECT_EQ(ParametrosAdmissoes(resposta),
            (V{"JOÃO DA SILVA^01/12/2026^3500,00^turno B^", "ANA ^ LIMA^31/01/2027^7^fim, com ] e }^"}));
}

TEST(AdmissaoPreliminar, EmptyAnswersGiveNothingAndTrailingTextIsIgnored) {
  EXPECT_EQ(ParametrosAdmissoes(""), V{});
  EXPECT_EQ(ParametrosAdmissoes("[]"), V{});
  EXPECT_EQ(ParametrosAdmissoes(" [ ] \n"), V{});
  EXPECT_EQ(ParametrosAdmissoes("Nenhuma admissão"), V{});
  // A script's warning after the array does not hide the admissions.
  EXPECT_EQ(ParametrosAdmissoes(R"([{"1":"a","2":"b","3":"c","4":"d","5":"2026-02-28","6":"f","7":"g","8":"h"}])"
                                "\n<b>Notice</b>: x"),
            V{"c^28/02/2026^g^h^"});
}

TEST(AdmissaoPreliminar, AnswersThatCannotBeReadAreRefused) {
  const char* casos[] = {
      R"([{"1":"a","2":"b","3":"c"}])",                                                       // too few members
      R"([{"1":"a","2":"b","3":"c","4":"d","5":"2026-02-30","6":"f","7":"g","8":"h"}])",      // no such day
      R"([{"1":"a","2":"b","3":"c","4":"d","5":"30/12/2026","6":"f","7":"g","8":"h"}])",      // not year first
      R"({"1":"a"})",                                                                          // not a list
      R"([{"1":"a",)",                                                                         // cut short
  };
  for (const char* resposta : casos) {
    SCOPED_TRACE(resposta);
    EXPECT_THROW(ParametrosAdmissoes(resposta), std::invalid_argument);
  }
}

TEST(AdmissaoPreliminar, AWindows1252AnswerIsReadAsSuch) {
  const std::string resposta = "[{\"1\":\"a\",\"2\":\"b\",\"3\":\"JO\xC3O\",\"4\":\"d\",\"5\":\"2026-03-01\","
                               "\"6\":\"f\",\"7\":\"g\",\"8\":\"h\"}]";
  EXPECT_EQ(ParametrosAdmissoes(resposta), V{"JOÃO^01/03/2026^g^h^"});
}

}  // namespace
}  // namespace qor::test
