/*
 * Tests the import of the web task file. ExtraiCampo takes the nth "|"-separated field and skips
 * separators quoted inside earlier fields. LinhasTarefasWeb turns the file's bytes into UTF-8
 * lines after picking an encoding from its leading mark. The TarefasWeb pass stores "10" lines as
 * tasks and "20" lines as notes of the last task. The fixture writes "tarefas.web", raises the Web
 * request and runs the pass through PassoFixture's Executa, then checks the log, the file's
 * removal, the request flag and the rows of each company and key.
 */
#include "PassoFixture.h"

#include <fstream>
#include <optional>

#include "platform/db/Charset.h"
#include "tasks/TarefasWeb.h"

namespace qor::test {
namespace {

using tasks::ExtraiCampo;

// Fields are numbered from 1, so field 1 is the text before the first separator; in
// "10|\"aberto|x" the unclosed quote still stops at the "|", giving "aberto".
TEST(ExtraiCampo, LeCadaCampoComAsAspasDoCampoPulado) {
  const std::string tarefa = "10|web|123|12.345.678/0001-95|2026-12-01|7|2026-11-30|13:45:00";
  const struct {
    std::string linha;
    int n;
    std::string campo;
  } casos[] = {
      {tarefa, 1, "10"},
      {tarefa, 2, "web"},
      {tarefa, 3, "123"},
      {tarefa, 4, "12.345.678/0001-95"},
      {tarefa, 5, "2026-12-01"},
      {tarefa, 6, "7"},
      {tarefa, 7, "2026-11-30"},
      {tarefa, 8, "13:45:00"},
      // A "|" inside the quotes of a skipped field does not shift the fields after it.
      {"10|\"portal|web\"|123|4", 3, "123"},
      {"10|\"a|b|c\"|123|4", 4, "4"},
      {"\"1|0\"|x", 2, "x"},
      // The quotes of the field read are removed.
      {"20|\"Assunto\"|\"Descrição\"", 2, "Assunto"},
      {"20|\"Assunto\"|\"Descrição\"", 3, "Descrição"},
      {"20|\"\"|x", 2, ""},
      {"20|\"aberto|x", 2, "aberto"},
      // The field read still ends at its first "|", quoted or not.
      {"20|\"x|y\"|z", 2, "x"},
      {"20|\"x|y\"|z", 3, "z"},
  };
  for (const auto& c : casos) {
    // The trace labels a failure with its line and field number, so the failing case among many
    // can be found.
    SCOPED_TRACE(c.linha + " campo " + std::to_string(c.n));
    EXPECT_EQ(ExtraiCampo(c.linha, c.n, '|'), c.campo);
  }
}

// Each case must throw runtime_error with the field number in the message: an empty field, a field
// past the end, a trailing separator that leaves field 3 empty, an empty line, an empty first
// field, or a quoted "|" that keeps "10|\"a|b\"" at two fields.
TEST(ExtraiCampo, CampoVazioOuAlemDoFimEErro) {
  const struct {
    std::string linha;
    int n;
  } casos[] = {
      {"10||123", 2}, {"10|2", 3}, {"10|2|", 3}, {"", 1}, {"|x", 1}, {"10|\"a|b\"", 3}, {"10|2|3", 9},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.linha + " campo " + std::to_string(c.n));
    try {
      ExtraiCampo(c.linha, c.n, '|');
      // Reached only when the call returns instead of throwing.
      ADD_FAILURE() << "nenhum erro";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "O campo " + std::to_string(c.n) + " está vazio ou não existe.");
    }
  }
}

// A leading EF BB BF means UTF-8, FF FE UTF-16LE and FE FF UTF-16BE; with no mark the bytes are
// read as Windows-1252, where E7 is ç and E3 is ã. CR LF, a lone LF and a lone CR each end one
// line. A final terminator adds no empty line, but an empty line between two terminators is kept.
TEST(TarefasWebLinhas, MarcaEscolheACodificacaoEQualquerFimDeLinha) {
  const struct {
    std::string nome;
    // The UTF-16 cases are built with an explicit length because their NUL bytes would otherwise
    // cut the literal short; in the surrogate case the units D83D and DE00 combine into U+1F600,
    // which is F0 9F 98 80 in UTF-8.
    std::string bytes;
    std::vector<std::string> linhas;
  } casos[] = {
      {"Windows-1252, CR LF", "a\xE7\xE3o|1\r\nb\r\n", {"ação|1", "b"}},
      {"UTF-8 com marca, LF", "\xEF\xBB\xBF" "ação\nb", {"ação", "b"}},
      {"UTF-16LE com marca, CR", std::string("\xFF\xFE" "a\0\xE7\0\r\0b\0", 10), {"aç", "b"}},
      {"UTF-16BE com marca, CR LF", std::string("\xFE\xFF\0a\0\xE7\0\r\0\n\0b", 12), {"aç", "b"}},
      {"UTF-16LE, par substituto", std::string("\xFF\xFE\x3D\xD8\x00\xDE", 6), {"\xF0\x9F\x98\x80"}},
      {"linhas vazias no meio", "a\n\nb\r\rc\r\n", {"a", "", "b", "", "c"}},
      {"arquivo vazio", "", {}},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    EXPECT_EQ(tasks::LinhasTarefasWeb(c.bytes), c.linhas);
  }
}

// "tarefas.web" in the program folder, and a pass that runs the import.
class TarefasWebPasso : public PassoFixture {
 protected:
  // This is the file the pass reads and, after an import, deletes.
  std::filesystem::path Arquivo() const { return home_.Path() / "tarefas.web"; }

  void Grava(const std::string& bytes) {
    // Binary mode writes CR, LF and mark bytes exactly as given, with no newline translation.
    std::ofstream(Arquivo(), std::ios::binary) << bytes;
  }

  // Lines in UTF-8 joined by CR LF, in Windows-1252: what the web component usually writes.
  void GravaLinhas(const std::vector<std::string>& linhas) {
    // Every line, the last one included, gets CR LF; the whole text is then converted to
    // Windows-1252 with no mark, the case LinhasTarefasWeb reads by default.
    std::string texto;
    for (const std::string& l : linhas) texto += l + "\r\n";
    Grava(db::Utf8ToWin1252(texto));
  }

  void Importa() {
    // The pass imports only while pedidos_.Web is set, and a completed import clears it.
    pedidos_.Web = true;
    Executa(&tasks::TarefasWeb);
  }

  // Eight fields: type, a skipped field, key (3), CNPJ (4), date (5), system code (6),
  // registration date (7) and time (8); Tarefa("501", c) gives
  // "10|web|501|c|2026-12-01|7|2026-11-30|13:45:00".
  static std::string Tarefa(const std::string& chave, const std::string& cnpj, const std::string& sistema = "7") {
    return "10|web|" + chave + "|" + cnpj + "|2026-12-01|" + sistema + "|2026-11-30|13:45:00";
  }

  // Valor returns text, so counts are compared with "0", "1" and "2".
  std::string Conta(const std::string& tabela, std::int64_t empresa) {
    return Valor("select count(*) from " + tabela + " where BDCODEMP = ?", {empresa});
  }

  // A note is found by company, task key and subject.
  std::string Descricao(std::int64_t empresa, std::int64_t chave, const std::string& assunto) {
    return Valor("select BDDESCRICAO from VCT_EMPRESA_TAREFASWEBOBS "
                 "where BDCODEMP = ? and BDCHAVE = ? and BDASSUNTO = ?",
                 {empresa, chave, assunto});
  }

  // Rows a test wrote under company 0, which belongs to no test.
  void RemoveDaEmpresaZero(std::int64_t chave) {
    // Company 0 belongs to no test, so tests that write there clear their own keys before and
    // after.
    const std::vector<db::Value> p{chave};
    db_->Execute("delete from VCT_EMPRESA_TAREFASWEBOBS where BDCODEMP = 0 and BDCHAVE = ?", p);
    db_->Execute("delete from VCT_EMPRESA_TAREFASWEB where BDCODEMP = 0 and BDCHAVE = ?", p);
  }

  static std::string Erro(const std::string& mensagem) {
    // Erro("") yields just the header, which the tests match as a prefix.
    return tasks::MensagemErro("Erro nas tarefas da web:", mensagem);
  }
};

// UTF-8 to UTF-16 code units, for the Portuguese texts of these tests (no characters outside the
// basic plane).
std::string Utf16(const std::string& utf8, bool bigEndian) {
  // The mark comes first: FE FF for big-endian, FF FE for little-endian.
  std::string out = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
  for (std::size_t i = 0; i < utf8.size();) {
    const auto b = static_cast<unsigned char>(utf8[i]);
    // The lead byte tells how many continuation bytes follow: two from E0 up, one from C0 up, none
    // below.
    const int seguintes = b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
    // "ç" is C3 A7: one continuation, c starts at 0x03 and becomes (0x03 << 6) | 0x27 = 0xE7.
    char32_t c = seguintes == 2 ? (b & 0x0F) : seguintes == 1 ? (b & 0x1F) : b;
    for (int k = 1; k <= seguintes; ++k) c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += 1 + seguintes;
    // ç gives the high byte 00 and the low byte E7, written E7 00 in little-endian and 00 E7 in
    // big-endian.
    const char alto = static_cast<char>(c >> 8), baixo = static_cast<char>(c & 0xFF);
    out += bigEndian ? alto : baixo;
    out += bigEndian ? baixo : alto;
  }
  return out;
}

TEST_F(TarefasWebPasso, UmaTarefaEDuasNotasEmCadaCodificacao) {
  const struct {
    std::string nome;
    std::string (*codifica)(const std::string&);
    std::string fimDeLinha;
  } casos[] = {
      {"Windows-1252, CR LF", [](const std::string& t) { return db::Utf8ToWin1252(t); }, "\r\n"},
      {"UTF-8 com marca, LF", [](const std::string& t) { return "\xEF\xBB\xBF" + t; }, "\n"},
      {"UTF-16LE com marca, CR LF", [](const std::string& t) { return Utf16(t, false); }, "\r\n"},
      {"UTF-16BE com marca, CR", [](const std::string& t) { return Utf16(t, true); }, "\r"},
  };
  int n = 0;
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    // n gives each case its own CNPJ (…-90 to …-93) and key (7001 to 7004), so each case's rows
    // are counted apart.
    const std::string cnpj = "12.345.678/0001-9" + std::to_string(n);
    const std::int64_t empresa = Empresa(cnpj);
    const std::int64_t chave = 7001 + n++;
    // The skipped second field holds a quoted "|" and must not shift the fields after it.
    const std::string texto = "10|\"portal|web\"|" + std::to_string(chave) + "|" + cnpj +
                              "|2026-12-01|7|2026-11-30|13:45:00" + c.fimDeLinha +
                              "20|Declaração de ISS|Conferir guia da competência" + c.fimDeLinha +
                              "20|\"Observação\"|\"Enviar ao cliente\"" + c.fimDeLinha +
                              "99|linha de outro tipo" + c.fimDeLinha;
    Grava(c.codifica(texto));
    // Cleared so that each case's log holds only its own messages.
    log_.clear();
    Importa();

    EXPECT_EQ(log_, std::vector<std::string>{"O servidor baixou as tarefas da web."});
    EXPECT_FALSE(std::filesystem::exists(Arquivo()));
    EXPECT_FALSE(pedidos_.Web);
    const std::vector<db::Value> p{empresa, chave};
    EXPECT_EQ(Conta("VCT_EMPRESA_TAREFASWEB", empresa), "1");
    // The stored time reads back with four fractional digits.
    EXPECT_EQ(Valor("select BDDATA || ' ' || BDCODSIS || ' ' || BDDATACAD || ' ' || BDHORACAD "
                    "from VCT_EMPRESA_TAREFASWEB where BDCODEMP = ? and BDCHAVE = ?",
                    p),
              "2026-12-01 7 2026-11-30 13:45:00.0000");
    // Two notes: the quoted subject and description are stored without their quotes, and the "99"
    // line is skipped without an error.
    EXPECT_EQ(Conta("VCT_EMPRESA_TAREFASWEBOBS", empresa), "2");
    EXPECT_EQ(Descricao(empresa, chave, "Declaração de ISS"), "Conferir guia da competência");
    EXPECT_EQ(Descricao(empresa, chave, "Observação"), "Enviar ao cliente");
  }
}

// A "20" line belongs to the latest "10" line. A second note with the same subject under the same
// task replaces the first, so company a keeps "segunda" and "terceira" only. Keys "+502" and
// "-503" are read with their sign, and system code "-1" is accepted.
TEST_F(TarefasWebPasso, NotaSegueOUltimo10EOMesmoAssuntoSubstitui) {
  const std::int64_t a = Empresa("22.345.678/0001-95");
  const std::int64_t b = Empresa("22.345.678/0002-76");
  GravaLinhas({Tarefa("501", "22.345.678/0001-95"),
               "20|Assunto|primeira",
               "20|Assunto|segunda",
               Tarefa("+502", "22.345.678/0001-95"),
               "20|Outro|terceira",
               Tarefa("-503", "22.345.678/0002-76", "-1"),
               "20|Assunto|quarta"});
  Importa();

  EXPECT_EQ(log_, std::vector<std::string>{"O servidor baixou as tarefas da web."});
  EXPECT_EQ(Conta("VCT_EMPRESA_TAREFASWEB", a), "2");
  EXPECT_EQ(Conta("VCT_EMPRESA_TAREFASWEBOBS", a), "2");
  EXPECT_EQ(Descricao(a, 501, "Assunto"), "segunda");
  EXPECT_EQ(Descricao(a, 502, "Outro"), "terceira");
  EXPECT_EQ(Descricao(b, -503, "Assunto"), "quarta");
  EXPECT_EQ(Valor("select BDCODSIS from VCT_EMPRESA_TAREFASWEB where BDCODEMP = ? and BDCHAVE = -503", {b}), "-1");
}

TEST_F(TarefasWebPasso, CnpjSemEmpresaETextosComAspasSaoDados) {
  const std::int64_t empresa = Empresa("32.345.678/0001-95");
  // The process id spreads these keys apart for processes that share company 0.
  const std::int64_t semEmpresa = 800000000 + ::getpid();
  const std::int64_t injecao = semEmpresa + 1;
  const std::int64_t longo = semEmpresa + 2;
  for (std::int64_t chave : {semEmpresa, injecao, longo}) RemoveDaEmpresaZero(chave);
  const std::string sql = "x'); delete from TEMPRESAS; --";
  // A CNPJ that matches no company stores the task under company 0 instead of failing.
  GravaLinhas({Tarefa(std::to_string(semEmpresa), "99.999.999/9999-99"),
               "20|Nota|sem empresa",
               // Pasted into the lookup, this CNPJ would find every company.
               Tarefa(std::to_string(injecao), "x' or '1'='1"),
               // Longer than the column: no company, not an error.
               Tarefa(std::to_string(longo), "32.345.678/0001-95/0001-95"),
               // Trailing blanks do not count, as in any comparison of texts.
               Tarefa("9002", "32.345.678/0001-95          "),
               Tarefa("9001", "32.345.678/0001-95"),
               "20|D'Ávila|" + sql,
               "20|" + sql + "|O'Brien"});
  Importa();

  EXPECT_EQ(log_, std::vector<std::string>{"O servidor baixou as tarefas da web."});
  const std::vector<db::Value> zero{semEmpresa, injecao, longo};
  EXPECT_EQ(Valor("select count(*) from VCT_EMPRESA_TAREFASWEB where BDCODEMP = 0 and BDCHAVE in (?, ?, ?)", zero), "3");
  EXPECT_EQ(Conta("VCT_EMPRESA_TAREFASWEB", empresa), "2");
  EXPECT_EQ(Descricao(0, semEmpresa, "Nota"), "sem empresa");
  EXPECT_EQ(Descricao(empresa, 9001, "D'Ávila"), sql);
  EXPECT_EQ(Descricao(empresa, 9001, sql), "O'Brien");
  // The company row still exists, so the SQL text in the notes was stored as plain data.
  EXPECT_EQ(Valor("select count(*) from TEMPRESAS where BDCODEMP = ?", {empresa}), "1");
  for (std::int64_t chave : {semEmpresa, injecao, longo}) RemoveDaEmpresaZero(chave);
}

// Each case puts a bad line second, between a valid task and a note. Lines are counted from 1, a
// leading blank, a decimal or a doubled sign is refused, and a 20-digit key exceeds the 64-bit
// range.
TEST_F(TarefasWebPasso, LinhaInvalidaNaoGravaNadaEApagaOArquivo) {
  const struct {
    std::string linha;
    std::string mensagem;
  } casos[] = {
      {Tarefa("12a", "42.345.678/0001-95"), "Linha 2: A chave da tarefa (campo 3) não é um número inteiro: \"12a\"."},
      {Tarefa("1; delete from TEMPRESAS", "42.345.678/0001-95"),
       "Linha 2: A chave da tarefa (campo 3) não é um número inteiro: \"1; delete from TEMPRESAS\"."},
      {Tarefa(" 12", "42.345.678/0001-95"), "Linha 2: A chave da tarefa (campo 3) não é um número inteiro: \" 12\"."},
      {Tarefa("1.5", "42.345.678/0001-95"), "Linha 2: A chave da tarefa (campo 3) não é um número inteiro: \"1.5\"."},
      {Tarefa("+-1", "42.345.678/0001-95"), "Linha 2: A chave da tarefa (campo 3) não é um número inteiro: \"+-1\"."},
      {Tarefa("99999999999999999999", "42.345.678/0001-95"),
       "Linha 2: A chave da tarefa (campo 3) está fora do intervalo permitido: \"99999999999999999999\"."},
      {Tarefa("12", "42.345.678/0001-95", "7 or 1=1"),
       "Linha 2: O código do sistema (campo 6) não é um número inteiro: \"7 or 1=1\"."},
      {"10|web|12|42.345.678/0001-95|2026-12-01|7|2026-11-30", "Linha 2: O campo 8 está vazio ou não existe."},
      {"20|só assunto", "Linha 2: O campo 3 está vazio ou não existe."},
  };
  const std::int64_t empresa = Empresa("42.345.678/0001-95");
  for (const auto& c : casos) {
    SCOPED_TRACE(c.linha);
    GravaLinhas({Tarefa("11", "42.345.678/0001-95"), c.linha, "20|Assunto|descrição"});
    log_.clear();
    Importa();

    EXPECT_EQ(log_, std::vector<std::string>{Erro(c.mensagem)});
    EXPECT_FALSE(std::filesystem::exists(Arquivo()));
    EXPECT_EQ(Conta("VCT_EMPRESA_TAREFASWEB", empresa), "0");
    EXPECT_EQ(Conta("VCT_EMPRESA_TAREFASWEBOBS", empresa), "0");
  }
  EXPECT_EQ(Valor("select count(*) from TEMPRESAS where BDCODEMP = ?", {empresa}), "1");
}

// A database error comes after the download message and keeps what was already written. A note
// before any task has no key, so nothing is stored and task 21 after it is not reached. The system
// code 99999999999 overflows its column after task 22 was written, leaving a count of 1.
TEST_F(TarefasWebPasso, ErroDoBancoEncerraEMantemOQueJaRodou) {
  const std::int64_t empresa = Empresa("52.345.678/0001-95");
  const struct {
    std::string nome;
    std::vector<std::string> linhas;
    std::string tarefas;  // of the company, after the import
    std::string trechoDoErro;
  } casos[] = {
      // Company 0 and no key: the key column refuses the null.
      {"nota antes de qualquer tarefa", {"20|Assunto|sem tarefa", Tarefa("21", "52.345.678/0001-95")}, "0", "BDCHAVE"},
      // The system code is a number too large for its column; the first task is already written.
      {"sistema grande demais", {Tarefa("22", "52.345.678/0001-95"), Tarefa("23", "52.345.678/0001-95", "99999999999")},
       "1", "overflow"},
  };
  for (const auto& c : casos) {
    SCOPED_TRACE(c.nome);
    GravaLinhas(c.linhas);
    log_.clear();
    Importa();

    ASSERT_EQ(log_.size(), 2u);
    EXPECT_EQ(log_[0], "O servidor baixou as tarefas da web.");
    // rfind with position 0 checks that the message starts with the error header.
    EXPECT_EQ(log_[1].rfind(Erro(""), 0), 0u) << log_[1];
    EXPECT_NE(log_[1].find(c.trechoDoErro), std::string::npos) << log_[1];
    EXPECT_FALSE(std::filesystem::exists(Arquivo()));
    EXPECT_EQ(Conta("VCT_EMPRESA_TAREFASWEB", empresa), c.tarefas);
  }
  // The note that had no task left no row under company 0.
  EXPECT_EQ(Valor("select count(*) from VCT_EMPRESA_TAREFASWEBOBS where BDCODEMP = 0 and BDASSUNTO = 'Assunto' "
                  "and BDDESCRICAO = 'sem tarefa'"),
            "0");
}

// With no file nothing is logged, yet the request flag is still cleared.
TEST_F(TarefasWebPasso, SemArquivoNadaEscrito) {
  Importa();
  EXPECT_TRUE(log_.empty());
  EXPECT_FALSE(pedidos_.Web);
}

TEST_F(TarefasWebPasso, SemPedidoOArquivoFica) {
  const std::int64_t empresa = Empresa("62.345.678/0001-95");
  GravaLinhas({Tarefa("31", "62.345.678/0001-95")});
  // Executa is called directly, so pedidos_.Web is never raised and the file stays untouched.
  Executa(&tasks::TarefasWeb);

  EXPECT_TRUE(log_.empty());
  EXPECT_TRUE(std::filesystem::exists(Arquivo()));
  EXPECT_EQ(Conta("VCT_EMPRESA_TAREFASWEB", empresa), "0");
}

}  // namespace
}  // namespace qor::test
