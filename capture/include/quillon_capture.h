/* Timed capture of encoder positions: one thread samples the chosen channels
 * of one slot at absolute deadlines on the monotonic clock, another hands
 * the samples to the caller. Every deadline gives exactly one sample, in
 * order, until the capture ends; a late read and a sample lost to a full
 * buffer are flagged in it.
 *
 * The module must stay there: every QUILLON_CAPTURE_PRESENCE_EVERY(rate)
 * samples (and before deadline 0, and after the last sample) the sampling
 * thread checks that the module opened at the start still answers (one bus
 * read on a Vorell, five on a Marden; see docs/module-presence.md). A sample
 * is handed over only once a check after it has passed. When a check finds
 * the module gone or replaced, or a Marden powered up since the start (a
 * module reset: its counts and settings began again), the capture ends
 * there: the samples read since the last check that passed are handed over
 * flagged QUILLON_CAPTURE_READ_FAILED | QUILLON_CAPTURE_UNCONFIRMED, no
 * sample follows them, and quillon_capture_get_end() says why
 * (QUILLON_CAPTURE_END_MODULE_GONE or QUILLON_CAPTURE_END_MODULE_RESET).
 *
 * Starting a capture opens the slot without changing what the module holds
 * (zuk_DetectModule); only a Marden not set up since it powered up is set up
 * as zuk_Vorell_Init does.
 *
 * The library reaches the module only through the driver's public
 * functions, by way of module_access (the project's one model of the
 * module). It is safe to run one capture per slot at a time; the functions
 * below take a capture handle and may be called from any thread. */
#ifndef QUILLON_CAPTURE_H
#define QUILLON_CAPTURE_H

#include <stddef.h>
#include <stdint.h>

#if defined(__GNUC__)
#define QUILLON_CAPTURE_API __attribute__((visibility("default")))
#else
#define QUILLON_CAPTURE_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

#define QUILLON_CAPTURE_MAX_RATE 10000u    /* samples per second */
#define QUILLON_CAPTURE_MAX_SECONDS 86400u /* 24 hours */
#define QUILLON_CAPTURE_CHANNELS 3

/* Options (bits of quillon_capture_config.options). */
#define QUILLON_CAPTURE_LATCHES 1u  /* index- and trigger-latched positions (Marden) */
#define QUILLON_CAPTURE_LEVELS 2u   /* levels of lines A, B and Z */
#define QUILLON_CAPTURE_REALTIME 4u /* SCHED_FIFO priority 80 and locked memory, when allowed */
#define QUILLON_CAPTURE_PIN_CPU 8u  /* the sampling thread on CPU config.cpu only, when allowed */

/* When deadline 0 falls (quillon_capture_config.start_on). */
#define QUILLON_CAPTURE_START_NOW 0
#define QUILLON_CAPTURE_START_INDEX 1   /* when start_channel latches an index */
#define QUILLON_CAPTURE_START_TRIGGER 2 /* when start_channel latches an external trigger */

/* Flags of a sample. */
#define QUILLON_CAPTURE_LATE 1u     /* the read finished more than one period after its deadline */
#define QUILLON_CAPTURE_OVERFLOW 2u /* lost: the buffer was full; no reading, no times */
#define QUILLON_CAPTURE_READ_FAILED 4u /* the driver refused a read of this sample */
/* Not read: the sampling thread got to it more than one period after its
 * deadline (flagged late too); no reading. The first of a run of skipped
 * samples has the wake-up time meant for it, the others none. */
#define QUILLON_CAPTURE_SKIPPED 8u
/* Read after the last presence check that passed, and the check after it
 * found the module gone or reset: the reading cannot be trusted (flagged
 * QUILLON_CAPTURE_READ_FAILED too). Only the samples just before the end of
 * a capture that ended with QUILLON_CAPTURE_END_MODULE_GONE or
 * QUILLON_CAPTURE_END_MODULE_RESET carry it. */
#define QUILLON_CAPTURE_UNCONFIRMED 16u

/* The presence check runs after every N-th sample, N = the rate divided by
 * 100, rounded up: after every sample up to 100 samples per second, after
 * every 100th at 10000; so at least every 10 ms, and at most 100 checks a
 * second (each a few microseconds, well inside a 10 kHz period). */
#define QUILLON_CAPTURE_PRESENCE_EVERY(rate) (((rate) + 99u) / 100u)

typedef struct quillon_capture_config {
  int slot;                /* 0..7 */
  unsigned channels;       /* bit c set: channel c (0..2) is read; at least one */
  unsigned rate;           /* samples per second, 1..QUILLON_CAPTURE_MAX_RATE */
  uint64_t count;          /* deadlines, 1..rate * QUILLON_CAPTURE_MAX_SECONDS */
  unsigned options;        /* QUILLON_CAPTURE_LATCHES | ... */
  int start_on;            /* QUILLON_CAPTURE_START_* */
  int start_channel;       /* channel watched by a latch start */
  uint32_t buffer_samples; /* buffer between the two threads; 0: two seconds' worth */
  /* A latch start that has not seen its latch after this many milliseconds
   * ends the capture with QUILLON_CAPTURE_END_START_TIMEOUT and no sample;
   * 0 waits without limit (until quillon_capture_stop). Ignored for
   * QUILLON_CAPTURE_START_NOW. Added after the first release, at the end of
   * the structure: a caller that zero-fills the structure keeps the old
   * behaviour; a caller built against the older header must be rebuilt. */
  uint32_t start_timeout_ms;
  /* With QUILLON_CAPTURE_PIN_CPU: the CPU (0..1023) the sampling thread is
   * pinned to. Added after start_timeout_ms, likewise. */
  uint32_t cpu;
} quillon_capture_config;

/* One deadline. Times are nanoseconds since deadline 0 on the monotonic
 * clock; deadline_ns is index * 10^9 / rate rounded down. Readings of
 * channels not captured, options not asked for, and samples not read (lost
 * or skipped) are 0. */
typedef struct quillon_capture_sample {
  uint64_t index;
  int64_t deadline_ns;
  int64_t wake_ns; /* when the sampling thread woke for it; -1 when none */
  int64_t done_ns; /* when the last read of it finished; -1 when not read */
  uint32_t flags;
  int32_t position[QUILLON_CAPTURE_CHANNELS];
  int32_t index_latched[QUILLON_CAPTURE_CHANNELS];
  int32_t trigger_latched[QUILLON_CAPTURE_CHANNELS];
  uint8_t line_a[QUILLON_CAPTURE_CHANNELS];
  uint8_t line_b[QUILLON_CAPTURE_CHANNELS];
  uint8_t line_z[QUILLON_CAPTURE_CHANNELS];
} quillon_capture_sample;

/* The module and the start of a capture. */
typedef struct quillon_capture_info {
  int slot;
  int generation;        /* 0 Vorell, 1 Marden */
  int firmware;          /* firmware level */
  int started;           /* 1 once deadline 0 is fixed */
  int64_t start_unix_ns; /* wall-clock time of deadline 0 */
} quillon_capture_info;

/* Timing of the samples handed over so far. Lateness is the sampling
 * thread's wake-up time minus the deadline, over the samples with a wake-up
 * time (one per wake-up); p50 and p99 are nearest-rank percentiles in whole
 * microseconds. */
typedef struct quillon_capture_summary {
  uint64_t samples;       /* handed to the sink, lost ones included */
  uint64_t missed;        /* flagged QUILLON_CAPTURE_LATE (read late or skipped) */
  uint64_t skipped;       /* flagged QUILLON_CAPTURE_SKIPPED */
  uint64_t overflowed;    /* flagged QUILLON_CAPTURE_OVERFLOW */
  uint64_t read_failures; /* flagged QUILLON_CAPTURE_READ_FAILED */
  double achieved_rate;   /* (reads - 1) / (last read's wake - first read's wake), 0 below two */
  int64_t lateness_p50_us;
  int64_t lateness_p99_us;
  int64_t lateness_max_us;
  int finished; /* every sample is handed over and the threads have ended */
  int stopped;  /* ended early by quillon_capture_stop */
  /* Added after the first release, at the end: a caller built against the
   * older header must be rebuilt (the library writes the whole structure).
   * A stall is a run of consecutive skipped samples (the sampling thread
   * held off for more than a period); longest_stall is the samples in the
   * longest run, 0 without one. */
  uint64_t stalls;
  uint64_t longest_stall;
} quillon_capture_summary;

/* Why a capture ended (quillon_capture_end.reason):
 *   RUNNING        it has not ended yet
 *   COMPLETE       every deadline of config.count was sampled
 *   STOPPED        quillon_capture_stop ended it
 *   MODULE_GONE    the presence check found the module gone or replaced
 *   START_TIMEOUT  the start latch did not fire within start_timeout_ms
 *   MODULE_RESET   the presence check found the module powered up since the
 *                  start (the slot's module reset event); the text begins
 *                  "module reset (powered up): " */
#define QUILLON_CAPTURE_END_RUNNING 0
#define QUILLON_CAPTURE_END_COMPLETE 1
#define QUILLON_CAPTURE_END_STOPPED 2
#define QUILLON_CAPTURE_END_MODULE_GONE 3
#define QUILLON_CAPTURE_END_START_TIMEOUT 4
#define QUILLON_CAPTURE_END_MODULE_RESET 5

/* How a capture ended (quillon_capture_get_end). A separate structure, so
 * that quillon_capture_summary keeps its size and layout. */
typedef struct quillon_capture_end {
  int reason;         /* QUILLON_CAPTURE_END_* */
  int started;        /* 1 when deadline 0 was fixed; 0 when it ended while waiting to start */
  uint64_t samples;   /* samples handed over: the rows of the capture, and no more */
  uint64_t confirmed; /* of those, the samples a presence check confirmed (index < confirmed) */
  /* One line for the operator, without a newline: why it ended, e.g.
   * "slot 0: no module answers: the firmware level reads 0xFF, as an empty
   * slot does (the Marden had 0x21)", "no index latch on channel 0 within
   * 5000 ms", "stopped after 120 of 1000 samples"; "" while running or
   * complete. */
  char text[256];
} quillon_capture_end;

/* Receives the samples in order, from the capture's writer thread: once with
 * count 0 when deadline 0 is fixed (info->started is 1), then in batches. */
typedef void (*quillon_capture_sink)(void *user, const quillon_capture_info *info,
                                     const quillon_capture_sample *samples, size_t count);

typedef struct quillon_capture quillon_capture;

/* NULL when the configuration is valid, otherwise a one-line reason. */
QUILLON_CAPTURE_API const char *quillon_capture_check(const quillon_capture_config *config);

/* Opens the slot without changing it (see above), then starts the two
 * threads. Returns the
 * handle, or NULL with a one-line reason in error (a bad configuration, an
 * empty slot, no thread). With QUILLON_CAPTURE_REALTIME or
 * QUILLON_CAPTURE_PIN_CPU, notice gets one line saying what the sampling
 * thread runs with: SCHED_FIFO priority 80 and locked memory, or what the
 * system refused and what normal scheduling means at the rate ("normal
 * scheduling: expect skipped rows under load above 1 kHz"); "" without. */
QUILLON_CAPTURE_API quillon_capture *quillon_capture_start(const quillon_capture_config *config,
                                                           quillon_capture_sink sink, void *user,
                                                           char *error, size_t error_size,
                                                           char *notice, size_t notice_size);

/* Asks the capture to end after the sample being taken; the samples taken
 * so far are all handed over. */
QUILLON_CAPTURE_API void quillon_capture_stop(quillon_capture *capture);

/* Waits up to timeout_ms (negative: without limit) for the capture to
 * finish; 1 when it has. */
QUILLON_CAPTURE_API int quillon_capture_wait(quillon_capture *capture, int timeout_ms);

QUILLON_CAPTURE_API void quillon_capture_get_info(const quillon_capture *capture,
                                                  quillon_capture_info *info);
QUILLON_CAPTURE_API void quillon_capture_get_summary(const quillon_capture *capture,
                                                     quillon_capture_summary *summary);

/* How the capture ended (reason QUILLON_CAPTURE_END_RUNNING until it has
 * finished: quillon_capture_wait returned 1). A program should treat
 * QUILLON_CAPTURE_END_MODULE_GONE, QUILLON_CAPTURE_END_MODULE_RESET and
 * QUILLON_CAPTURE_END_START_TIMEOUT as a failure (quillon-cli exits 1). */
QUILLON_CAPTURE_API void quillon_capture_get_end(const quillon_capture *capture,
                                                 quillon_capture_end *end);

/* Stops the capture if it runs, waits for it and frees the handle. */
QUILLON_CAPTURE_API void quillon_capture_close(quillon_capture *capture);

/* CSV text: the "# key: value" lines (slot, generation, firmware as 0x-hex,
 * start in ISO 8601 UTC with milliseconds, rate) and the header row, then
 * one row per sample. Each writes at most size bytes with a terminating NUL
 * and returns the length of the whole text, as snprintf does. */
QUILLON_CAPTURE_API int quillon_capture_csv_header(const quillon_capture_config *config,
                                                   const quillon_capture_info *info, char *text,
                                                   size_t size);
QUILLON_CAPTURE_API int quillon_capture_csv_row(const quillon_capture_config *config,
                                                const quillon_capture_sample *sample, char *text,
                                                size_t size);

/* One line: samples, achieved rate, missed deadlines, stalls, lost samples and
 * lateness p50, p99 and max in microseconds. Returns as snprintf does.
 * (It says nothing of how the capture ended: see quillon_capture_end.text.) */
QUILLON_CAPTURE_API int quillon_capture_summary_text(const quillon_capture_summary *summary,
                                                     char *text, size_t size);

#ifdef __cplusplus
}
#endif

#endif /* QUILLON_CAPTURE_H */
