// The work-stealing pool: every task runs exactly once whatever the thread count, also when the
// work meets threads that have gone to sleep; sleeping threads are woken for work, and a join
// waiting on a stolen task is woken when it is done; idle threads sleep; failures travel to the
// waiting thread unchanged; the process-wide pool's creation and its failed state, and a forked
// child that finds the parent's pool without threads.
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/failure.hpp"
#include "platform/pool.hpp"
#include "process_support.hpp"

#if QUILT_TEST_HAS_FORK
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#if defined(__SANITIZE_THREAD__)
// The fork tests fork while pool threads exist, and the child starts threads of its own: that is
// the very situation they check. ThreadSanitizer refuses it unless told otherwise.
extern "C" const char* __tsan_default_options() { return "die_after_fork=0"; }
#endif

namespace quilt::platform {
namespace {

// Keeps a thread busy for a while without touching memory another thread reads.
void busy_work(unsigned iterations) {
  for (unsigned k = 0; k < iterations; ++k) {
    asm volatile("" : "+r"(k));  // keeps the loop from being folded away
  }
}

Owned<ThreadPool> start_pool(std::size_t threads) {
  PoolStart started = ThreadPool::start(PoolConfig{threads, default_stack_size});
  EXPECT_TRUE(started.pool) << started.failure;
  return std::move(started.pool);
}

struct TaskFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Covers [begin, end) by recursive halving down to single indices, as a data-parallel loop
// does, and counts every visit of every index. The visit of `failing_index`, if it is in range,
// throws `failure_message` after counting.
void visit_by_halving(ThreadPool& pool, std::size_t begin, std::size_t end, std::vector<std::atomic<int>>& visits,
                      std::size_t failing_index = SIZE_MAX, const std::string& failure_message = "") {
  if (end - begin == 1) {
    visits[begin].fetch_add(1, std::memory_order_relaxed);
    if (begin == failing_index) throw TaskFailure(failure_message);
    return;
  }
  const std::size_t middle = begin + (end - begin) / 2;
  pool.join([&] { visit_by_halving(pool, begin, middle, visits, failing_index, failure_message); },
            [&](bool) { visit_by_halving(pool, middle, end, visits, failing_index, failure_message); });
}

// Ends the process with a message when the step it guards does not finish: a lost wake-up shows
// as a hang, and this turns the hang into a failure that names the step. The limit is far beyond
// any run, however slow, so it says nothing about speed.
class Watchdog {
 public:
  explicit Watchdog(const char* step) : step_(step), thread_([this] { watch(); }) {}
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      finished_ = true;
    }
    wake_.notify_one();
    thread_.join();
  }

 private:
  void watch() {
    std::unique_lock lock(mutex_);
    if (!wake_.wait_for(lock, std::chrono::minutes(3), [this] { return finished_; })) {
      std::fprintf(stderr, "never finished: %s\n", step_);
      std::abort();
    }
  }

  const char* step_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool finished_ = false;  // guarded by mutex_
  std::thread thread_;     // last: starts once the members above exist
};

using ThreadId = std::uint64_t;  // the system's id of a thread (testing_support::os_thread_id)

// Whether the kernel lists this process's threads and their states under the ids the threads know
// themselves by (/proc/self/task/<id>: Linux; not a Windows program under wine, whose thread ids
// are wine's own).
bool thread_states_readable() {
  return std::filesystem::exists("/proc/self/task/" + std::to_string(testing_support::os_thread_id()));
}

// State letter ('S' sleeping, 'R' running, ...) and processor time in clock ticks of one of this
// process's threads, from /proc/self/task/<tid>/stat.
struct ThreadStat {
  char state = '?';
  unsigned long long cpu_ticks = 0;
};

ThreadStat thread_stat(ThreadId tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  ThreadStat result;
  const auto close = line.rfind(')');
  if (close == std::string::npos) return result;
  std::istringstream fields(line.substr(close + 2));
  std::string skipped;
  fields >> result.state;
  for (int field = 4; field <= 13; ++field) fields >> skipped;  // ppid .. cmajflt
  unsigned long long user = 0;
  unsigned long long system = 0;
  fields >> user >> system;
  result.cpu_ticks = user + system;
  return result;
}

// Runs one job whose T leaves each wait until all T are running at once, so it completes only
// when every thread of the pool has joined in (however many of them were asleep when it was
// handed over, and however many the hand-over woke: `helpers`). Returns the thread ids that ran
// the leaves.
std::set<ThreadId> run_on_every_thread_at_once(ThreadPool& pool, std::size_t helpers = 1) {
  const std::size_t count = pool.thread_count();
  std::vector<ThreadId> tids(count, 0);
  std::atomic<std::size_t> arrived{0};
  std::function<void(std::size_t, std::size_t)> spread = [&](std::size_t begin, std::size_t end) {
    if (end - begin == 1) {
      tids[begin] = testing_support::os_thread_id();
      arrived.fetch_add(1);
      while (arrived.load() < count) std::this_thread::yield();
      return;
    }
    const std::size_t middle = begin + (end - begin) / 2;
    pool.join([&] { spread(begin, middle); }, [&](bool) { spread(middle, end); });
  };
  Watchdog watchdog("a job that needs every pool thread at once");
  pool.run_and_wait([&](bool) { spread(0, count); }, helpers);
  return std::set<ThreadId>(tids.begin(), tids.end());
}

// Waits until every thread in `tids` is blocked. Returns false if that does not happen. Where the
// threads' states cannot be read, it gives them the while in which they normally go to sleep,
// so that the hand-overs that follow still meet sleeping threads most of the time.
bool all_come_to_rest(const std::set<ThreadId>& tids) {
  if (!thread_states_readable()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    return true;
  }
  for (int attempt = 0; attempt < 5000; ++attempt) {
    bool resting = true;
    for (ThreadId tid : tids) resting = resting && thread_stat(tid).state == 'S';
    if (resting) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

class PoolSweep : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PoolSweep, EveryTaskRunsExactlyOnceForEverySize) {
  auto pool = start_pool(GetParam());
  ASSERT_EQ(pool->thread_count(), GetParam());
  const std::set<ThreadId> pool_threads = run_on_every_thread_at_once(*pool);
  // Each size twice: handed to threads still searching from the previous job, and to a pool
  // whose threads have all gone to sleep; the even sizes wake every thread at the hand-over.
  for (bool after_rest : {false, true}) {
    for (std::size_t size : {1u, 2u, 3u, 7u, 64u, 1000u, 4099u}) {
      if (after_rest) {
        ASSERT_TRUE(all_come_to_rest(pool_threads));
      }
      std::vector<std::atomic<int>> visits(size);
      pool->run_and_wait([&](bool) { visit_by_halving(*pool, 0, size, visits); }, size % 2 == 0 ? GetParam() : 1);
      for (std::size_t i = 0; i < size; ++i) {
        ASSERT_EQ(visits[i].load(), 1) << "index " << i << " of " << size << (after_rest ? ", after rest" : "");
      }
    }
  }
}

TEST_P(PoolSweep, SleepingThreadsAreWokenForWorkThatNeedsThemAll) {
  auto pool = start_pool(GetParam());
  const std::set<ThreadId> first = run_on_every_thread_at_once(*pool);
  EXPECT_EQ(first.size(), GetParam());
  // Woken one by one, each by the thread before, and woken together by the hand-over: fewer
  // than the job needs, as many, more than the pool has.
  for (const std::size_t helpers : {std::size_t{1}, std::size_t{2}, GetParam(), GetParam() + 3}) {
    for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(all_come_to_rest(first));
      EXPECT_EQ(run_on_every_thread_at_once(*pool, helpers), first) << "helpers " << helpers << ", round " << round;
    }
  }
}

TEST_P(PoolSweep, ThreadsWokenForAJobTheyFindDoneSleepAgain) {
  auto pool = start_pool(GetParam());
  const std::set<ThreadId> threads = run_on_every_thread_at_once(*pool);
  Watchdog watchdog("jobs handed over for more threads than they keep busy");
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(all_come_to_rest(threads));
    // Every thread is woken, one runs the job, and the others find nothing.
    int ran = 0;
    pool->run_and_wait([&](bool) { ++ran; }, GetParam());
    EXPECT_EQ(ran, 1);
  }
  // They went back to sleep counted right: a job that needs all of them still wakes them all.
  ASSERT_TRUE(all_come_to_rest(threads));
  EXPECT_EQ(run_on_every_thread_at_once(*pool), threads);
}

TEST_P(PoolSweep, AJoinWaitingForAStolenTaskIsWokenWhenItIsDone) {
  if (GetParam() < 2) GTEST_SKIP() << "a task can only be stolen by a second thread";
  auto pool = start_pool(GetParam());
  Watchdog watchdog("a join whose second task was stolen");
  for (int round = 0; round < 5; ++round) {
    std::atomic<bool> second_started{false};
    bool migrated = false;
    pool->run_and_wait([&](bool) {
      migrated = pool->join(
          // Returns only once another thread has taken up the second task (a sleeping one has to
          // be woken for it), so the join must wait for that thread.
          [&] {
            while (!second_started.load()) std::this_thread::yield();
          },
          [&](bool) {
            second_started = true;
            // Long enough that the waiting thread gives up searching and sleeps.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          });
    });
    EXPECT_TRUE(migrated) << "round " << round;
  }
}

TEST_P(PoolSweep, ManyCallersAtOnceEachGetTheirOwnWorkAndFailure) {
  auto pool = start_pool(GetParam());
  constexpr int callers = 24;
  constexpr int calls_each = 40;
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  std::atomic<int> wrong_visits{0};
  std::atomic<int> wrong_failures{0};
  for (int caller = 0; caller < callers; ++caller) {
    threads.emplace_back([&, caller] {
      while (!go.load()) std::this_thread::yield();
      for (int call = 0; call < calls_each; ++call) {
        const std::size_t size = static_cast<std::size_t>(1 + (caller * 37 + call * 11) % 300);
        // Every fifth call fails at one index; the message names the caller and the call.
        const bool fails = (caller + call) % 5 == 0;
        const std::size_t failing_index = fails ? static_cast<std::size_t>(call * 7) % size : SIZE_MAX;
        const std::string expected = fails ? "caller " + std::to_string(caller) + " call " + std::to_string(call) : "";
        std::vector<std::atomic<int>> visits(size);
        std::string message;
        try {
          pool->run_and_wait([&](bool) { visit_by_halving(*pool, 0, size, visits, failing_index, expected); });
        } catch (const TaskFailure& failure) {
          message = failure.what();
        }
        if (message != expected) wrong_failures.fetch_add(1);
        // A failing index does not cancel the others: every index is still visited once.
        for (auto& v : visits) {
          if (v.load() != 1) wrong_visits.fetch_add(1);
        }
        // Now and then a pause, so that hand-overs also meet a pool whose threads sleep.
        if (call % 8 == 7) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong_visits.load(), 0);
  EXPECT_EQ(wrong_failures.load(), 0);
}

TEST_P(PoolSweep, IdleThreadsSleepAndUseNoProcessorTime) {
  if (!thread_states_readable()) {
    GTEST_SKIP() << "no thread of this process listed under its own id in /proc/self/task: "
                    "the threads' states and times cannot be read";
  }
  auto pool = start_pool(GetParam());
  const std::set<ThreadId> pool_threads = run_on_every_thread_at_once(*pool);
  std::vector<std::atomic<int>> visits(10000);
  pool->run_and_wait([&](bool) { visit_by_halving(*pool, 0, visits.size(), visits); });
  // After a brief search for work every pool thread blocks...
  ASSERT_TRUE(all_come_to_rest(pool_threads));
  std::vector<unsigned long long> before;
  for (ThreadId tid : pool_threads) before.push_back(thread_stat(tid).cpu_ticks);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // ...and stays blocked: not a single clock tick of processor time while nothing is handed over.
  std::size_t k = 0;
  for (ThreadId tid : pool_threads) {
    const ThreadStat now = thread_stat(tid);
    EXPECT_EQ(now.state, 'S') << "thread " << tid;
    EXPECT_EQ(now.cpu_ticks, before[k++]) << "thread " << tid;
  }
}

INSTANTIATE_TEST_SUITE_P(ThreadCounts, PoolSweep, ::testing::Values(1, 2, 3, 8, 16));

// Whether the owner of a join (the thread that runs its first task) parks while the second task,
// taken up by another thread, runs for `task_length`: that task watches the owner's state from
// the moment the first task is done.
bool owner_parks_during_stolen_task(ThreadPool& pool, std::chrono::milliseconds task_length) {
  Watchdog watchdog("a join whose owner waits for a stolen task");
  std::atomic<ThreadId> owner{0};
  std::atomic<bool> second_started{false};
  bool parked = false;
  pool.run_and_wait([&](bool) {
    pool.join(
        [&] {
          while (!second_started.load()) std::this_thread::yield();
          owner = testing_support::os_thread_id();
        },
        [&](bool) {
          second_started = true;
          while (owner.load() == 0) std::this_thread::yield();
          const auto end = std::chrono::steady_clock::now() + task_length;
          while (!parked && std::chrono::steady_clock::now() < end) {
            parked = thread_stat(owner.load()).state == 'S';
            std::this_thread::sleep_for(std::chrono::microseconds(500));
          }
        });
  });
  return parked;
}

TEST(Pool, AJoinsOwnerSearchesThroughAStolenTaskShorterThanItsWindow) {
  if (!thread_states_readable()) {
    GTEST_SKIP() << "no thread of this process listed under its own id in /proc/self/task: "
                    "whether the owner sleeps cannot be read";
  }
  // Windows far from the task's length either way, so that a loaded machine cannot blur them.
  struct Case {
    std::chrono::microseconds join_search_length;
    std::chrono::milliseconds task_length;
    bool parks;
  };
  const Case cases[] = {
      {std::chrono::seconds(10), std::chrono::milliseconds(30), false},
      {std::chrono::microseconds(50), std::chrono::milliseconds(2000), true},
  };
  for (const Case& c : cases) {
    PoolStart started = ThreadPool::start(PoolConfig{2, default_stack_size, c.join_search_length});
    ASSERT_TRUE(started.pool) << started.failure;
    EXPECT_EQ(owner_parks_during_stolen_task(*started.pool, c.task_length), c.parks)
        << "a window of " << c.join_search_length.count() << " µs";
  }
}

TEST(Pool, MembershipIsPerPool) {
  auto pool = start_pool(2);
  auto other = start_pool(1);
  EXPECT_FALSE(pool->is_member_thread());
  bool member_inside = false;
  bool member_of_other = true;
  pool->run_and_wait([&](bool) {
    member_inside = pool->is_member_thread();
    member_of_other = other->is_member_thread();
  });
  EXPECT_TRUE(member_inside);
  EXPECT_FALSE(member_of_other);
}

TEST(Pool, HandedOverJobRunsMigratedAndInlineFromAMember) {
  auto pool = start_pool(2);
  bool outer_migrated = false;
  bool inner_ran_on_same_thread = false;
  pool->run_and_wait([&](bool migrated) {
    outer_migrated = migrated;
    const auto outer_thread = std::this_thread::get_id();
    pool->run_and_wait([&](bool) { inner_ran_on_same_thread = std::this_thread::get_id() == outer_thread; });
  });
  EXPECT_TRUE(outer_migrated);
  EXPECT_TRUE(inner_ran_on_same_thread);
}

TEST(Pool, JoinReportsWhetherTheSecondTaskMovedToAnotherThread) {
  auto pool = start_pool(4);
  int moved = 0;
  for (int round = 0; round < 200; ++round) {
    std::thread::id first_thread;
    std::thread::id second_thread;
    bool told_to_second = false;
    bool returned = false;
    pool->run_and_wait([&](bool) {
      returned = pool->join(
          [&] {
            first_thread = std::this_thread::get_id();
            // Long enough that an idle thread usually takes up the second task.
            busy_work(200000);
          },
          [&](bool migrated) {
            second_thread = std::this_thread::get_id();
            told_to_second = migrated;
          });
    });
    ASSERT_EQ(returned, told_to_second);
    ASSERT_EQ(returned, first_thread != second_thread);
    moved += returned ? 1 : 0;
  }
  // On a single-processor machine the second task may always come back to its own thread;
  // the agreement above is what must hold.
  RecordProperty("moved", moved);
}

TEST(Pool, JoinOnOneThreadRunsTheSecondTaskItself) {
  auto pool = start_pool(1);
  bool returned = true;
  bool told = true;
  pool->run_and_wait([&](bool) { returned = pool->join([] {}, [&](bool migrated) { told = migrated; }); });
  EXPECT_FALSE(returned);
  EXPECT_FALSE(told);
}

// Runs one join inside the pool and returns the message of what it threw ("" for nothing),
// checking that neither task was cut short.
std::string failure_of_join(ThreadPool& pool, bool first_fails, bool second_fails) {
  std::atomic<bool> first_finished{false};
  std::atomic<bool> second_finished{false};
  std::string message;
  try {
    pool.run_and_wait([&](bool) {
      pool.join(
          [&] {
            first_finished = true;
            if (first_fails) throw TaskFailure("first");
          },
          [&](bool) {
            // The sibling of a failing task still runs to its end.
            busy_work(100000);
            second_finished = true;
            if (second_fails) throw TaskFailure("second");
          });
    });
  } catch (const TaskFailure& failure) {
    message = failure.what();
  }
  EXPECT_TRUE(first_finished.load());
  EXPECT_TRUE(second_finished.load());
  return message;
}

TEST(Pool, JoinPrefersTheFirstTasksFailureAndNeverCancelsTheSibling) {
  struct Case {
    bool first_fails;
    bool second_fails;
    const char* expected;
  };
  const Case cases[] = {{false, false, ""}, {true, false, "first"}, {false, true, "second"}, {true, true, "first"}};
  for (std::size_t threads : {1u, 2u, 8u}) {
    auto pool = start_pool(threads);
    for (const Case& c : cases) {
      for (int round = 0; round < 20; ++round) {
        EXPECT_EQ(failure_of_join(*pool, c.first_fails, c.second_fails), c.expected)
            << threads << " threads, first fails " << c.first_fails << ", second fails " << c.second_fails;
      }
    }
  }
}

TEST(Pool, FailureReachesTheWaitingThreadAsTheSameObject) {
  auto pool = start_pool(3);
  const InternalFailure* thrown = nullptr;
  try {
    pool->run_and_wait([&](bool) {
      pool->join([] {},
                 [&](bool) {
                   InternalFailure failure(Text("row failed"));
                   // Remember where the object lives once it is in flight.
                   try {
                     throw failure;
                   } catch (const InternalFailure& in_flight) {
                     thrown = &in_flight;
                     throw;
                   }
                 });
    });
    FAIL() << "nothing was thrown";
  } catch (const InternalFailure& caught) {
    EXPECT_STREQ(caught.what(), "row failed");
    EXPECT_EQ(&caught, thrown);
  }
  // The pool keeps serving after a failure.
  int ran = 0;
  pool->run_and_wait([&](bool) { ++ran; });
  EXPECT_EQ(ran, 1);
}

TEST(Pool, DeepNestingBeyondTheDequeCapacityStillCompletes) {
  auto pool = start_pool(2);
  // A chain of joins nested 600 deep, each offering its second task: the deque (256 entries)
  // fills up and the later second tasks run inline.
  std::atomic<int> count{0};
  std::function<void(int)> nest = [&](int depth) {
    if (depth == 0) return;
    pool->join([&] { nest(depth - 1); }, [&](bool) { count.fetch_add(1); });
  };
  pool->run_and_wait([&](bool) { nest(600); });
  EXPECT_EQ(count.load(), 600);
}

TEST(Pool, StartFailureNamesTheThreadAndTheSystemsError) {
  // No system can give a thread a stack this large, so the first thread's start fails.
  PoolStart started = ThreadPool::start(PoolConfig{4, std::size_t{1} << 60});
  EXPECT_FALSE(started.pool);
  EXPECT_EQ(started.failure.find("failed to start pool thread 1 of 4: "), 0u) << started.failure;
  EXPECT_NE(started.failure.find("(os error "), Text::npos) << started.failure;
}

// The tests below run their scenarios in forked children: each needs a process in which the
// global pool has never been created, or forks on purpose.
#if QUILT_TEST_HAS_FORK

std::size_t thread_count_of_process() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// Runs `body` in a forked child and returns its exit status; the child's standard error goes
// to `child_stderr`. A child that hangs is killed after `seconds`.
int run_in_child(const std::function<int()>& body, std::string* child_stderr = nullptr, unsigned seconds = 60) {
  int pipe_fds[2];
  if (pipe(pipe_fds) != 0) return -1;
  const pid_t child = fork();
  if (child == 0) {
    close(pipe_fds[0]);
    dup2(pipe_fds[1], 2);
    alarm(seconds);
    std::_Exit(body());
  }
  close(pipe_fds[1]);
  std::string output;
  char buffer[4096];
  ssize_t got;
  while ((got = read(pipe_fds[0], buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(got));
  close(pipe_fds[0]);
  int status = 0;
  waitpid(child, &status, 0);
  if (child_stderr != nullptr) *child_stderr = output;
  return status;
}

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// A joined thread can stay listed in /proc for a moment after pthread_join returns.
bool thread_count_settles_at(std::size_t expected) {
  for (int attempt = 0; attempt < 500; ++attempt) {
    if (thread_count_of_process() == expected) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// The process's thread count before a pool starts. A sanitizer may start a helper thread of its
// own at the first thread creation, so one throwaway thread goes first.
std::size_t baseline_thread_count() {
  std::thread([] {}).join();
  std::size_t count = thread_count_of_process();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const std::size_t now = thread_count_of_process();
    if (now == count) break;
    count = now;
  }
  return count;
}

TEST(Pool, ThreadsStartedBeforeAFailedStartAreStopped) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "sanitizers reserve shadow memory that an address-space limit cannot accommodate";
#else
  // Room in the address space for two more 256 MiB stacks but not three: threads 1 and 2
  // start, thread 3 fails, and the pool must take the first two down again.
  std::string stderr_text;
  const int status = run_in_child(
      [] {
        if (!thread_count_settles_at(1)) return 9;
        constexpr std::size_t stack = std::size_t{256} << 20;
        std::ifstream statm("/proc/self/statm");
        std::size_t pages = 0;
        statm >> pages;
        const std::size_t in_use = pages * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
        const rlimit limit{in_use + 2 * stack + stack / 2, RLIM_INFINITY};
        if (setrlimit(RLIMIT_AS, &limit) != 0) return 10;
        PoolStart started = ThreadPool::start(PoolConfig{4, stack});
        if (started.pool) return 11;
        if (started.failure.find("failed to start pool thread 3 of 4: ") != 0) {
          std::fprintf(stderr, "%s\n", started.failure.c_str());
          return 12;
        }
        return thread_count_settles_at(1) ? 0 : 13;
      },
      &stderr_text);
  EXPECT_EQ(exit_code(status), 0) << stderr_text;
#endif
}

TEST(GlobalPool, SizeComesFromTheSettingAndAllThreadsStartAtCreation) {
  const int status = run_in_child([] {
    setenv("QUILT_NUM_THREADS", "5", 1);
    const std::size_t before = baseline_thread_count();
    ThreadPool& pool = global_pool();
    if (pool.thread_count() != 5) return 10;
    if (thread_count_of_process() != before + 5) return 11;
    if (&global_pool() != &pool) return 12;
    // Read once: a later change of the setting changes nothing.
    setenv("QUILT_NUM_THREADS", "2", 1);
    if (global_pool().thread_count() != 5) return 13;
    return 0;
  });
  EXPECT_EQ(exit_code(status), 0);
}

TEST(GlobalPool, ConcurrentFirstCallsShareOneCreation) {
  const int status = run_in_child([] {
    setenv("QUILT_NUM_THREADS", "3", 1);
    const std::size_t before = baseline_thread_count();
    std::vector<ThreadPool*> seen(8, nullptr);
    std::vector<std::thread> callers;
    for (auto& slot : seen) callers.emplace_back([&slot] { slot = &global_pool(); });
    for (auto& t : callers) t.join();
    for (auto* p : seen) {
      if (p != seen[0]) return 10;
    }
    // The callers are gone; what remains beyond the baseline is the one pool's threads.
    if (!thread_count_settles_at(before + 3)) return 11;
    return 0;
  });
  EXPECT_EQ(exit_code(status), 0);
}

TEST(GlobalPool, FailedCreationIsPermanentAndReported) {
  std::string stderr_text;
  const int status = run_in_child(
      [] {
        setenv("QUILT_NUM_THREADS", "3", 1);
        setenv("QUILT_MIN_STACK", "1152921504606846976", 1);  // 2^60 bytes per thread
        std::string first;
        std::string second;
        try {
          global_pool();
          return 10;
        } catch (const InternalFailure& failure) {
          first = failure.what();
        }
        // The setting no longer matters: creation is attempted only once.
        unsetenv("QUILT_MIN_STACK");
        try {
          global_pool();
          return 11;
        } catch (const InternalFailure& failure) {
          second = failure.what();
        }
        const std::string prefix = "The global thread pool has not been initialized.: ";
        if (first.rfind(prefix + "failed to start pool thread 1 of 3: ", 0) != 0) return 12;
        if (second.rfind(prefix + "the global thread pool was already initialized", 0) != 0) return 13;
        if (second.find("failed to start pool thread 1 of 3") == std::string::npos) return 14;
        return 0;
      },
      &stderr_text);
  EXPECT_EQ(exit_code(status), 0) << stderr_text;
  // Each failing call writes its own report, naming the pool's source.
  EXPECT_NE(stderr_text.find("panicked at src/platform/global_pool.cpp:"), std::string::npos) << stderr_text;
}

double sum_of_squares_on(ThreadPool& pool, std::size_t n) {
  std::vector<double> parts(n);
  std::function<void(std::size_t, std::size_t)> fill = [&](std::size_t begin, std::size_t end) {
    if (end - begin <= 16) {
      for (std::size_t i = begin; i < end; ++i) parts[i] = static_cast<double>(i) * static_cast<double>(i);
      return;
    }
    const std::size_t middle = begin + (end - begin) / 2;
    pool.join([&] { fill(begin, middle); }, [&](bool) { fill(middle, end); });
  };
  pool.run_and_wait([&](bool) { fill(0, n); });
  double total = 0;
  for (double part : parts) total += part;
  return total;
}

TEST(GlobalPool, ForkedChildCreatesItsOwnPool) {
  // In the child the parent's threads do not exist: using the parent's pool would hang forever
  // (the alarm in run_in_child turns that into a failure).
#if defined(__SANITIZE_THREAD__)
  // The fork lands while the parent's pool threads and its busy thread run; a child that then
  // starts threads is outside what ThreadSanitizer's runtime supports (die_after_fork=0 only lets
  // it go on), and under load such a child was seen to hang in this build alone.
  GTEST_SKIP() << "ThreadSanitizer does not support starting threads in a child forked from a "
                  "multi-threaded process; the release and AddressSanitizer builds run this test";
#endif
  std::string stderr_text;
  const int status = run_in_child(
      [] {
        setenv("QUILT_NUM_THREADS", "4", 1);
        ThreadPool& parent_pool = global_pool();
        const double expected = sum_of_squares_on(parent_pool, 5000);
        // A second thread of the parent keeps calling while the fork happens.
        std::atomic<bool> stop{false};
        std::thread busy([&] {
          while (!stop.load()) sum_of_squares_on(global_pool(), 2000);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        const int grandchild = run_in_child([expected] {
          ThreadPool& child_pool = global_pool();
          if (child_pool.thread_count() != 4) return 20;
          return sum_of_squares_on(child_pool, 5000) == expected ? 0 : 21;
        });
        stop = true;
        busy.join();
        return exit_code(grandchild);
      },
      &stderr_text);
  EXPECT_EQ(exit_code(status), 0) << stderr_text;
}

TEST(GlobalPool, ForkDuringTheFirstCallLeavesTheChildAUsablePool) {
  // One thread makes the process's first global_pool() call while another forks. Whatever point
  // of the creation the fork lands on, the child has none of the parent's threads, so nothing in it
  // may still count as held by one of them: the child's own first call must return. The race is
  // narrow, so many trials run, each in a fresh process in which the pool has never been created.
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator keeps its locks across fork: a child forked while the "
                  "other thread allocates blocks in malloc, which is exactly the moment this test forks at";
#elif defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "ThreadSanitizer's fork holds the other threads back, so the interleaving does not occur";
#endif
  constexpr int trials = 400;
  for (int trial = 0; trial < trials; ++trial) {
    const int status = run_in_child(
        [trial] {
          setenv("QUILT_NUM_THREADS", "1", 1);
          std::atomic<bool> go{false};
          std::thread first_caller([&go] {
            while (!go.load()) {
            }
            global_pool();
          });
          go = true;
          // A different delay each trial moves the fork across the whole creation.
          busy_work(static_cast<unsigned>(trial) * 37u % 2500u);
          const int child = run_in_child([] { return global_pool().thread_count() == 1 ? 0 : 1; }, nullptr, 5);
          first_caller.join();
          return exit_code(child);
        },
        nullptr, 30);
    // 128 + SIGALRM: the forked child's first call never returned.
    ASSERT_EQ(exit_code(status), 0) << "trial " << trial;
  }
}

#endif  // QUILT_TEST_HAS_FORK

}  // namespace
}  // namespace quilt::platform
