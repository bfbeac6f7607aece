#!/usr/bin/env python3
"""Python's json module on the document bench_json reads, beside bench_json's
own figures from the same run, as ratios (ours / Python's; below 1 is ours
faster). json.loads of bytes includes their UTF-8 decoding, as our reader's
figure does; json.loads of an already decoded str is the stricter peer.

    python3 bench/json/python_peer.py build/test/bench/json/bench_json
"""
import json
import os
import subprocess
import sys
import tempfile
import time


def best_of(fn, repetitions=7, min_seconds=0.5):
    """Mean time per call in the best of several timed batches."""
    best = None
    for _ in range(repetitions):
        calls, start = 0, time.perf_counter()
        while True:
            fn()
            calls += 1
            took = time.perf_counter() - start
            if took >= min_seconds / repetitions:
                break
        per = took / calls
        best = per if best is None else min(best, per)
    return best


def main():
    bench = sys.argv[1]
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, "doc.json")
        subprocess.run([bench, "--write_document=" + path], check=True)
        with open(path, "rb") as f:
            raw = f.read()
    text = raw.decode("utf-8")
    # Rounds alternate between the two so that a busy machine slows both
    # alike; each figure is the best of its rounds.
    python = {"loads": None, "loads(str)": None}
    ours = {}
    for _ in range(3):
        for name, secs in (("loads", best_of(lambda: json.loads(raw))),
                           ("loads(str)", best_of(lambda: json.loads(text)))):
            python[name] = secs if python[name] is None else min(python[name], secs)
        out = subprocess.run(
            [bench, "--benchmark_format=json", "--benchmark_repetitions=5",
             "--benchmark_report_aggregates_only=true"],
            check=True, capture_output=True, text=True).stdout
        for b in json.loads(out)["benchmarks"]:
            if b.get("aggregate_name") == "median":
                secs = b["real_time"] / 1e3  # milliseconds to seconds
                ours[b["run_name"]] = min(ours.get(b["run_name"], secs), secs)
    print(f"document: {len(raw)} bytes")
    for name, secs in python.items():
        print(f"python json.{name:<12} {secs * 1e3:8.3f} ms")
    for name, secs in ours.items():
        print(f"ours {name:<18} {secs * 1e3:8.3f} ms   {secs / python['loads']:.2f}x json.loads(bytes)"
              f"   {secs / python['loads(str)']:.2f}x json.loads(str)")


if __name__ == "__main__":
    main()
