"""The cores the tools take: as many threads as the CPU affinity mask allows
(taskset) and no more than the cgroup's CPU quota allows, rounded up, as a
cluster's job or a container gets them."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest

import harness
from harness import MESH

ENV = dict(os.environ, **harness.SANITIZER_ENV)


def threads_of(args):
    """The threads voxsurf-mesh says it extracts on, run as `args` + its own."""
    r = subprocess.run([str(a) for a in args], capture_output=True, text=True, env=ENV,
                       timeout=300)
    assert r.returncode == 0, r.stdout + r.stderr
    return int(re.search(r"on (\d+) thread\(s\)", r.stdout)[1])


class Cgroup:
    """A cgroup with a CPU quota, and the processes file of the cgroup the
    tool joins: the same one, or with `inner` one below it, which has no
    quota of its own."""

    def __init__(self, quota_us, period_us, inner):
        self.paths = [os.path.join(self.ROOT, "voxsurf-test-%d" % os.getpid())]
        if inner:
            self.paths.append(os.path.join(self.paths[0], "inner"))
        try:
            self.make(quota_us, period_us)
        except OSError:
            self.remove()
            raise
        self.procs = os.path.join(self.paths[-1], "cgroup.procs")

    def remove(self):
        for path in reversed(self.paths):
            if os.path.isdir(path):
                os.rmdir(path)


class CgroupV1(Cgroup):
    ROOT = "/sys/fs/cgroup/cpu"

    def make(self, quota_us, period_us):
        for path in self.paths:
            os.mkdir(path)
        with open(os.path.join(self.paths[0], "cpu.cfs_period_us"), "w") as f:
            f.write(str(period_us))
        with open(os.path.join(self.paths[0], "cpu.cfs_quota_us"), "w") as f:
            f.write(str(quota_us))


class CgroupV2(Cgroup):
    """On the unified hierarchy (cpu.max), the cpu controller enabled down to it."""

    ROOT = "/sys/fs/cgroup"

    def make(self, quota_us, period_us):
        for parent, path in zip([self.ROOT] + self.paths, self.paths):
            with open(os.path.join(parent, "cgroup.subtree_control"), "w") as f:
                f.write("+cpu")
            os.mkdir(path)
        with open(os.path.join(self.paths[0], "cpu.max"), "w") as f:
            f.write("%d %d" % (quota_us, period_us))


def make_cgroup(quota_us, period_us, inner=False):
    """A cgroup of either kind with that quota; the reason when none can be had."""
    kinds = []
    if os.path.exists(os.path.join(CgroupV1.ROOT, "cpu.cfs_quota_us")):
        kinds.append(CgroupV1)
    if os.path.exists(os.path.join(CgroupV2.ROOT, "cgroup.controllers")):
        kinds.append(CgroupV2)
    why = "no cgroup CPU controller here"
    for kind in kinds:
        try:
            return kind(quota_us, period_us, inner), None
        except OSError as e:
            why = "cannot make a cgroup (%s)" % e
    return None, why


class CoresTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="voxsurf-cores-")
        cls.volume = harness.make_volume(cls.dir, "sphere.vol", "sphere", 24, 24, 24)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def mesh(self, *before):
        out = os.path.join(self.dir, "out.stl")
        return list(before) + [MESH, "--force", self.volume, "128", out]

    def test_the_affinity_mask_bounds_the_threads(self):
        cores = sorted(os.sched_getaffinity(0))
        self.assertEqual(threads_of(self.mesh()), len(cores))
        if shutil.which("taskset") is None:
            self.skipTest("taskset (util-linux) is missing")
        self.assertEqual(threads_of(self.mesh("taskset", "-c", str(cores[0]))), 1)
        if len(cores) >= 2:
            pair = "%d,%d" % (cores[0], cores[1])
            self.assertEqual(threads_of(self.mesh("taskset", "-c", pair)), 2)

    def test_the_cgroups_quota_bounds_the_threads_rounded_up(self):
        cores = len(os.sched_getaffinity(0))
        # (quota, period, threads, whether the quota is the parent's): half a
        # core runs one thread, 1.5 cores two, also from a cgroup below.
        cases = [c for c in ((50000, 100000, 1, False), (150000, 100000, 2, False),
                             (150000, 100000, 2, True)) if c[2] < cores]
        if not cases:
            self.skipTest("a quota below the cores needs 2 cores here, this machine has %d" % cores)
        for quota, period, threads, inner in cases:
            with self.subTest(quota=quota, period=period, parents=inner):
                group, why = make_cgroup(quota, period, inner)
                if group is None:
                    self.skipTest(why)
                try:
                    # The shell joins the cgroup, then becomes the tool.
                    join = 'echo $$ > "%s" && exec "$@"' % group.procs
                    self.assertEqual(threads_of(self.mesh("sh", "-c", join, "sh")), threads)
                finally:
                    group.remove()

if __name__ == "__main__":
    unittest.main(verbosity=2)
