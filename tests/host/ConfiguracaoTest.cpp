#include <fstream>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "host/Configuracao.h"

namespace qor::host {
namespace {

using namespace std::chrono;

class Ini : public ::testing::Test {
 protected:
  void Write(const std::string& name, const std::string& text) {
    std::ofstream(dir_.Path() / name) << text;
  }
  TLeIni At(const std::string& name) { return TLeIni(dir_.Path() / name); }
  test::TempDir dir_;
};

TEST_F(Ini, MissingFileSectionKeyOrBadValueGiveTheDefault) {
  Write("a.ini",
        "[Server]\nip_dns = srv \nPort=abc\nBig=99999999999\nFlag=1\nOff=0\nHex=$1F\n"
        "Dia=11/12/2016\nHora=12:34:56\nQuando=11/12/2016 12:34:56\nValor=3,25\nVazio=\n"
        "[OTHER]\nPORT=300\n");
  const TLeIni ini = At("a.ini");
  struct Case {
    TipoIni tipo;
    const char* secao;
    const char* chave;
    ValorIni padrao;
    ValorIni esperado;
  } cases[] = {
      {TipoIni::Texto, "SERVER", "IP_DNS", std::string("x"), std::string("srv")},  // case, trim
      {TipoIni::Texto, "SERVER", "MISSING", std::string("x"), std::string("x")},
      {TipoIni::Texto, "NOSECTION", "IP_DNS", std::string("x"), std::string("x")},
      {TipoIni::Texto, "SERVER", "VAZIO", std::string("x"), std::string("")},
      {TipoIni::Inteiro, "SERVER", "PORT", 211, 211},  // not a number
      {TipoIni::Inteiro, "SERVER", "BIG", 211, 211},   // out of range
      {TipoIni::Inteiro, "SERVER", "HEX", 0, 31},
      {TipoIni::Inteiro, "other", "port", 211, 300},
      {TipoIni::Inteiro, "SERVER", "VAZIO", 5, 5},
      {TipoIni::Booleano, "SERVER", "FLAG", false, true},
      {TipoIni::Booleano, "SERVER", "OFF", true, false},
      {TipoIni::Booleano, "SERVER", "IP_DNS", true, true},
      {TipoIni::Flutuante, "SERVER", "VALOR", 0.0, 3.25},
      {TipoIni::Data, "SERVER", "DIA", year_month_day{2000y, January, 1d}, year_month_day{2016y, December, 11d}},
      {TipoIni::Hora, "SERVER", "HORA", milliseconds(0), milliseconds((12 * 3600 + 34 * 60 + 56) * 1000)},
      {TipoIni::DataHora, "SERVER", "QUANDO", DataHoraIni{},
       DataHoraIni{local_days{2016y / December / 11d} + hours(12) + minutes(34) + seconds(56)}},
      {TipoIni::Data, "SERVER", "HORA", year_month_day{2000y, January, 1d}, year_month_day{2000y, January, 1d}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ini.Le(c.tipo, c.secao, c.chave, c.padrao), c.esperado) << c.secao << "/" << c.chave;
  EXPECT_EQ(At("missing.ini").LeInteiro("SERVER", "PORT", 211), 211);
  EXPECT_THROW(ini.Le(TipoIni::Inteiro, "SERVER", "PORT", std::string("211")), std::invalid_argument);
}

TEST_F(Ini, ReadAfreshOnEveryUse) {
  Write("b.ini", "[SERVER]\nPORT=212\n");
  const TLeIni ini = At("b.ini");
  EXPECT_EQ(ini.LeInteiro("SERVER", "PORT", 211), 212);
  Write("b.ini", "[SERVER]\nPORT=213\n");
  EXPECT_EQ(ini.LeInteiro("SERVER", "PORT", 211), 213);
}

TEST_F(Ini, FilesLiveInTheProgramFolder) {
  DefinePastaPrograma(dir_.Path());
  EXPECT_EQ(PastaPrograma(), dir_.Path().string() + "/");
  EXPECT_EQ(ArquivoIniServidor(), dir_.Path() / "ServidorQOR.ini");
  EXPECT_EQ(ArquivoIniPrograma(), dir_.Path() / "servidorqor.ini");
  Write("servidorqor.ini", "[SERVER]\nPORT=4211\n");
  EXPECT_EQ(LeIniPrograma().LeInteiro("SERVER", "PORT", 211), 4211);
}

}  // namespace
}  // namespace qor::host
