"""voxsurf-mesh-mpi under Open MPI's mpirun: its STL and PLY are byte for byte
voxsurf-mesh's on any number of ranks, for a volume file, a NIfTI scan and an
OME-Zarr image; what it cannot split is refused; and a rank that fails makes
every rank fail, with one line naming it, and nothing left behind."""
import collections
import gzip
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile
import unittest

import harness
from harness import MESH, TEMPLATES

MESH_MPI = os.path.join(harness.BIN_DIR, "voxsurf-mesh-mpi")
MPIRUN = shutil.which("mpirun")
if not os.path.exists(MESH_MPI) or MPIRUN is None:  # CI builds and installs both
    print("SKIP: voxsurf-mesh-mpi or mpirun missing (libopenmpi-dev, openmpi-bin)")
    raise SystemExit(harness.SKIP)

ENV = dict(os.environ, **harness.SANITIZER_ENV)
# Ranks on one machine, more of them than cores; as root where the tests run
# as root; shared memory between them copied, not mapped across processes,
# which a container may not allow.
ENV.update({"OMPI_MCA_rmaps_base_oversubscribe": "1",
            "OMPI_MCA_btl_vader_single_copy_mechanism": "none"})
if os.geteuid() == 0:
    ENV.update({"OMPI_ALLOW_RUN_AS_ROOT": "1", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM": "1"})
CH2BETTER = os.path.join(TEMPLATES, "ch2better.nii.gz")
MAKE_CT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support",
                       "make_ct_series.py")


def run(*args):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, env=ENV,
                          timeout=300)


def mpirun(ranks, *args, per_rank=""):
    """The tool on `ranks` ranks; `per_rank`, when given, is shell run in each
    rank before it starts (with $OMPI_COMM_WORLD_RANK set)."""
    if per_rank:
        return run(MPIRUN, "-n", ranks, "sh", "-c", per_rank + '; exec "$@"', "sh", MESH_MPI,
                   *args)
    return run(MPIRUN, "-n", ranks, MESH_MPI, *args)


def ply_counts(path):
    """A binary PLY's vertices, faces, and edges of one face only, as its
    bytes say."""
    with open(path, "rb") as f:
        data = f.read()
    body = data.index(b"end_header\n") + 11
    header = data[:body].decode()
    vertices = int(re.search(r"element vertex (\d+)", header).group(1))
    faces = int(re.search(r"element face (\d+)", header).group(1))
    edges = collections.Counter()
    at = body + 12 * vertices
    for t in range(faces):
        a, b, c = struct.unpack_from("<3I", data, at + 13 * t + 1)
        for u, v in ((a, b), (b, c), (c, a)):
            edges[(min(u, v), max(u, v))] += 1
    return vertices, faces, sum(1 for n in edges.values() if n == 1)


def summary(out):
    """What the summary says of the file, without the names and times."""
    lines = [l for l in out.splitlines()
             if l.startswith(("wrote ", "closed", "open", "measures", "  "))
             and not re.match(r"  [\w' ]+: \d+%", l)]
    return [re.sub(r"^wrote \S+|, [0-9.]+ s$|\([0-9.]+ s\)", "", l) for l in lines]


class SplitRuns(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="voxsurf-mpi-")
        # Five bands of 64 planes, two of them as the volume's last.
        cls.noise = harness.make_volume(cls.dir, "noise.vol", "noise", 60, 50, 300)
        cls.zarr = None
        try:
            import numcodecs
            import numpy
            import zarr
        except ImportError:
            return
        # A ball cut by the volume's sides, in chunks, blosc-compressed.
        z, y, x = numpy.mgrid[0:200, 0:40, 0:50]
        r = numpy.sqrt((x - 24.5) ** 2 + (y - 20.3) ** 2 + ((z - 100.7) / 4.5) ** 2)
        values = numpy.clip(128 + 8 * (21 - r), 0, 255).astype(numpy.uint8)
        path = os.path.join(cls.dir, "ball.zarr")
        group = zarr.open_group(path, mode="w")
        group.create_dataset("0", data=values, chunks=(64, 32, 32),
                             compressor=numcodecs.Blosc(cname="zstd"))
        group.attrs["multiscales"] = [{"version": "0.4", "axes": [
            {"name": n, "type": "space", "unit": "millimeter"} for n in "zyx"], "datasets": [
            {"path": "0", "coordinateTransformations": [
                {"type": "scale", "scale": [1.0, 0.5, 0.5]},
                {"type": "translation", "translation": [3.0, -2.0, 1.5]}]}]}]
        cls.zarr = path

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def test_any_number_of_ranks_writes_voxsurf_meshs_bytes(self):
        # A NIfTI file not compressed: each rank reads only its planes, or
        # (with --memory) a step of them at a time.
        plain = os.path.join(self.dir, "ch2better.nii")
        with gzip.open(CH2BETTER, "rb") as f, open(plain, "wb") as g:
            shutil.copyfileobj(f, g)
        # A DICOM series, which every rank reads; with --memory, slice file by
        # slice file as the walk comes to them.
        series = os.path.join(self.dir, "ct")
        subprocess.run([sys.executable, MAKE_CT, "--size", "64", "64", "150", series], check=True,
                       stdout=subprocess.DEVNULL)
        cases = [("volume file", self.noise, "128", ["--threads", "2"]),
                 ("DICOM series", series, "300", ["--threads", "2"]),
                 ("DICOM series in steps", series, "300", ["--memory", "1M"]),
                 ("volume file, closed", self.noise, "128", ["--close", "--threads", "3"]),
                 ("NIfTI scan", CH2BETTER, "60", ["--threads", "2"]),
                 ("NIfTI file", plain, "60", ["--threads", "2"]),
                 ("NIfTI file in steps", plain, "60", ["--memory", "4M"])]
        if self.zarr:
            cases.append(("OME-Zarr", self.zarr, "128", ["--threads", "2"]))
            # Read as it is walked, a step of bands at a time.
            cases.append(("OME-Zarr in steps", self.zarr, "128", ["--memory", "1M"]))
        for name, source, level, options in cases:
            for ext in ("stl", "ply"):
                whole = os.path.join(self.dir, "whole." + ext)
                one = run(MESH, "--force", *options, source, level, whole)
                self.assertEqual(one.returncode, 0, one.stderr)
                with open(whole, "rb") as f:
                    expected = f.read()
                if "--memory" in options:  # read in steps: the bytes of a read whole
                    held = os.path.join(self.dir, "held." + ext)
                    r = run(MESH, "--force", source, level, held)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    with open(held, "rb") as f:
                        self.assertTrue(f.read() == expected, name + ": steps differ")
                for ranks in (1, 2, 3):
                    with self.subTest(name, ext=ext, ranks=ranks):
                        split = os.path.join(self.dir, "split.%d.%s" % (ranks, ext))
                        r = mpirun(ranks, "--force", *options, source, level, split)
                        self.assertEqual(r.returncode, 0, r.stderr)
                        with open(split, "rb") as f:
                            self.assertTrue(f.read() == expected, "the bytes differ")
                        # Every rank's counts add up to what the file holds.
                        self.assertEqual(summary(r.stdout), summary(one.stdout))
                        if ranks > 1:
                            self.assertIn("on %d rank(s)" % ranks, r.stdout)
                        self.assertEqual(harness.leftovers(split), [])
                        os.remove(split)

    def test_parts_are_the_whole_surface_cut_between_groups_of_bands(self):
        whole = os.path.join(self.dir, "whole.stl")
        r = run(MESH, "--force", "--close", self.noise, "128", whole)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(whole, "rb") as f:
            expected = f.read()
        for ranks, parts in ((2, 2), (3, 3), (1, 2)):
            with self.subTest(ranks=ranks, parts=parts):
                names = [os.path.join(self.dir, "cut-%d.stl" % (p + 1)) for p in range(parts)]
                r = mpirun(ranks, "--force", "--close", "--parts", parts, self.noise, "128",
                           os.path.join(self.dir, "cut.stl"))
                self.assertEqual(r.returncode, 0, r.stderr)
                faces = b""
                for name in names:
                    with open(name, "rb") as f:
                        data = f.read()
                    self.assertEqual(data[:80], expected[:80])
                    faces += data[84:]
                # The parts' faces, one after the other, are the whole's.
                self.assertTrue(faces == expected[84:], "the faces differ")
        # Each PLY part is welded on its own, and open where the planes
        # between the parts cut it: its summary says what its file holds.
        r = mpirun(3, "--force", "--close", "--parts", 2, self.noise, "128",
                   os.path.join(self.dir, "cut.ply"))
        self.assertEqual(r.returncode, 0, r.stderr)
        said = re.findall(r"wrote (\S+): (\d+) triangles, (\d+) vertices.*\nopen: (\d+) boundary "
                          r"edges, where the volume's border and the planes between the parts "
                          r"cut the surface\n", r.stdout)
        self.assertEqual(len(said), 2, r.stdout)
        for path, triangles, vertices, open_edges in said:
            self.assertEqual(ply_counts(path), (int(vertices), int(triangles), int(open_edges)))
        # Parts with no surface are said and not written.
        slab = harness.write_volume(self.dir, "slab.vol", 20, 20, 300,
                                    bytes([200]) * (20 * 20 * 100) + bytes(20 * 20 * 200))
        r = mpirun(2, "--force", "--parts", 3, slab, "128", os.path.join(self.dir, "slab.stl"))
        self.assertEqual(r.returncode, 0, r.stderr)
        for part in (2, 3):
            name = os.path.join(self.dir, "slab-%d.stl" % part)
            self.assertIn("part %d of 3 has no surface: %s not written" % (part, name), r.stdout)
            self.assertFalse(os.path.exists(name))
            self.assertEqual(harness.leftovers(name), [])
        self.assertTrue(os.path.exists(os.path.join(self.dir, "slab-1.stl")))

    def test_what_a_split_cannot_do_is_refused(self):
        out = os.path.join(self.dir, "refused.ply")
        for options, why in [(["--largest"], "need the whole mesh"),
                             (["--simplify", "0.5"], "need the whole mesh"),
                             (["--smooth"], "--smooth moves points"),
                             (["--viewer-surface"], "--viewer-surface"),
                             (["--smooth-normals"], "--smooth-normals")]:
            with self.subTest(options=options):
                r = mpirun(2, *options, self.noise, "128", out)
                self.assertEqual(r.returncode, 2)
                self.assertIn(options[0], r.stderr)
                self.assertIn(why, r.stderr)
                self.assertEqual(r.stderr.count("voxsurf-mesh-mpi: "), 1, r.stderr)
                self.assertFalse(os.path.exists(out))
        r = mpirun(2, self.noise, "128", os.path.join(self.dir, "refused.obj"))
        self.assertEqual(r.returncode, 2)
        self.assertIn("OUTPUT ends in .stl or .ply", r.stderr)
        r = mpirun(2, "--labels", self.noise, out)
        self.assertEqual(r.returncode, 2)
        self.assertIn("--labels is not split over ranks", r.stderr)

    def test_a_rank_that_fails_makes_every_rank_fail(self):
        for ext in ("stl", "ply"):
            with self.subTest(ext):
                out = os.path.join(self.dir, "failed." + ext)
                # Rank 1 alone may not write past 50 KB of any file.
                r = mpirun(3, "--threads", "2", self.noise, "128", out,
                           per_rank='[ "$OMPI_COMM_WORLD_RANK" = 1 ] && ulimit -f 100')
                self.assertEqual(r.returncode, 1, r.stderr)
                lines = [l for l in r.stderr.splitlines() if l.startswith("voxsurf-mesh-mpi")]
                self.assertEqual(lines, ["voxsurf-mesh-mpi: rank 1 of 3: cannot write '%s': "
                                         "File too large" % out], r.stderr)
                self.assertFalse(os.path.exists(out))
                self.assertEqual(harness.leftovers(out), [])
        # Rank 0's claim fails: every rank stops before any work, the file kept.
        kept = os.path.join(self.dir, "kept.stl")
        with open(kept, "w") as f:
            f.write("mine")
        r = mpirun(3, self.noise, "128", kept)
        self.assertEqual(r.returncode, 1)
        self.assertIn("voxsurf-mesh-mpi: '%s' exists; use --force to replace it" % kept, r.stderr)
        self.assertEqual(r.stderr.count("voxsurf-mesh-mpi: "), 1, r.stderr)
        with open(kept) as f:
            self.assertEqual(f.read(), "mine")
        # An input no rank can read: one line, from rank 0.
        r = mpirun(3, os.path.join(self.dir, "absent.vol"), "128", out)
        self.assertEqual(r.returncode, 1)
        self.assertEqual(r.stderr.count("voxsurf-mesh-mpi: "), 1, r.stderr)
        self.assertIn("absent.vol", r.stderr)


if __name__ == "__main__":
    unittest.main()
