// The stop of the background workers: every started worker is asked to stop and waited for.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "host/Trabalhadores.h"

namespace qor::host {
namespace {

using namespace std::chrono_literals;

// A worker with a real thread that runs until asked to stop, checking every few milliseconds.
class LoopWorker : public TTrabalhador {
 public:
  LoopWorker() : thread_([this] {
    while (!terminate_) std::this_thread::sleep_for(5ms);
    finished_ = true;
  }) {}
  ~LoopWorker() override {
    terminate_ = true;
    if (thread_.joinable()) thread_.join();
  }
  void Terminate() override { terminate_ = true; }
  bool Finished() const override { return finished_; }
  void WaitFor() override {
    if (thread_.joinable()) thread_.join();
  }

 private:
  std::atomic<bool> terminate_ = false;
  std::atomic<bool> finished_ = false;
  std::thread thread_;
};

TEST(Trabalhadores, TheStopEndsEveryStartedWorkerBeforeReturning) {
  // Two kinds nobody else in this test program starts.
  for (TipoTrabalhador tipo : {TipoTrabalhador::Fluvia, TipoTrabalhador::QCESocial}) {
    RegistraFabricaTrabalhador(tipo, [] { return std::make_unique<LoopWorker>(); });
    ASSERT_TRUE(IniciaTrabalhador(tipo));
  }
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(Trabalhador(TipoTrabalhador::Fluvia)->Finished());
  ParaTrabalhadores();
  EXPECT_TRUE(Trabalhador(TipoTrabalhador::Fluvia)->Finished());
  EXPECT_TRUE(Trabalhador(TipoTrabalhador::QCESocial)->Finished());
  ParaTrabalhadores();  // again, with nothing left running: returns at once
}

}  // namespace
}  // namespace qor::host
