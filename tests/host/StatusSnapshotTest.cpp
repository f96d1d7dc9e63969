/*
 * Tests the server's status monitor inside the test process, without running the executable. It
 * covers the uptime text, the infos.xml snapshot written on each TimerTimer tick, the
 * cdsactive.xml connection table saved on each change, how failed saves are reported once per
 * streak, and workers that start only once. The Snapshot fixture points the program folder at a
 * temporary folder and fills the globals the snapshot reads, then resets them in TearDown. Save
 * failures are produced by putting a non-empty folder where a file should be written.
 */
#include <atomic>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "ServerProcess.h"
#include "TestEnv.h"
#include "host/Configuracao.h"
#include "host/Globais.h"
#include "host/RegistroSessoes.h"
#include "host/Trabalhadores.h"
#include "host/uClassesServidorQOR.h"
#include "host/uMain.h"
#include "platform/packet/DataPacket.h"

namespace qor::host {
namespace {

using namespace std::chrono_literals;

// Uptime is formatted as days:hh:mm:ss with the days unpadded. For example, 26h + 5s is 1 day, 2
// hours, 0 minutes and 5 seconds, giving 1:02:00:05. Days have no cap, so 400 days gives
// 400:00:00:00.
TEST(StatusSnapshot, UptimeIsDaysHoursMinutesSeconds) {
  struct Case {
    std::chrono::seconds up;
    const char* text;
  } cases[] = {
      {0s, "0:00:00:00"},
      {26h + 5s, "1:02:00:05"},
      {2 * 24h + 5h + 7min + 9s, "2:05:07:09"},
      {23h + 59min + 59s, "0:23:59:59"},
      {400 * 24h, "400:00:00:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormataTempoAtivo(c.up), c.text);
}

class Snapshot : public ::testing::Test {
 protected:
  void SetUp() override {
    DefinePastaPrograma(dir_.Path());
    // Sets each global the snapshot reads. ATickShowsEveryCounterAndTheUptime checks these
    // numbers; for example, ContadorProviders 3 and PicoProviders 9 appear as "3 (Pico: 9)".
    RegistroSessoes.assign(5, TEntradaSessao{"0", {}});
    FontesStatus().ContagemAsync = [] { return TContagemAsync{2, 4, 7}; };
    ContadorProviders = 3;
    PicoProviders = 9;
  }
  // Empties the same globals, so the next test starts from no status sources, no sessions and zero
  // counters.
  void TearDown() override {
    FontesStatus() = {};
    RegistroSessoes.clear();
    ContadorProviders = 0;
    PicoProviders = 0;
  }
  test::TempDir dir_;
};

TEST_F(Snapshot, ATickShowsEveryCounterAndTheUptime) {
  // Port 4211 in servidorqor.ini is expected back as bdPORTATCP.
  std::ofstream(dir_.Path() / "servidorqor.ini") << "[SERVER]\nPORT=4211\n";
  TServidorQORServico servico;
  servico.CriaTabelas();
  for (int id = 1; id <= 3; ++id) servico.AdicionaConexaoAtiva(id, "user", "pc", "10.0.0.1");
  // DefineInicio moves the start back by 26 h 5 s, so bdSTARTUP reads 1:02:00:05 on the tick.
  servico.DefineInicio(TServidorQORServico::Relogio::now() - (26h + 5s));
  // TimerTimer runs one tick in this thread and writes infos.xml in the program folder, so the
  // file can be read right after the call.
  servico.TimerTimer();
  const packet::Table t = packet::LoadFromFile(dir_.Path() / "infos.xml");
  ASSERT_EQ(t.RowCount(), 1u);
  const char* names[] = {"bdNRCONEXOES", "bdNRSTANDBY", "bdPORTATCP", "bdPROVIDERS",
                         "bdASYNCNOW", "bdASYNCCANC", "bdSTARTUP"};
  for (std::size_t i = 0; i < std::size(names); ++i) EXPECT_EQ(t.Fields()[i].name, names[i]);
  EXPECT_EQ(t.Get(0, 0), packet::Value{std::string("3 (Pico: 5)")});
  EXPECT_EQ(t.Get(0, 1), packet::Value{std::int64_t{2}});
  EXPECT_EQ(t.Get(0, 2), packet::Value{std::int64_t{4211}});
  EXPECT_EQ(t.Get(0, 3), packet::Value{std::string("3 (Pico: 9)")});
  EXPECT_EQ(t.Get(0, 4), packet::Value{std::string("2 (Pico: 4)")});
  EXPECT_EQ(t.Get(0, 5), packet::Value{std::int64_t{7}});
  EXPECT_EQ(t.Get(0, 6), packet::Value{std::string("1:02:00:05")});
  // A second tick replaces the row rather than adding one.
  servico.TimerTimer();
  EXPECT_EQ(packet::LoadFromFile(dir_.Path() / "infos.xml").RowCount(), 1u);
}

TEST_F(Snapshot, TheConnectionTableIsSavedAfterEveryChangeOnly) {
  TServidorQORServico servico;
  servico.CriaTabelas();
  const auto arquivo = dir_.Path() / "cdsactive.xml";
  // AdicionaConexaoAtiva saves cdsactive.xml at once, with column 1 holding the user exactly as
  // given, non-ASCII text included.
  servico.AdicionaConexaoAtiva(7, "joão", "PC-01", "192.168.0.7");
  servico.AdicionaConexaoAtiva(8, "maria", "PC-02", "192.168.0.8");
  packet::Table t = packet::LoadFromFile(arquivo);
  ASSERT_EQ(t.RowCount(), 2u);
  EXPECT_EQ(t.Fields()[1].name, "User_Windows");
  EXPECT_EQ(t.Get(0, 1), packet::Value{std::string("joão")});
  EXPECT_EQ(t.Get(1, 3), packet::Value{std::string("192.168.0.8")});
  const auto antes = std::filesystem::last_write_time(arquivo);
  // The file's time is set an hour back, so any unwanted save would show as a changed time even
  // within one clock tick.
  std::filesystem::last_write_time(arquivo, antes - 1h);
  EXPECT_FALSE(servico.RemoveConexaoAtiva(99));  // unknown id: no change, no save
  EXPECT_EQ(std::filesystem::last_write_time(arquivo), antes - 1h);
  EXPECT_TRUE(servico.RemoveConexaoAtiva(7));
  t = packet::LoadFromFile(arquivo);
  ASSERT_EQ(t.RowCount(), 1u);
  // After id 7 is removed, the one row left carries id 8 in column 0.
  EXPECT_EQ(t.Get(0, 0), packet::Value{std::int64_t{8}});
}

// A folder with something inside stands where a file should be written: every save of it fails,
// as on a full disk, until Libera removes it.
void Bloqueia(const std::filesystem::path& arquivo) { std::filesystem::create_directories(arquivo / "blocked"); }
// remove_all also deletes the blocking folder's contents, leaving nothing at the path, so the next
// save can create the file.
void Libera(const std::filesystem::path& arquivo) { std::filesystem::remove_all(arquivo); }

// Entries of "logerr.xml" that start with `inicio` (none when there is no log).
std::size_t Entradas(const std::filesystem::path& pasta, const std::string& inicio) {
  // A missing log, or one blocked by a folder (which is not a regular file), counts as zero
  // entries instead of failing the load.
  if (!std::filesystem::is_regular_file(pasta / "logerr.xml")) return 0;
  const packet::Table log = packet::LoadFromFile(pasta / "logerr.xml");
  std::size_t n = 0;
  for (std::size_t r = 0; r < log.RowCount(); ++r)
    if (std::get<std::string>(log.Get(r, 1)).rfind(inicio, 0) == 0) ++n;
  return n;
}

TEST_F(Snapshot, AFailingSaveIsLoggedOncePerStreakEvenWhenTheLogFailsToo) {
  const std::string falhaInfos = "Não foi possível gravar o arquivo infos.xml";
  TServidorQORServico servico;
  servico.CriaTabelas();
  // The disk is full: the status files and the log itself fail. Each failing save is reported
  // once (syslog and standard error have it), and nothing reaches the callers.
  Bloqueia(dir_.Path() / "infos.xml");
  Bloqueia(dir_.Path() / "cdsactive.xml");
  Bloqueia(dir_.Path() / "logerr.xml");
  // Standard error is captured because it is where the reports must land while logerr.xml is
  // blocked. Three failing ticks and two failing connection saves must each give exactly one line
  // per file.
  testing::internal::CaptureStderr();
  for (int tick = 0; tick < 3; ++tick) EXPECT_NO_THROW(servico.TimerTimer());
  EXPECT_NO_THROW(servico.AdicionaConexaoAtiva(1, "user", "pc", "10.0.0.1"));
  EXPECT_NO_THROW(servico.AdicionaConexaoAtiva(2, "user", "pc", "10.0.0.2"));
  const std::string stderrText = testing::internal::GetCapturedStderr();
  EXPECT_EQ(test::CountOf(stderrText, falhaInfos), 1u) << stderrText;
  EXPECT_EQ(test::CountOf(stderrText, "Não foi possível gravar o arquivo cdsactive.xml"), 1u) << stderrText;
  // The log has room again, the status files not yet: the streak was reported already.
  Libera(dir_.Path() / "logerr.xml");
  // With the log writable again and infos.xml still blocked, two more failing ticks must add no
  // log entry, because that streak was already reported.
  servico.TimerTimer();
  servico.TimerTimer();
  EXPECT_EQ(Entradas(dir_.Path(), falhaInfos), 0u);
  // A success ends the streak; the next failure is a new one, logged once.
  Libera(dir_.Path() / "infos.xml");
  // One successful tick ends the streak. Blocking again and running three failing ticks then gives
  // exactly one new entry.
  servico.TimerTimer();
  EXPECT_EQ(packet::LoadFromFile(dir_.Path() / "infos.xml").RowCount(), 1u);
  Libera(dir_.Path() / "infos.xml");
  Bloqueia(dir_.Path() / "infos.xml");
  for (int tick = 0; tick < 3; ++tick) servico.TimerTimer();
  EXPECT_EQ(Entradas(dir_.Path(), falhaInfos), 1u);
}

TEST_F(Snapshot, TheConnectionTableIsSavedAgainOnceTheDiskHasRoom) {
  const auto arquivo = dir_.Path() / "cdsactive.xml";
  TServidorQORServico servico;
  servico.CriaTabelas();
  Bloqueia(arquivo);
  // The log is blocked too, so the failed save cannot be written to logerr.xml, and the call must
  // still not throw.
  Bloqueia(dir_.Path() / "logerr.xml");
  EXPECT_NO_THROW(servico.AdicionaConexaoAtiva(1, "ana", "PC-01", "10.0.0.1"));
  Libera(arquivo);
  Libera(dir_.Path() / "logerr.xml");
  // The next change saves the whole table.
  servico.AdicionaConexaoAtiva(2, "bia", "PC-02", "10.0.0.2");
  packet::Table t = packet::LoadFromFile(arquivo);
  ASSERT_EQ(t.RowCount(), 2u);
  EXPECT_EQ(t.Get(0, 1), packet::Value{std::string("ana")});
  EXPECT_EQ(t.Get(1, 1), packet::Value{std::string("bia")});
  // A change that could not be saved is saved by the next tick, without waiting for another change.
  Libera(arquivo);
  Bloqueia(arquivo);
  Bloqueia(dir_.Path() / "logerr.xml");
  // Removing id 1 fails to save. The tick that follows, with nothing changed since, writes the
  // table with only id 2 left.
  EXPECT_NO_THROW(servico.RemoveConexaoAtiva(1));
  Libera(arquivo);
  Libera(dir_.Path() / "logerr.xml");
  servico.TimerTimer();
  t = packet::LoadFromFile(arquivo);
  ASSERT_EQ(t.RowCount(), 1u);
  EXPECT_EQ(t.Get(0, 0), packet::Value{std::int64_t{2}});
}

TEST_F(Snapshot, TheTimerSurvivesAnyFailureAndLogsEachStreakOnce) {
  // How each tick's status source behaves: 0 answers, 1 throws a standard exception, 2 throws
  // something that is not one.
  std::atomic<int> modo = 2;
  std::atomic<int> ticks = 0;
  // The count source runs once per tick, so counting its calls tells how many ticks have passed.
  FontesStatus().ContagemAsync = [&]() -> TContagemAsync {
    ++ticks;
    if (modo == 1) throw std::runtime_error("contagem indisponível");
    if (modo == 2) throw 42;
    return {};
  };
  // Waits up to 500 × 10 ms, about 5 seconds, for that many more ticks beyond the current count.
  auto esperaTicks = [&](int quantos) {
    const int alvo = ticks + quantos;
    for (int i = 0; i < 500 && ticks < alvo; ++i) std::this_thread::sleep_for(10ms);
    return ticks >= alvo;
  };
  TServidorQORServico servico;
  servico.CriaTabelas();
  // The timer ticks every 20 ms while the test waits. The modes give 4 ticks throwing 42, then 2
  // that answer, then 4 throwing runtime_error, so each kind of failure forms one streak and must
  // be logged once.
  servico.IniciaTimer(20ms);
  ASSERT_TRUE(esperaTicks(4));
  modo = 0;
  ASSERT_TRUE(esperaTicks(2));
  modo = 1;
  ASSERT_TRUE(esperaTicks(4));
  servico.ParaTimer();
  // A non-standard exception is logged as "exceção desconhecida", while a standard one is logged
  // with its what() text.
  EXPECT_EQ(Entradas(dir_.Path(), "Erro no monitor do servidor: exceção desconhecida"), 1u);
  EXPECT_EQ(Entradas(dir_.Path(), "Erro no monitor do servidor: contagem indisponível"), 1u);
}

// Counts its constructions through the pointer. Finished returns true, so the worker looks ended,
// which lets the test show that an ended worker is still not started again.
class StubWorker : public TTrabalhador {
 public:
  explicit StubWorker(int* starts) { ++*starts; }
  void Terminate() override {}
  bool Finished() const override { return true; }
  void WaitFor() override {}
};

TEST_F(Snapshot, WorkersStartOnceAndExportLeftoversAreDeleted) {
  const auto exportacao = dir_.Path() / "export";
  std::filesystem::create_directories(exportacao);
  std::ofstream(dir_.Path() / "ServidorQOR.ini") << "[SERVER]\nEXPORT_FOLDER=" << exportacao.string() << "\n";
  std::ofstream(exportacao / "DAOSearch_1.tmp") << "x";
  std::ofstream(exportacao / "daosearch_2.TMP") << "x";
  std::ofstream(exportacao / "other.tmp") << "x";
  int starts = 0;
  // Only Kaleo gets a factory, and all six Iniciar_Thread calls run twice, as they would for two
  // sessions.
  RegistraFabricaTrabalhador(TipoTrabalhador::Kaleo, [&] { return std::make_unique<StubWorker>(&starts); });
  for (int session = 0; session < 2; ++session) {
    TUtilitarioServidorQOR::Iniciar_ThreadPlexa();
    TUtilitarioServidorQOR::Iniciar_ThreadTarefas();
    TUtilitarioServidorQOR::Iniciar_ThreadKaleo();
    TUtilitarioServidorQOR::Iniciar_ThreadFluvia();
    TUtilitarioServidorQOR::Iniciar_ThreadQCESocial();
    TUtilitarioServidorQOR::Iniciar_ThreadQCKaleo();
  }
  EXPECT_EQ(starts, 1);  // ended or not, a started worker is never started again
  EXPECT_NE(Trabalhador(TipoTrabalhador::Kaleo), nullptr);
  EXPECT_EQ(Trabalhador(TipoTrabalhador::Plexa), nullptr);  // nobody registered it
  // Files named DAOSearch_*.tmp are removed whatever the case of their name and extension, while
  // other .tmp files stay.
  EXPECT_FALSE(std::filesystem::exists(exportacao / "DAOSearch_1.tmp"));
  EXPECT_FALSE(std::filesystem::exists(exportacao / "daosearch_2.TMP"));
  EXPECT_TRUE(std::filesystem::exists(exportacao / "other.tmp"));
}

// With no EXPORT_FOLDER set, the export folder is modulos/temp under the program folder's parent,
// so QOR/Servidor gives QOR/modulos/temp/. A value that is set is used with a slash appended.
TEST(PastaExportacao, DerivedFromTheProgramFolderUnlessSet) {
  test::TempDir dir;
  const auto servidor = dir.Path() / "QOR" / "Servidor";
  std::filesystem::create_directories(servidor);
  DefinePastaPrograma(servidor);
  EXPECT_EQ(TUtilitarioServidorQOR::PastaExportacao(), (dir.Path() / "QOR" / "modulos" / "temp").string() + "/");
  std::ofstream(servidor / "ServidorQOR.ini") << "[SERVER]\nEXPORT_FOLDER=/srv/qor/temp\n";
  EXPECT_EQ(TUtilitarioServidorQOR::PastaExportacao(), "/srv/qor/temp/");
}

}  // namespace
}  // namespace qor::host
