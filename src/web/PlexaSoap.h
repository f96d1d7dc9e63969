// The client of the vendor's web service (SOAP 1.2, document style, UTF-8): its data types, the
// parameter lists of its operations kept as one table, and getMultiValues2015_06, the exchange the
// vendor-service worker makes. Requests go through net::HttpClient (proxy and TLS as configured).
// An instance is used by one thread at a time.
#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/db/Value.h"
#include "platform/net/Http.h"

namespace qor::web {

inline constexpr const char* kPlexaNamespace = "http://tempuri.org/";
inline constexpr const char* kPlexaCaminho = "/webservice/Plexa/Plexa.asmx";

struct QOR_Advertencia {
  db::Timestamp data;
  int codtipo = 0;
  std::string descricao;  // optional: left out when empty
};

struct NewsValues {
  bool hasNewVersion = false;
  int KeyNotice = 0;
  std::string Title, Call, Integra, Date;
};

struct NewsLetter {
  std::string NewsNome, NewsEmail, NewsFuncao, NewsMsg, NewsFone;
  int NewsDDD = 0;
};

struct Cursos {
  int cursoId = 0, sistemaId = 0;
  std::string descricao, dataIni, dataFim, horaIni, horaFim, local, endereco, cidadeCurso, conteudo,
      dataFinalInscricao;
  double valor = 0;
  std::string doacao, dataPublicarIni, dataPublicarFim;
  int representanteId1 = 0, representanteId2 = 0, representanteId3 = 0;
  std::string cidade1, cidade2, cidade3, cidade4, cidade5, cidade6, loginLog;
  int vagas = 0, vagasPorCliente = 0;
  std::string cidades;
  int publico = 0;
  std::string tipo, estado;
  int DDD = 0, MeuRepresentante = 0;
  std::string MeuUF;
};

struct MultiValues2010 {
  int Periodicidade = 0;
  std::string Comentario;
  bool hasNewVersion = false;
  bool prLetterPedirDenovo = false;
  std::vector<NewsValues> News;
  std::vector<web::Cursos> Cursos;  // the type and the field share the service's name
  std::string CidadeCli;
  std::string VersaoModulo_Veldra, VersaoModulo_Controller, VersaoModulo_Patrimonio, VersaoModulo_Lalur,
      VersaoModulo_Contabilidade, VersaoModulo_EscritaFiscal, VersaoModulo_Folha;
};

// The arguments of the getMultiValues family, each operation taking the prefix of this list that
// its row of the parameter table names.
struct ArgumentosMultiValues {
  int prCliente = 0;
  int prSistema = 0;
  bool prTodasNoticias = false;
  std::string prCurrentVersion;
  std::string prDesktopAtuPreviousVersion;
  int prDesktopAtuGerencialFlag = 0;
  std::string prMaquina;
  std::string prPersonalizacao;
  std::string prErrosSistema;
  std::vector<NewsLetter> prListaNewsLetter;
  std::vector<QOR_Advertencia> prAdv;
  bool prTemOnline = false;
  bool prTemCadTirelVConAntigo = false;
  bool prTemCadTirel = false;
  std::string VersaoModuloVeldra, VersaoModuloController, VersaoModuloPatrimonio, VersaoModuloLalur,
      VersaoModuloContabilidade, VersaoModuloEscrita, VersaoModuloFolha, VersaoModuloRH;
  std::string VersaoGerenciador;
};

// A SOAP fault the service answered: its reason text.
class SoapFault : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The names of an operation's parameters, in order; empty for an operation the table lacks.
std::vector<std::string> ParametrosDaOperacao(const std::string& operacao);

// The request of an operation of the getMultiValues family: the SOAP 1.2 envelope, as sent.
std::string EnvelopeMultiValues(const std::string& operacao, const ArgumentosMultiValues& a);

// The reply's MultiValues2010 from a response envelope; throws SoapFault for a fault and
// std::runtime_error for anything else it cannot read.
MultiValues2010 LeMultiValues(const std::string& operacao, const std::string& envelope);

// The service's URL from section "VENDOR" of ServidorQOR.ini (SOAP_URL; empty when not set). An
// https URL is verified like any other.
std::string EnderecoPlexaConfigurado();

class PlexaSoap {
 public:
  // `endereco`: the service's full URL (scheme, host, port and kPlexaCaminho).
  PlexaSoap(std::string endereco, net::HttpClientSettings http);
  MultiValues2010 getMultiValues2015_06(const ArgumentosMultiValues& a);

 private:
  std::string endereco_;
  net::HttpClient http_;
};

}  // namespace qor::web
