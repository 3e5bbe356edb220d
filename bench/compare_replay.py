#!/usr/bin/env python3
"""Compares a capture of a replayed move with the capture it was played from.

    bench/compare_replay.py FIRST.csv SECOND.csv [--channel N] [--second-channel M]

Both files are `quillon-cli capture` CSVs. The time of a row is the middle
of its read (wake_ns to done_ns). Counts are taken relative to each file's
first row, since a play moves the encoders from wherever they stand. The
second capture started at some moment of its own, so the script looks for
the start offset (to 10 us) that makes the two moves agree best, then
evaluates the first capture, linear between its rows, at the time of each
row of the second that falls inside the first's span and reports how far
apart the counts are, with the lateness of both captures and the counts at
which each latch column changed in both.
"""
import argparse
import bisect
import csv
import statistics
import sys


def read(path, channel):
    rows = []
    with open(path, newline="") as f:
        lines = (line for line in f if not line.startswith("#"))
        for row in csv.DictReader(lines):
            if row["skipped"] == "1" or row["lost"] == "1" or row["failed"] == "1":
                continue
            mid = (int(row["wake_ns"]) + int(row["done_ns"])) / 2
            late = int(row["wake_ns"]) - int(row["deadline_ns"])
            latched = row.get(f"ch{channel}_index_latched")
            rows.append((mid, int(row[f"ch{channel}_position"]), late,
                         None if latched in (None, "") else int(latched)))
    if not rows:
        sys.exit(f"{path}: no usable rows")
    first = rows[0][1]
    return [(t, p - first, late, None if latched is None else latched - first)
            for t, p, late, latched in rows]


def at(times, counts, t):
    k = bisect.bisect_left(times, t)
    if k == 0:
        return counts[0]
    if k >= len(times):
        return counts[-1]
    t0, t1 = times[k - 1], times[k]
    return counts[k - 1] + (counts[k] - counts[k - 1]) * (t - t0) / (t1 - t0)


def differences(first, second, offset):
    times = [r[0] for r in first]
    counts = [r[1] for r in first]
    out = []
    for t, p, _, _ in second:
        u = t - offset
        if times[0] <= u <= times[-1]:
            out.append(p - at(times, counts, u))
    return out


def score(first, second, offset):
    d = differences(first, second, offset)
    # The relative counts may differ by a constant (where the play began
    # within the first row): take it out before scoring.
    if len(d) < len(second) // 2:
        return float("inf"), 0.0
    shift = statistics.median(d)
    return max(abs(x - shift) for x in d), shift


def latch_counts(rows):
    found = []
    for before, now in zip(rows, rows[1:]):
        if before[3] is not None and now[3] is not None and now[3] != before[3]:
            found.append(now[3])
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("first")
    parser.add_argument("second")
    parser.add_argument("--channel", type=int, default=0)
    parser.add_argument("--second-channel", type=int)
    args = parser.parse_args()
    first = read(args.first, args.channel)
    second = read(args.second, args.channel if args.second_channel is None else args.second_channel)
    # Coarse: the second's first movement against the first's, by whole
    # milliseconds; then fine, by 10 us around the best.
    span = int(second[-1][0] - first[0][0])
    best = (float("inf"), 0.0, 0)
    for offset in range(0, max(span, 1), 1_000_000):
        worst, shift = score(first, second, offset)
        if worst < best[0]:
            best = (worst, shift, offset)
    coarse = best[2]
    for offset in range(coarse - 1_000_000, coarse + 1_000_000, 10_000):
        worst, shift = score(first, second, offset)
        if worst < best[0]:
            best = (worst, shift, offset)
    worst, shift, offset = best
    d = sorted(abs(x - shift) for x in differences(first, second, offset))
    within = sum(1 for x in d if x <= 1)
    print(f"start offset {offset / 1e6:.2f} ms, constant {shift:.2f} counts")
    print(f"compared rows {len(d)}: within one count {within}, "
          f"p99 {d[int(0.99 * (len(d) - 1))]:.2f}, max {d[-1]:.2f} counts")
    for name, rows in (("first", first), ("second", second)):
        lates = sorted(r[2] for r in rows)
        print(f"{name} capture lateness: p50 {lates[len(lates) // 2] / 1000:.0f} us, "
              f"p99 {lates[int(0.99 * (len(lates) - 1))] / 1000:.0f} us, max {lates[-1] / 1000:.0f} us")
    # Latched counts relative to each capture's first count, as the moves.
    print("index latches, first :", latch_counts(first))
    print("index latches, second:", latch_counts(second))
    print("latches at the same counts:", latch_counts(first) == latch_counts(second))


if __name__ == "__main__":
    main()
