"""Microseconds per lane step against lane count and worker count: one
processor per point, built with num_threads = the worker count, timed by the
median of repeated batch steps."""

import os
import statistics
import time

import numpy as np

from scene import HEIGHT, WIDTH, RgbScene

LANE_COUNTS = (1, 2, 4, 8, 16, 32, 64, 128, 256, 512, 1024)


def worker_counts():
    cpus = len(os.sched_getaffinity(0))
    return sorted({min(n, cpus) for n in (1, 2, 4, 8)})


def per_lane_step_us(step, lanes, budget=0.06):
    """Median of repeated steps, as many as fit the budget in seconds (3 to 41)."""
    step()
    start = time.perf_counter()
    step()
    once = time.perf_counter() - start
    times = [once]
    for _ in range(max(2, min(40, int(budget / max(once, 1e-6))))):
        start = time.perf_counter()
        step()
        times.append(time.perf_counter() - start)
    return statistics.median(times) / lanes * 1e6


def rgb_step_maker(etg, most=max(LANE_COUNTS)):
    """Steps of the RGB road, on the scene's frames tiled over up to most lanes."""
    scene = RgbScene(64, seed=2)
    first = np.empty((64, HEIGHT, WIDTH, 3), dtype=np.uint8)
    scene.render(first)
    scene.advance()
    second = np.empty_like(first)
    scene.render(second)
    current = np.resize(first, (most, HEIGHT, WIDTH, 3))
    previous = np.resize(second, (most, HEIGHT, WIDTH, 3))

    def make(lanes, workers):
        processor = etg.ImageProcessor(lanes, HEIGHT, WIDTH, 84, 84, 1, [0, 0, 0, 0], False, 0,
                                       "area", 4, "hwc", workers)
        stack = np.zeros((lanes, 4, 84, 84, 1), dtype=np.uint8)
        heads = np.zeros(lanes, dtype=np.int64)
        output = np.zeros((lanes, 84, 84, 4), dtype=np.uint8)
        now, before = current[:lanes], previous[:lanes]
        return lambda: processor.step_into(now, stack, heads, output, before)

    return make


def run(make, progress, stage, lane_counts, workers):
    """{worker count: [µs per lane step for each lane count]}"""
    results = {w: [] for w in workers}
    total = len(workers) * len(lane_counts)
    for w in workers:
        for lanes in lane_counts:
            results[w].append(per_lane_step_us(make(lanes, w), lanes))
            progress.update(stage, sum(map(len, results.values())), total)
    return results
