"""Refuses a build whose benchmarks were compiled for checking only."""

import os
import re
import sys


def require_optimised(build_dir):
    """Exits when build_dir was configured with HD_BENCH_CHECK_ONLY=ON: its
    benchmarks are compiled without optimisation, so their figures say
    nothing about the code they measure."""
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as cache:
            text = cache.read()
    except OSError:
        return  # not a CMake build tree: nothing to tell
    if re.search(r"^HD_BENCH_CHECK_ONLY:BOOL=(ON|TRUE|1|YES)$", text, re.M | re.I):
        sys.exit(f"{build_dir} compiles its benchmarks without optimisation "
                 "(HD_BENCH_CHECK_ONLY=ON): reconfigure it with -DHD_BENCH_CHECK_ONLY=OFF "
                 "and rebuild before measuring")
