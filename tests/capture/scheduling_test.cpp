// What the sampling thread is scheduled with, and the one line that says so,
// on a system whose answers the test chooses: the calls are a table, so no
// test needs (or gets) real-time rights.
#include "scheduling.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <optional>
#include <string>

namespace quillon::capture {
namespace {

// What the played system answers, and what it was asked.
struct PlayedSystem {
  // The played calls return these three as they are: 0 grants the request, and an errno value such
  // as EPERM refuses it.
  int memory = 0;
  int fifo = 0;
  int pin = 0;
  // -1 marks a call that was not made, since neither the expected priority nor a CPU number in the
  // table is negative.
  int fifo_priority = -1;
  int pinned_cpu = -1;
  int calls = 0;
};
// The lambdas below capture nothing and reach this object by name, so a test sets the answers here
// before the call and reads here afterwards what was asked.
PlayedSystem played;

SchedulerCalls played_calls() {
  return {[] {
            ++played.calls;
            return played.memory;
          },
          [](pthread_t, int priority) {
            // The priority is noted before the answer is given, so a refused request can still be
            // checked for what it asked.
            ++played.calls;
            played.fifo_priority = priority;
            return played.fifo;
          },
          [](pthread_t, int cpu) {
            ++played.calls;
            played.pinned_cpu = cpu;
            return played.pin;
          }};
}

// One row holds the request (realtime, cpu, rate), then the system's three answers, then the
// expected outcome.
struct SchedulingCase {
  const char *name;
  bool realtime;
  std::optional<int> cpu;
  unsigned rate;
  int memory_error;
  int fifo_error;
  int pin_error;
  // In the table this follows the SCHED_FIFO answer alone: memory that could not be locked
  // (ENOMEM) or a refused CPU (EINVAL) still leaves it true, and the notice tells of the refusal.
  bool granted;
  const char *notice;
};

class Scheduling : public testing::TestWithParam<SchedulingCase> {
 protected:
  // The played system is shared by every case, so it is reset first; otherwise a priority or CPU
  // left by one case could satisfy the checks of the next.
  void SetUp() override { played = PlayedSystem{}; }
};

TEST_P(Scheduling, SaysOnceWhatTheSamplingThreadRunsWith) {
  const SchedulingCase &c = GetParam();
  played.memory = c.memory_error;
  played.fifo = c.fifo_error;
  played.pin = c.pin_error;
  SchedulingRequest request;
  request.realtime = c.realtime;
  request.cpu = c.cpu;
  request.rate = c.rate;
  const SchedulingOutcome outcome = apply_scheduling(played_calls(), pthread_self(), request);
  EXPECT_EQ(outcome.realtime, c.granted);
  // The whole text is compared, so an empty expected notice demands silence. In the first case
  // every call would answer EPERM, and still nothing may be said because nothing was asked.
  EXPECT_EQ(outcome.notice, c.notice);
  if (c.realtime) {
    EXPECT_EQ(played.fifo_priority, kRealtimePriority);
  }
  // Checked for a refused CPU too: in NoSuchCpu the request for CPU 7 must reach the pin call,
  // which then answers EINVAL.
  if (c.cpu) {
    EXPECT_EQ(played.pinned_cpu, *c.cpu);
  }
}

// The rate matters for the wording only where scheduling stays normal: refused at 10000 Hz the
// notice expects skipped rows under load, while refused at 1000 Hz it says rows may be skipped
// when the machine is very busy. So 1 kHz itself belongs to the milder text.
INSTANTIATE_TEST_SUITE_P(
    Systems, Scheduling,
    testing::Values(
        SchedulingCase{"NothingAskedNothingSaid", false, std::nullopt, 10000, EPERM, EPERM, EPERM,
                       false, ""},
        SchedulingCase{"Granted", true, std::nullopt, 1000, 0, 0, 0, true,
                       "real-time scheduling: SCHED_FIFO priority 80, memory locked"},
        SchedulingCase{"GrantedAndPinned", true, 1, 10000, 0, 0, 0, true,
                       "real-time scheduling: SCHED_FIFO priority 80, memory locked, sampling "
                       "thread on CPU 1"},
        SchedulingCase{"NoRightsAbove1kHz", true, std::nullopt, 10000, EPERM, EPERM, 0, false,
                       "real-time scheduling refused by the system (mlockall: Operation not "
                       "permitted; SCHED_FIFO priority 80: Operation not permitted): capturing "
                       "with normal scheduling: expect skipped rows under load above 1 kHz"},
        SchedulingCase{"NoRightsAt1kHz", true, std::nullopt, 1000, 0, EPERM, 0, false,
                       "real-time scheduling refused by the system (SCHED_FIFO priority 80: "
                       "Operation not permitted): capturing with normal scheduling: rows may be "
                       "skipped when the machine is very busy"},
        SchedulingCase{"FifoWithoutLockedMemory", true, std::nullopt, 10000, ENOMEM, 0, 0, true,
                       "real-time scheduling: SCHED_FIFO priority 80, memory not locked "
                       "(refused by the system: mlockall: Cannot allocate memory)"},
        SchedulingCase{"PinnedOnly", false, 0, 5000, 0, 0, 0, false,
                       "capturing with normal scheduling: expect skipped rows under load above 1 "
                       "kHz, sampling thread on CPU 0"},
        SchedulingCase{"NoSuchCpu", true, 7, 1000, 0, 0, EINVAL, true,
                       "real-time scheduling: SCHED_FIFO priority 80, memory locked (refused by "
                       "the system: CPU 7: Invalid argument)"}),
    [](const testing::TestParamInfo<SchedulingCase> &info) { return info.param.name; });

TEST(Scheduling, TheSystemsCallsPinToACpuThatExists) {
  // The one real call a test may make: pinning this thread to CPU 0, which
  // every machine has, then back to where it may run.
  cpu_set_t before;
  ASSERT_EQ(pthread_getaffinity_np(pthread_self(), sizeof before, &before), 0);
  const SchedulerCalls calls = SchedulerCalls::system();
  if (CPU_ISSET(0, &before) == 0) GTEST_SKIP() << "this test may not run on CPU 0";
  EXPECT_EQ(calls.pin(pthread_self(), 0), 0);
  // Once the affinity is set the thread has been moved to an allowed CPU, and 0 is the one left,
  // so this checks the effect and not just the return value.
  EXPECT_EQ(sched_getcpu(), 0);
  // A CPU number below 0 must come back as an error value, not reach the CPU set as an index.
  EXPECT_EQ(calls.pin(pthread_self(), -1), EINVAL);
  // Later tests in this process run on the same thread and would stay pinned to CPU 0 without
  // this.
  ASSERT_EQ(pthread_setaffinity_np(pthread_self(), sizeof before, &before), 0);
}

}  // namespace
}  // namespace quillon::capture
