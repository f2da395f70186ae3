#include "main/signal_context.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <future>

namespace tarvelo {
namespace {

bool blockedHere(int sig) {
  sigset_t mask;
  pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return sigismember(&mask, sig) == 1;
}

TEST(SignalContextTest, SignalsEndTheContextNotTheProcess) {
  auto s = SignalContext::Install({SIGINT, SIGTERM});
  EXPECT_TRUE(blockedHere(SIGTERM));
  EXPECT_TRUE(blockedHere(SIGINT));
  // Threads started later inherit the mask.
  EXPECT_TRUE(std::async(std::launch::async, [] { return blockedHere(SIGTERM); }).get());
  EXPECT_FALSE(s->context()->Stopped());

  kill(getpid(), SIGTERM);
  s->context()->Wait();
  // Later signals are still taken while installed.
  kill(getpid(), SIGINT);
  kill(getpid(), SIGTERM);

  s->Stop();
  EXPECT_FALSE(blockedHere(SIGTERM));  // the default effect is back
  EXPECT_FALSE(blockedHere(SIGINT));
  s->Stop();  // idempotent
}

TEST(SignalContextTest, StopWithoutSignal) {
  auto s = SignalContext::Install({SIGINT, SIGTERM});
  base::ContextPtr ctx = s->context();
  bool ran = false;
  ctx->OnStop([&] { ran = true; });
  s.reset();  // destruction stops and uninstalls
  EXPECT_TRUE(ctx->Stopped());
  EXPECT_TRUE(ran);
  EXPECT_FALSE(blockedHere(SIGTERM));
}

TEST(SignalContextTest, KeepsSignalsBlockedBeforeInstall) {
  sigset_t usr;
  sigemptyset(&usr);
  sigaddset(&usr, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &usr, nullptr);
  {
    auto s = SignalContext::Install({SIGINT});
    kill(getpid(), SIGINT);
    s->context()->Wait();
  }
  EXPECT_TRUE(blockedHere(SIGUSR2));  // the previous mask is restored, not cleared
  EXPECT_FALSE(blockedHere(SIGINT));
  pthread_sigmask(SIG_UNBLOCK, &usr, nullptr);
}

TEST(SignalContextTest, ReloadSignalsRunTheHookAndNeverEndAnything) {
  auto s = SignalContext::Install({SIGINT, SIGTERM}, {SIGHUP});
  EXPECT_TRUE(blockedHere(SIGHUP));
  std::promise<void> first, second;
  int calls = 0;
  s->OnReload([&] {
    calls++;
    if (calls == 1) first.set_value();
    if (calls == 2) second.set_value();
  });
  kill(getpid(), SIGHUP);
  first.get_future().wait();
  EXPECT_FALSE(s->context()->Stopped());
  kill(getpid(), SIGHUP);
  second.get_future().wait();
  EXPECT_FALSE(s->context()->Stopped());

  // A stop signal still stops.
  kill(getpid(), SIGTERM);
  s->context()->Wait();
  s->Stop();
  EXPECT_FALSE(blockedHere(SIGHUP));
  // After Stop the reload signal is ignored: this process goes on.
  kill(getpid(), SIGHUP);
  EXPECT_EQ(calls, 2);
}

}  // namespace
}  // namespace tarvelo
