// The thread pool: every index once, on a worker of the pool; a pool whose
// threads do not all start still does the work; an exception thrown by the
// body on any thread stops the work and reaches the caller once every
// thread has been joined. Meant for the tsan preset as much as the others.
#include "tools/lib/bake/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

namespace {

// Every index runs once, on a worker numbered within the pool, whatever the
// count against the threads (none, fewer than the threads, many).
TEST(ParallelFor, RunsEveryIndexOnceOnAWorkerOfThePool) {
  struct Case {
    int count, threads;
  };
  for (const Case c : {Case{0, 4}, Case{1, 1}, Case{3, 8}, Case{1000, 3}, Case{257, 0}}) {
    SCOPED_TRACE(std::to_string(c.count) + " on " + std::to_string(c.threads));
    const int workers = grazel::ThreadCount(c.threads);
    std::vector<std::atomic<int>> runs(static_cast<size_t>(c.count));
    std::atomic<int> outside{0};
    grazel::ParallelFor(c.count, c.threads, [&](int i, int worker) {
      runs[static_cast<size_t>(i)]++;
      if (worker < 0 || worker >= workers) outside++;
    });
    EXPECT_EQ(std::count_if(runs.begin(), runs.end(), [](const auto& n) { return n != 1; }), 0);
    EXPECT_EQ(outside, 0);
  }
}

// A starter that starts `starts` threads and then fails as the system
// fails: no thread left to make, no memory, or nothing given back.
enum class Failure { kSystem, kMemory, kNoThread };

grazel::ThreadStarter FailingAfter(int starts, Failure failure, int& calls) {
  return [starts, failure, &calls](std::function<void()> work) {
    if (calls++ < starts) return std::thread(std::move(work));
    switch (failure) {
      case Failure::kSystem:
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
      case Failure::kMemory:
        throw std::bad_alloc();
      case Failure::kNoThread:
        break;
    }
    return std::thread();
  };
}

// Threads that cannot be started are done without: the work is done once,
// by the threads that did start (the caller's at least), and the starter is
// not asked again after it failed.
TEST(ParallelFor, WorksOnTheThreadsThatStarted) {
  struct Case {
    int starts;
    Failure failure;
  };
  for (const Case c :
       {Case{0, Failure::kSystem}, Case{2, Failure::kSystem}, Case{0, Failure::kMemory},
        Case{5, Failure::kMemory}, Case{3, Failure::kNoThread}}) {
    SCOPED_TRACE(std::to_string(c.starts) + " started, then failure " +
                 std::to_string(static_cast<int>(c.failure)));
    constexpr int kCount = 500, kThreads = 8;
    std::vector<std::atomic<int>> runs(kCount);
    std::vector<std::atomic<int>> byWorker(kThreads);
    int calls = 0;
    const int ran = grazel::ParallelFor(
        kCount, kThreads,
        [&](int i, int worker) {
          runs[static_cast<size_t>(i)]++;
          byWorker[static_cast<size_t>(worker)]++;
        },
        FailingAfter(c.starts, c.failure, calls));
    EXPECT_EQ(ran, c.starts + 1);
    EXPECT_EQ(calls, c.starts + 1);
    EXPECT_EQ(std::count_if(runs.begin(), runs.end(), [](const auto& n) { return n != 1; }), 0);
    // No index went to a worker that never started.
    for (int w = c.starts + 1; w < kThreads; ++w) EXPECT_EQ(byWorker[static_cast<size_t>(w)], 0);
  }
}

// An exception from the body, on a worker or on the calling thread, stops
// the handing out of indices; the calls under way finish, every thread is
// joined (no call runs after the caller hears), and the first exception
// thrown reaches the caller as it was thrown.
TEST(ParallelFor, AnExceptionStopsTheWorkAndReachesTheCaller) {
  constexpr int kCount = 100000, kThreads = 4;
  for (const bool onCaller : {false, true}) {
    SCOPED_TRACE(onCaller ? "thrown on the caller's thread" : "thrown on a worker");
    std::atomic<int> calls{0}, running{0}, thrown{0};
    const auto body = [&](int, int worker) {
      running++;
      calls++;
      if ((worker == 0) == onCaller) {
        thrown++;
        running--;
        throw std::length_error(onCaller ? "on the caller" : "on a worker");
      }
      // The other side waits for the throw, then is still busy a while.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while (thrown == 0 && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      running--;
    };
    try {
      grazel::ParallelFor(kCount, kThreads, body);
      ADD_FAILURE() << "no exception";
    } catch (const std::length_error& e) {
      EXPECT_EQ(std::string(e.what()), onCaller ? "on the caller" : "on a worker");
    }
    EXPECT_EQ(running, 0);
    // A call or two a thread: none is handed out once the throw is heard.
    EXPECT_LE(calls, 2 * kThreads);
  }
}

}  // namespace
