// The thread pool: every index once, on a worker of the pool; a pool whose
// threads do not all start still does the work; an exception thrown by the
// body on any thread stops the work and reaches the caller once every
// thread has been joined; a kept pool starts no thread after it is made,
// and serves calls made from several threads at once. Meant for the tsan
// preset as much as the others.
#include "tools/lib/bake/parallel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <new>
#include <set>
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
// by the threads that did start (the caller's at least), less the half of
// them that the pool lets go to leave room, and the starter is not asked
// again after it failed.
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
    const int kept = c.starts / 2;  // of those started, besides the caller
    EXPECT_EQ(ran, kept + 1);
    EXPECT_EQ(calls, c.starts + 1);
    EXPECT_EQ(std::count_if(runs.begin(), runs.end(), [](const auto& n) { return n != 1; }), 0);
    // No index went to a worker that never started, or was let go.
    for (int w = kept + 1; w < kThreads; ++w) EXPECT_EQ(byWorker[static_cast<size_t>(w)], 0);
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

// A kept pool runs every call on the threads it started when it was made
// (none more: the same few thread ids across many calls), each index once
// and on a worker numbered within the pool, and goes on after a call whose
// body threw.
TEST(ThreadPool, KeepsItsThreadsFromCallToCall) {
  constexpr int kThreads = 4, kCalls = 300;
  grazel::ThreadPool pool(kThreads);
  ASSERT_EQ(pool.Threads(), kThreads);
  std::mutex lock;
  std::set<std::thread::id> seen;
  for (int call = 0; call < kCalls; ++call) {
    const int count = 1 + call % 37;
    std::vector<std::atomic<int>> runs(static_cast<size_t>(count));
    std::atomic<int> outside{0};
    pool.For(count, [&](int i, int worker) {
      runs[static_cast<size_t>(i)]++;
      if (worker < 0 || worker >= kThreads) outside++;
      const std::lock_guard<std::mutex> hold(lock);
      seen.insert(std::this_thread::get_id());
    });
    ASSERT_EQ(std::count_if(runs.begin(), runs.end(), [](const auto& n) { return n != 1; }), 0);
    ASSERT_EQ(outside, 0);
    if (call == kCalls / 2) {
      EXPECT_THROW(pool.For(100,
                            [](int i, int) {
                              if (i == 50) throw std::length_error("once");
                            }),
                   std::length_error);
    }
  }
  EXPECT_LE(seen.size(), static_cast<size_t>(kThreads));
}

// Threads that cannot be started are done without in a kept pool too, and
// those let go take no work.
TEST(ThreadPool, WorksOnTheThreadsThatStarted) {
  int calls = 0;
  grazel::ThreadPool pool(8, FailingAfter(4, Failure::kSystem, calls));
  EXPECT_EQ(pool.Threads(), 3);  // two of the four kept, and the caller
  for (int round = 0; round < 3; ++round) {
    std::atomic<int> sum{0};
    pool.For(1000, [&](int i, int worker) {
      EXPECT_LT(worker, 3);
      sum += i;
    });
    EXPECT_EQ(sum, 999 * 1000 / 2);
  }
}

// Calls made at once from several threads, one of them asked first, share
// the pool: each runs every index of its own once, on workers numbered
// apart within the call, and one's exception reaches its own caller alone.
TEST(ThreadPool, ServesCallsFromSeveralThreadsAtOnce) {
  constexpr int kThreads = 4, kCallers = 3, kCount = 2000;
  grazel::ThreadPool pool(kThreads);
  std::vector<std::vector<std::atomic<int>>> runs(kCallers);
  for (auto& r : runs) r = std::vector<std::atomic<int>>(kCount);
  std::atomic<int> clashes{0};
  std::atomic<int> thrown{0};
  std::vector<std::thread> callers;
  for (int c = 0; c < kCallers; ++c) {
    callers.emplace_back([&, c] {
      // Which thread holds each worker number of this call, at any moment.
      std::vector<std::atomic<int>> holders(kThreads);
      const auto body = [&](int i, int worker) {
        if (holders[static_cast<size_t>(worker)]++ != 0) clashes++;
        runs[static_cast<size_t>(c)][static_cast<size_t>(i)]++;
        std::this_thread::yield();
        holders[static_cast<size_t>(worker)]--;
      };
      pool.For(kCount, body, c == 1);
      try {
        pool.For(
            kCount,
            [&](int i, int) {
              if (c == 2 && i == 7) throw std::length_error("caller 2's");
            },
            c == 1);
      } catch (const std::length_error&) {
        thrown += c == 2 ? 1 : 100;
      }
    });
  }
  for (std::thread& t : callers) t.join();
  for (const auto& r : runs)
    EXPECT_EQ(std::count_if(r.begin(), r.end(), [](const auto& n) { return n != 1; }), 0);
  EXPECT_EQ(clashes, 0);
  EXPECT_EQ(thrown, 1);
}

}  // namespace
