"""Runs main() of a Starlark-subset file under CPython: prints its result,
then the seconds each of `runs` calls took, one a line."""
import sys
import time

path, runs = sys.argv[1], int(sys.argv[2])
env = {}
with open(path) as f:
    exec(compile(f.read(), path, "exec"), env)
result = env["main"]()
print(repr(result).replace("'", '"'))
for _ in range(runs):
    t0 = time.perf_counter()
    env["main"]()
    print(time.perf_counter() - t0)
