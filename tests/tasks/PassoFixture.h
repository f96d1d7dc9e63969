// A pass of the task worker driven by a test: the shared fixture database, one transaction, the
// requests and the clock of the test's choosing, and the log lines captured. Companies and tasks
// a test makes are its own (codes from Empresa()) and are removed afterwards.
#pragma once

#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "TestEnv.h"
#include "host/Configuracao.h"
#include "platform/db/Connection.h"
#include "platform/db/DbFixture.h"
#include "tasks/PassoTarefas.h"

namespace qor::test {

class PassoFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    host::DefinePastaPrograma(home_.Path());
    db_ = OpenFixtureDatabase();
  }
  void TearDown() override {
    for (std::int64_t e : empresas_) RemoveEmpresa(e);
  }

  // A company of this test, registered in TEMPRESAS with the given CNPJ.
  std::int64_t Empresa(const std::string& cnpj = "") {
    const std::int64_t codigo = 900000 + (::getpid() % 1000) * 100 + static_cast<std::int64_t>(empresas_.size());
    RemoveEmpresa(codigo);
    const std::vector<db::Value> p{codigo, "Empresa de teste " + std::to_string(codigo),
                                   cnpj.empty() ? db::Value() : db::Value(cnpj)};
    db_->Execute("insert into TEMPRESAS (BDCODEMP, BDNOMEMP, BDCNPJEMP) values (?, ?, ?)", p);
    empresas_.push_back(codigo);
    return codigo;
  }

  // Runs `passo` as the worker would, in a transaction of its own committed at the end, at the
  // moment `agora`. The log lines it wrote are in log_.
  void Executa(void (*passo)(tasks::TPassoTarefas&), tasks::Relogio::time_point agora = tasks::Relogio::now()) {
    auto tr = db_->StartTransaction();
    tasks::TPassoTarefas p{*db_, tr, pedidos_, agora, [this] { return terminado_; },
                           [this](std::string_view m) { log_.emplace_back(m); }};
    passo(p);
    tr.Commit();
  }

  // The first column of the first row of a query, as text ("" when none, "NULL" for null).
  std::string Valor(const std::string& sql, const std::vector<db::Value>& p = {}) {
    auto tr = db_->StartTransaction();
    auto q = tr.Query(sql, p);
    return q.Next() ? db::ToText(q.GetValue(0)) : "";
  }

  void RemoveEmpresa(std::int64_t e) {
    const std::vector<db::Value> p{e};
    for (const char* t : {"VCT_EMPRESA_THISTORICOTAREFA", "VCT_EMPRESA_TSOLICITATAREFA", "VCT_EMPRESA_TAREFAS_CONFIG",
                          "VCT_BASE_TAREFASTOTAIS", "VCT_EMPRESA_TAREFASWEBOBS", "VCT_EMPRESA_TAREFASWEB"})
      db_->Execute(std::string("delete from ") + t + " where BDCODEMP = ?", p);
    for (const std::string& t : tabelasExtras_) db_->Execute("delete from " + t + " where BDCODEMP = ?", p);
    db_->Execute("delete from TEMPRESAS where BDCODEMP = ?", p);
  }

  TempDir home_;
  std::unique_ptr<db::Connection> db_;
  tasks::TPedidosTarefas pedidos_;
  std::vector<std::string> log_;
  bool terminado_ = false;
  std::vector<std::int64_t> empresas_;
  // Tables keyed by BDCODEMP that a test fills for its companies, emptied before TEMPRESAS.
  std::vector<std::string> tabelasExtras_;
};

}  // namespace qor::test
