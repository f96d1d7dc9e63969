// The HR-portal worker: the cycle, the import of the portal's files and photos, the export of the
// queued ones, and the request handshake of the remote methods.
#include "web/uThreadKaleo.h"

#include <array>
#include <ctime>
#include <thread>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "host/Configuracao.h"
#include "host/EventLog.h"
#include "host/SecaoServidor.h"
#include "host/uClassesServidorQOR.h"
#include "platform/db/Connection.h"
#include "platform/net/Http.h"
#include "web/KaleoFotos.h"
#include "web/KaleoRegistros.h"
#include "web/Proxy.h"
#include "web/TFTPGlobal.h"

namespace qor::web {
namespace {

// The worker's name, handed to the base worker together with kPausa.
constexpr const char* kNome = "Kaleo";
// Used both as the base worker's pause and as the sleep at the end of every Ciclo that ran.
constexpr auto kPausa = std::chrono::milliseconds(100);
// Used by EsperaKaleoConfigurada when KALEO_WAIT_SECONDS is missing, zero or negative.
constexpr int kEsperaPadraoSegundos = 600;
// The connect and transfer timeouts are given to the HTTP client each run builds.
constexpr auto kConexaoHttp = std::chrono::seconds(10);
constexpr auto kTransferenciaHttp = std::chrono::seconds(30);

// Logged and returned to the caller when the client's import folder does not exist on the server.
constexpr const char* kSemDados = "O servidor não encontrou dados para importar do Kaleo Social.";
// Joined directly with the client folder code, with no separator added: a code "X" gives
// "/importa/X".
constexpr const char* kPastaImportacao = "/importa/";
// Compared by TerminaCom with letter case ignored, so "A.DAT" matches too.
constexpr const char* kExtensaoArquivos = ".dat";
// Photos are taken in this order, each extension in its own listing pass.
constexpr std::array<std::string_view, 3> kExtensoesFotos{".jpg", ".png", ".gif"};
// Compared by ComecaCom with letter case ignored on both sides, so "bloqueio_1" counts as well.
constexpr std::string_view kPrefixoBloqueio = "BLOQUEIO";

// ASCII letters only; any other byte, including each byte of a UTF-8 accented letter, is returned
// unchanged.
char Minuscula(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Only the name is lowered, so `extensao` must already be lower case, as every constant here is.
// "FOTO.JPG" against ".jpg" lowers "JPG" to "jpg" and matches.
bool TerminaCom(std::string_view nome, std::string_view extensao) {
  if (nome.size() < extensao.size()) return false;
  for (std::size_t i = 0; i < extensao.size(); ++i)
    if (Minuscula(nome[nome.size() - extensao.size() + i]) != extensao[i]) return false;
  return true;
}

// Unlike TerminaCom, this lowers both sides, so the prefix constant may be upper case.
bool ComecaCom(std::string_view nome, std::string_view prefixo) {
  if (nome.size() < prefixo.size()) return false;
  for (std::size_t i = 0; i < prefixo.size(); ++i)
    if (Minuscula(nome[i]) != Minuscula(prefixo[i])) return false;
  return true;
}

// Keeps what follows the last '/': "a/b/c.dat" gives "c.dat", and a name without '/' is returned
// as is.
std::string SemPasta(const std::string& nome) {
  const auto barra = nome.find_last_of('/');
  return barra == std::string::npos ? nome : nome.substr(barra + 1);
}

// The server's modification moment, read as UTC; the suite's date zero (30/12/1899) when the
// server gave none.
db::Timestamp Momento(std::time_t t) {
  // A zero time_t is taken to mean that no time was given, not the epoch itself.
  if (t == 0) return db::Timestamp{db::Date{1899, 12, 30}, db::Time{}};
  std::tm tm{};
  // gmtime_r counts years from 1900 and months from 0, hence the +1900 and +1 below.
  gmtime_r(&t, &tm);
  return db::Timestamp{db::Date{tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)},
                       db::Time{static_cast<unsigned>(tm.tm_hour), static_cast<unsigned>(tm.tm_min),
                                static_cast<unsigned>(tm.tm_sec), 0}};
}

// Matches on the exception text plus, for FTP errors, the server's reply, all lowered, so "No such
// file or directory" in either one counts.
bool SemPastaNoServidor(const std::exception& erro) {
  std::string texto = erro.what();
  if (const auto* ftp = dynamic_cast<const net::FtpError*>(&erro)) texto += " " + ftp->ServerReply();
  for (char& c : texto) c = Minuscula(c);
  return texto.find("no such file or directory") != std::string::npos;
}

std::string SemBarraFinal(std::string url) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace

// What one run holds: its own database connection, FTP session and HTTP client.
struct TThreadKaleo::Execucao {
  // Opened by Ciclo. Every transaction of the run is started on this connection.
  db::Connection conexao;
  // Built by Ciclo from the proxy in force and the options. It lives for the run only.
  std::unique_ptr<net::HttpClient> http;
  // Set from TUPDATE.BDMODOPASSIVO and applied to each FTP session that ConectaFtp opens.
  bool passivo = false;
  std::string pasta;    // the client folder code
  std::string retorno;  // the text for the caller
  // Replaced on every ConectaFtp call.
  std::unique_ptr<TFTPGlobal> ftp;

  // Opens a fresh session and drops any earlier one. A full run therefore logs in twice, once in
  // Importa and once in Exporta.
  void ConectaFtp() {
    ftp = std::make_unique<TFTPGlobal>();
    ftp->SetPassive(passivo);
    ftp->SetTransferType(net::FtpTransferType::Binary);
    ftp->Connect(TServerFTP::sfKaleo);
  }
};

TThreadKaleo::TThreadKaleo(Opcoes opcoes)
    : TTrabalhadorWeb(kNome, kPausa, opcoes.tempo), opcoes_(std::move(opcoes)) {
  // Starting a day in the past makes the first Ciclo due at once.
  wTimeExec = Agora() - std::chrono::hours(24);
  // With iniciaThread false the thread is not started and a test calls Ciclo itself.
  if (opcoes_.iniciaThread) Inicia();
}

// Stops the thread before any member is destroyed, so a running Ciclo does not outlive the fields
// it uses.
TThreadKaleo::~TThreadKaleo() { Para(); }

void TThreadKaleo::Ciclo() {
  std::uint64_t pedido = 0;
  bool baixar = false, enviar = false, bloqueio = false;
  {
    std::lock_guard lock(mutex_);
    const auto agora = Agora();
    // Not due: returns without taking the request flags and without sleeping.
    if (agora < wTimeExec) return;
    // The next due moment is set before the run starts, so a long or failed run still waits the
    // full interval unless Pede makes it due again.
    wTimeExec = agora + kIntervaloKaleo;
    // Requests made from here on are served by the next run, with its own result.
    pedido = pedido_;
    baixar = wSomenteBaixar;
    enviar = wSomenteEnviar;
    bloqueio = wSomenteBloqueio;
    // Cleared once taken, so the following run is a full one unless asked otherwise.
    wSomenteBaixar = wSomenteEnviar = wSomenteBloqueio = false;
  }
  // Local to the cycle, so the run's connection, FTP session and HTTP client are released when
  // Ciclo returns.
  Execucao e;
  try {
    // A refused connection becomes an exception that the catch below absorbs. The snapshot request
    // is still marked served, with an empty result.
    if (!host::TUtilitarioServidorQOR::ConnectDB(e.conexao)) throw std::runtime_error(host::ErroBancoIndisponivel());
    {
      auto tr = e.conexao.StartTransaction();
      // Read once per worker: 0 when the table is empty or the column is null, then reused by
      // later runs.
      if (FCodPersonalizacao < 0) {
        auto q = tr.Query("select first 1 BDCODIGO from TPERSONALIZACAO");
        FCodPersonalizacao = q.Next() && !q.IsNull(0) ? q.GetInt64(0) : 0;
      }
      auto q = tr.Query("select first 1 BDMODOPASSIVO from TUPDATE");
      // Passive mode is used only when the column holds exactly "TRUE".
      e.passivo = q.Next() && !q.IsNull(0) && q.GetString(0) == "TRUE";
      net::HttpClientSettings http;
      if (auto proxy = ProxyEmVigor(tr)) http.proxy = std::move(*proxy);
      http.caFile = opcoes_.caFile;
      http.connectTimeout = kConexaoHttp;
      http.transferTimeout = kTransferenciaHttp;
      e.http = std::make_unique<net::HttpClient>(std::move(http));
      // Committed before any FTP or HTTP work, so no transaction stays open during the transfers.
      tr.Commit();
    }
    e.pasta = kaleo::PastaCliente(FCodPersonalizacao);
    // Baixar wins over the export modes. When Enviar and Bloqueio were both asked before a run,
    // Exporta gets true and only the blocking files go out.
    if (baixar) {
      Importa(e);
    } else if (enviar || bloqueio) {
      Exporta(e, bloqueio);
    } else {
      Importa(e);
      // A full run skips the export when the worker is stopping after the import.
      if (!Terminated()) Exporta(e, false);
    }
  } catch (const std::exception&) {
    // A failed run reports what it gathered so far; the next run (or the next request) tries
    // again, and the files it did not finish stay on the server.
  }
  {
    std::lock_guard lock(mutex_);
    // Set even when the run failed, so every request numbered up to the snapshot counts as served.
    atendido_ = pedido;
    wRetornoPHP = std::move(e.retorno);
    // True only when no request came in during the run. With snapshot 3 and a Pede that raised
    // pedido_ to 4 meanwhile, it stays false until the next run.
    wExecutou = atendido_ == pedido_;
  }
  Dorme(kPausa);
}

void TThreadKaleo::Importa(Execucao& e) {
  e.ConectaFtp();
  // Without a session, or when stopping, it returns with no text for the caller.
  if (!e.ftp->Connected() || Terminated()) return;
  try {
    e.ftp->ChangeDir(kPastaImportacao + e.pasta);
  } catch (const std::exception& erro) {
    // Without the client's folder there is nothing of this client to import: the login folder
    // holds other clients' files.
    const std::string texto = SemPastaNoServidor(erro)
                                  ? std::string(kSemDados)
                                  : fmt::format("Não foi possível abrir a pasta {}{} do Kaleo Social: {}",
                                                kPastaImportacao, e.pasta, erro.what());
    host::MeuLogMessageSemExcecao(texto);
    e.retorno += texto;
    return;
  }
  std::vector<std::string> nomes;
  // Lists the client's folder. The names are reduced to bare file names below.
  e.ftp->ListIt(nomes, "", false);
  for (auto& nome : nomes) nome = SemPasta(nome);
  for (const auto& nome : nomes) {
    if (Terminated()) return;
    if (!TerminaCom(nome, kExtensaoArquivos)) continue;
    // A file whose type is 0 is skipped and stays on the server.
    const int tipo = kaleo::TipoDoArquivo(nome, e.pasta);
    if (tipo != 0) ImportaArquivo(e, nome, tipo);
  }
  // Photos are taken from the same client folder after all data files.
  ImportaFotos(e);
}

void TThreadKaleo::ImportaArquivo(Execucao& e, const std::string& nome, int tipo) {
  // Both the download and the modification time are fetched before any transaction is opened.
  const std::string conteudo = e.ftp->GetString(nome);
  const db::Timestamp momento = Momento(e.ftp->ModificationTime(nome));
  // When stopping after the download, it returns without storing or deleting, so the file stays on
  // the server for the next run.
  if (Terminated()) return;
  auto tr = e.conexao.StartTransaction();
  const std::vector<std::string> linhas = kaleo::Linhas(conteudo);
  // An empty file stores nothing, yet the commit and delete below still run, so it leaves the
  // server.
  if (!conteudo.empty()) {
    // For serial types, the stored files whose names share the first n letters (upper-cased) are
    // deleted first. With n = 4, "abcd2024.dat" removes every stored name like "ABCD%".
    if (const std::size_t n = kaleo::TamanhoSerie(tipo)) {
      std::string serie = nome.substr(0, n);
      for (char& c : serie) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
      const std::vector<db::Value> p{serie + "%"};
      tr.Execute("delete from VRH_KALEO_TARQUIVO where Upper(BDNOMEARQ) like ?", p);
    }
    std::string texto;
    // The lines are joined with CR LF and no trailing break.
    for (std::size_t i = 0; i < linhas.size(); ++i) texto += (i ? "\r\n" : "") + linhas[i];
    const std::vector<db::Value> arquivo{std::int64_t{tipo}, texto, nome};
    tr.Execute("insert into VRH_KALEO_TARQUIVO(BDCODARQ,BDCODTIPO,BDARQ,BDNOMEARQ) values(null,?,?,?)", arquivo);
    // The highest code is read back, inside the same transaction, as the code of the row just
    // inserted with a null BDCODARQ.
    auto q = tr.Query("select max(BDCODARQ) BDCODARQ from VRH_KALEO_TARQUIVO");
    q.Next();
    const std::int64_t codArq = q.GetInt64(0);
    q.Close();

    for (std::size_t i = 0; i < linhas.size(); ++i) {
      const std::string& linha = linhas[i];
      // When field 2 is numeric, it is looked up as a web company code and replaced by the local
      // BDCODEMP if found. Otherwise it is kept as it came.
      const std::string campo2 = kaleo::Campo(linha, 2);
      std::string empresa = campo2;
      if (const auto web = kaleo::Numero(campo2)) {
        const std::vector<db::Value> p{*web};
        auto c = tr.Query("select BDCODEMP from TEMPRESAS where BDCODWEB = ?", p);
        if (c.Next() && !c.IsNull(0)) empresa = std::to_string(c.GetInt64(0));
      }
      empresa = kaleo::Zeros6(empresa);
      const bool comEmpresa = kaleo::TemEmpresa(tipo);
      // Only the types that carry a company get field 2 rewritten with the padded company.
      const std::string gravada = comEmpresa ? kaleo::TrocaCampo(linha, 2, empresa) : linha;
      const std::string chave = kaleo::Chave(tipo, linha, empresa);
      const int tipoLinha = kaleo::TipoDaLinha(tipo, linha);

      bool maisNovo = false;
      // A line with an empty key is always inserted and touches no other record.
      if (!chave.empty()) {
        const std::vector<db::Value> p{chave, momento};
        // A pending record of the same key integrated after this file's moment means the file is
        // older, and its line is skipped.
        maisNovo = tr.Query("select first 1 1 from VRH_KALEO_TREGISTRO where BDCHAVEARQIND = ? and BDSTATUS = 0 "
                            "and BDDHINTEGRA > ?", p)
                       .Next();
      }
      if (!maisNovo) {
        if (!chave.empty()) {
          const std::vector<db::Value> p{chave, momento};
          // Older pending records of the key get status 1, so only the new row stays at 0. A
          // pending row with exactly the same moment is left untouched, and a second row is added.
          tr.Execute("update VRH_KALEO_TREGISTRO set BDSTATUS = 1 where BDCHAVEARQIND = ? and BDSTATUS = 0 and "
                     "BDDHINTEGRA < ?", p);
        }
        const auto codEmp = comEmpresa ? kaleo::Numero(empresa) : std::nullopt;
        // BDCODREG is the 1-based line number. BDCODEMP is null for types without a company or a
        // non-numeric company. BDCODTIPO is null when the line type is not positive. Every stored
        // line ends in CR LF.
        const std::vector<db::Value> p{codArq,
                                       static_cast<std::int64_t>(i + 1),
                                       codEmp ? db::Value{*codEmp} : db::Value{},
                                       gravada + "\r\n",
                                       std::int64_t{0},
                                       tipoLinha > 0 ? db::Value{std::int64_t{tipoLinha}} : db::Value{},
                                       chave,
                                       momento};
        tr.Execute("insert into VRH_KALEO_TREGISTRO(BDCODARQ, BDCODREG, BDCODEMP, BDLINHA, BDSTATUS, BDCODTIPO, "
                   "BDCHAVEARQIND, BDDHINTEGRA) values(?, ?, ?, ?, ?, ?, ?, ?)", p);
      }
      // Types 3 to 9 notify the portal for every line, including lines skipped as older.
      if (tipo >= 3 && tipo <= 9) {
        try {
          Http(e, "/ws/setAguardandoIntegracao.php?clienteId=" + std::to_string(FCodPersonalizacao) +
                      kaleo::IdentificadoresImportacao(tipo, linha));
        } catch (const std::exception&) {
          // The portal learns the state again from the next status query; the import goes on.
        }
      }
    }
  }
  // Committed before the file leaves the server, so a failure in between imports it again rather
  // than losing it; a failure inside the file rolls it back and leaves it there.
  tr.Commit();
  e.ftp->Delete(nome);
}

// The folder is listed again for each extension, because the previous pass deleted what it
// imported.
void TThreadKaleo::ImportaFotos(Execucao& e) {
  for (const auto extensao : kExtensoesFotos) {
    std::vector<std::string> nomes;
    e.ftp->ListIt(nomes, "", false);
    for (auto& nome : nomes) {
      nome = SemPasta(nome);
      if (Terminated()) return;
      if (!TerminaCom(nome, extensao)) continue;
      try {
        const std::string dados = e.ftp->GetString(nome);
        // An empty photo is not stored but is still deleted from the server.
        if (!dados.empty()) {
          auto tr = e.conexao.StartTransaction();
          const std::vector<db::Value> p{nome, db::Bytes{kaleo::FotoParaGravar(nome, dados)}};
          tr.Execute("insert into VRH_KALEO_TFOTOS(BDNOMEIMG, BDIMAGEM) values (?, ?)", p);
          tr.Commit();
        }
        e.ftp->Delete(nome);
      } catch (const std::exception& erro) {
        // A photo that could not be stored stays on the server for the next run.
        host::MeuLogMessageSemExcecao(
            fmt::format("A foto {} do Kaleo Social não foi importada: {}", nome, erro.what()));
      }
    }
  }
}

net::HttpResponse TThreadKaleo::Http(Execucao& e, const std::string& caminho) {
  if (opcoes_.url.empty()) {
    // Logged only once per worker, but every call throws, so each caller's own catch decides what
    // follows.
    if (!faltaUrlRegistrada_)
      host::MeuLogMessageSemExcecao("O endereço do Kaleo Social não está configurado ([VENDOR] KALEO_URL).");
    faltaUrlRegistrada_ = true;
    throw std::runtime_error("O endereço do Kaleo Social não está configurado ([VENDOR] KALEO_URL).");
  }
  net::HttpRequest pedido;
  pedido.url = SemBarraFinal(opcoes_.url) + caminho;
  // A failed or non-2xx answer throws to the caller.
  return e.http->SendChecked(pedido);
}

bool TThreadKaleo::ExportacaoAceita(Execucao& e, const std::string& chave) {
  auto tr = e.conexao.StartTransaction();
  // A pending record matching any of the key's patterns blocks the export, with no HTTP call made.
  const auto padroes = kaleo::PadroesPendentes(chave);
  if (!padroes.empty()) {
    std::string sql = "select first 1 1 from VRH_KALEO_TREGISTRO where (";
    std::vector<db::Value> p;
    for (std::size_t i = 0; i < padroes.size(); ++i) {
      sql += i ? " or (BDCHAVEARQIND like ?)" : "(BDCHAVEARQIND like ?)";
      p.emplace_back(padroes[i]);
    }
    sql += ") and (BDSTATUS = 0)";
    if (tr.Query(sql, p).Next()) return false;
  }
  const auto s = kaleo::Segmentos(chave);
  // Segment 1 of the key is taken as the company, or empty when the key has fewer than two
  // segments.
  std::string empresa = s.size() > 1 ? s[1] : "";
  if (kaleo::ChaveTemEmpresa(chave)) {
    // The local company code is replaced by the web code only when one is found and positive.
    if (const auto codigo = kaleo::Numero(empresa)) {
      const std::vector<db::Value> p{*codigo};
      auto q = tr.Query("select BDCODWEB from TEMPRESAS where BDCODEMP = ?", p);
      if (q.Next() && !q.IsNull(0) && q.GetInt64(0) > 0) empresa = std::to_string(q.GetInt64(0));
    }
  }
  // Committed before the HTTP call, so no transaction stays open while the portal answers.
  tr.Commit();
  const auto resposta = Http(e, "/ws/retornoStatus.php?clienteId=" + std::to_string(FCodPersonalizacao) +
                                    kaleo::IdentificadoresStatus(chave, empresa));
  // The decision is left to StatusAceito, which reads the body and the Content-Type header.
  return kaleo::StatusAceito(resposta.body, resposta.Header("Content-Type"));
}

void TThreadKaleo::Exporta(Execucao& e, bool somenteBloqueio) {
  e.ConectaFtp();
  // Without a session nothing is exported, the atudatabase call below included.
  if (!e.ftp->Connected()) return;
  struct Linha {
    std::int64_t codigo;
    std::string nome, arquivo, chave;
  };
  std::vector<Linha> fila;
  {
    auto tr = e.conexao.StartTransaction();
    auto q = tr.Query("select BDCODARQ, BDNOMEARQ, BDARQ, BDCHAVEARQIND from VRH_KALEO_TARQUIVO_EXP order by BDCODARQ");
    while (q.Next()) fila.push_back({q.GetInt64(0), q.GetString(1), q.GetString(2), q.IsNull(3) ? "" : q.GetString(3)});
  }
  for (const auto& l : fila) {
    if (Terminated()) return;
    // In blocking mode every other file is skipped and stays queued.
    if (somenteBloqueio && !ComecaCom(l.nome, kPrefixoBloqueio)) continue;
    // An HTTP failure inside ExportacaoAceita is not caught here. It ends Exporta and reaches
    // Ciclo's catch.
    if (!l.chave.empty() && !ExportacaoAceita(e, l.chave)) {
      // The pending message is set only when no text was gathered yet, so after an import message
      // in a full run it is not added.
      if (e.retorno.empty()) e.retorno = kaleo::kMensagemPendencias;
      continue;
    }
    try {
      e.ftp->PutString(kaleo::ConteudoExportacao(l.arquivo), l.nome);
    } catch (const std::exception&) {
      continue;  // the row stays queued for the next run
    }
    // The row is deleted in its own transaction after the upload. A failure between the two
    // uploads the file again on the next run.
    auto tr = e.conexao.StartTransaction();
    const std::vector<db::Value> p{l.codigo};
    tr.Execute("delete from VRH_KALEO_TARQUIVO_EXP where BDCODARQ = ?", p);
    tr.Commit();
  }
  // Only codes and names are listed here. Each image is fetched on its own below, so the queue's
  // bytes are never held all at once.
  std::vector<std::pair<std::int64_t, std::string>> fotos;
  {
    auto tr = e.conexao.StartTransaction();
    auto q = tr.Query("select BDCODIMG, BDNOMEIMG from VRH_KALEO_TFOTOS_EXP order by BDCODIMG");
    while (q.Next()) fotos.emplace_back(q.GetInt64(0), q.GetString(1));
  }
  for (const auto& [codigo, nome] : fotos) {
    if (Terminated()) return;
    auto tr = e.conexao.StartTransaction();
    const std::vector<db::Value> p{codigo};
    auto q = tr.Query("select BDIMAGEM from VRH_KALEO_TFOTOS_EXP where BDCODIMG = ?", p);
    // A photo removed from the queue since the listing is skipped.
    if (!q.Next()) continue;
    // A null image is uploaded as an empty file.
    const std::string imagem = q.IsNull(0) ? "" : q.GetBytes(0);
    q.Close();
    try {
      e.ftp->PutString(imagem, nome);
    } catch (const std::exception&) {
      continue;  // the photo stays queued for the next run
    }
    // Deleted in the same transaction that read the image, once the upload returned.
    tr.Execute("delete from VRH_KALEO_TFOTOS_EXP where BDCODIMG = ?", p);
    tr.Commit();
  }
  try {
    // Called after both queues, in every mode. Its body, or the error text, is appended after
    // "\r\r".
    e.retorno += "\r\r" + Http(e, "/atudatabase.php?clienteId=" + std::to_string(FCodPersonalizacao)).body;
  } catch (const std::exception& erro) {
    e.retorno += "\r\r" + std::string(erro.what());
  }
}

// Makes a run due at once, clears the previous result, and ORs in the mode's flag. Flags from
// several requests made before a run add up, and Completo sets none.
std::uint64_t TThreadKaleo::Pede(ModoKaleo modo) {
  std::lock_guard lock(mutex_);
  wTimeExec = Agora() - std::chrono::hours(24);
  wExecutou = false;
  wRetornoPHP.clear();
  wSomenteBaixar = wSomenteBaixar || modo == ModoKaleo::Baixar;
  wSomenteEnviar = wSomenteEnviar || modo == ModoKaleo::Enviar;
  wSomenteBloqueio = wSomenteBloqueio || modo == ModoKaleo::Bloqueio;
  // Numbers start at 1, since pedido_ starts at 0.
  return ++pedido_;
}

std::uint64_t TThreadKaleo::ExecutarAgora() { return Pede(ModoKaleo::Completo); }
std::uint64_t TThreadKaleo::ExecutarBaixarArquivos() { return Pede(ModoKaleo::Baixar); }
std::uint64_t TThreadKaleo::ExecutarEnviarArquivos() { return Pede(ModoKaleo::Enviar); }
std::uint64_t TThreadKaleo::ExecutarBloqueioArquivos() { return Pede(ModoKaleo::Bloqueio); }

bool TThreadKaleo::FimExecute() const {
  std::lock_guard lock(mutex_);
  return wExecutou;
}

bool TThreadKaleo::Atendido(std::uint64_t pedido) const {
  std::lock_guard lock(mutex_);
  // Uses >= so that an earlier request served by a later run also counts as served.
  return atendido_ >= pedido;
}

std::string TThreadKaleo::GetMensagemRetornoPHP() const {
  std::lock_guard lock(mutex_);
  return wRetornoPHP;
}

void TThreadKaleo::ResetarVariaveis() {
  std::lock_guard lock(mutex_);
  // Otherwise it clears the served state and the text, which the next Pede clears as well.
  if (atendido_ < pedido_) return;  // another caller still waits for its run
  wExecutou = false;
  wRetornoPHP.clear();
}

std::string ExecutaKaleoEAguarda(TThreadKaleo& w, ModoKaleo modo, std::chrono::milliseconds limite,
                                 std::chrono::milliseconds passo) {
  std::uint64_t pedido = 0;
  switch (modo) {
    case ModoKaleo::Completo: pedido = w.ExecutarAgora(); break;
    case ModoKaleo::Baixar: pedido = w.ExecutarBaixarArquivos(); break;
    case ModoKaleo::Enviar: pedido = w.ExecutarEnviarArquivos(); break;
    case ModoKaleo::Bloqueio: pedido = w.ExecutarBloqueioArquivos(); break;
  }
  // Measured on the steady clock, independent of the worker's own clock.
  const auto fim = std::chrono::steady_clock::now() + limite;
  while (!w.Atendido(pedido)) {
    // The timeout only stops the waiting: the request stays pending and its run still happens.
    if (std::chrono::steady_clock::now() >= fim)
      throw std::runtime_error(fmt::format(
          "A sincronização com o Kaleo Social não terminou em {} s; ela continua em segundo plano.",
          std::chrono::duration_cast<std::chrono::seconds>(limite).count()));
    std::this_thread::sleep_for(passo);
  }
  // Read before the reset, which clears it only when no later request is still pending.
  std::string texto = w.GetMensagemRetornoPHP();
  w.ResetarVariaveis();
  return texto;
}

std::chrono::seconds EsperaKaleoConfigurada() {
  // A zero or negative setting falls back to the default: 0 or -5 both give 600 s.
  const int s = host::LeIniServidor().LeInteiro("SERVER", "KALEO_WAIT_SECONDS", kEsperaPadraoSegundos);
  return std::chrono::seconds(s > 0 ? s : kEsperaPadraoSegundos);
}

TThreadKaleo::Opcoes OpcoesKaleoConfiguradas() {
  const host::TLeIni ini = host::LeIniServidor();
  TThreadKaleo::Opcoes opcoes;
  // An empty URL makes every portal call log once and throw.
  opcoes.url = ini.LeTexto("VENDOR", "KALEO_URL", "");
  opcoes.caFile = ini.LeTexto("VENDOR", "KALEO_CA_FILE", "");
  return opcoes;
}

TThreadKaleo* ThreadKaleo() {
  // Null when the registry holds no worker of this kind, or one of another type.
  return dynamic_cast<TThreadKaleo*>(host::Trabalhador(host::TipoTrabalhador::Kaleo));
}

void RegistraThreadKaleo() {
  // The options keep iniciaThread true, so the constructor starts the thread.
  host::RegistraFabricaTrabalhador(host::TipoTrabalhador::Kaleo,
                                   [] { return std::make_unique<TThreadKaleo>(OpcoesKaleoConfiguradas()); });
}

}  // namespace qor::web
