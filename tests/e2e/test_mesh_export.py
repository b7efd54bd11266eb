"""voxsurf-mesh as a user runs it; its files read back by readers written here."""
import math
import os
import re
import resource
import shutil
import signal
import struct
import subprocess
import tempfile
import unittest

import harness
from harness import MESH
from test_controls import surface_triangles

try:
    import nibabel
    import numpy
except ImportError as e:  # CI installs them: this never skips there
    print("SKIP: %s (python3-nibabel)" % e)
    raise SystemExit(harness.SKIP)

SUMMARY = re.compile(
    r"^wrote (?P<out>\S+): (?P<tris>\d+) triangles, (?P<verts>\d+) vertices, (?P<kept>[^,]+), "
    r"bounding box (?P<box>\S+ \S+ \S+ to \S+ \S+ \S+) (?P<units>world|voxel) units, "
    r"(?P<bytes>\d+) bytes, [\d.]+ s$", re.M)


def read_stl(path):
    """(header, [(normal, (p0, p1, p2))]) of a binary STL."""
    with open(path, "rb") as f:
        data = f.read()
    count = struct.unpack_from("<I", data, 80)[0]
    assert len(data) == 84 + 50 * count, "size does not match the triangle count"
    faces = []
    for t in range(count):
        v = struct.unpack_from("<12f", data, 84 + 50 * t)
        faces.append((v[0:3], (v[3:6], v[6:9], v[9:12])))
    return data[:80], faces


def read_ply(path):
    """(vertices, normals or None, faces) of a binary little-endian PLY."""
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    header = data[:end].decode().splitlines()
    assert header[0] == "ply" and header[1] == "format binary_little_endian 1.0", header
    counts, props = {}, []
    for line in header:
        words = line.split()
        if words[0] == "element":
            counts[words[1]] = int(words[2])
        elif words[0] == "property" and words[1] == "float":
            props.append(words[2])
        elif words[0] == "property" and words[1] == "list":
            assert words[2:] == ["uchar", "uint", "vertex_indices"], words
    width = len(props)
    pos = end
    vertices, normals = [], []
    for _ in range(counts["vertex"]):
        values = struct.unpack_from("<%df" % width, data, pos)
        pos += 4 * width
        vertices.append(values[0:3])
        normals.append(values[3:6])
    faces = []
    for _ in range(counts["face"]):
        n = data[pos]
        assert n == 3
        faces.append(struct.unpack_from("<3I", data, pos + 1))
        pos += 13
    assert pos == len(data), "bytes after the faces"
    return vertices, (normals if width == 6 else None), faces


def read_obj(path):
    vertices, normals, faces = [], [], []
    with open(path) as f:
        for line in f:
            words = line.split()
            if not words or words[0] == "#":
                continue
            if words[0] == "v":
                vertices.append(tuple(map(float, words[1:4])))
            elif words[0] == "vn":
                normals.append(tuple(map(float, words[1:4])))
            elif words[0] == "f":
                corners = [w.split("//") for w in words[1:]]
                assert all(len(c) == 1 or c[0] == c[1] for c in corners)
                faces.append(tuple(int(c[0]) - 1 for c in corners))
    return vertices, normals or None, faces


def weld(stl_faces):
    """The STL's triangles as an indexed mesh, welded by exact coordinates."""
    index, vertices, faces = {}, [], []
    for _, corners in stl_faces:
        face = []
        for p in corners:
            if p not in index:
                index[p] = len(vertices)
                vertices.append(p)
            face.append(index[p])
        faces.append(tuple(face))
    return vertices, faces


def sub(a, b):
    return (a[0] - b[0], a[1] - b[1], a[2] - b[2])


def cross(a, b):
    return (a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0])


def dot(a, b):
    return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]


def topology(vertices, faces):
    """(open edges, Euler characteristic, signed volume); raises if an edge is
    used twice in the same direction (inconsistent winding)."""
    directed = set()
    for f in faces:
        for q in range(3):
            edge = (f[q], f[(q + 1) % 3])
            assert edge not in directed, "edge %s used twice in one direction" % (edge,)
            directed.add(edge)
    open_edges = sum(1 for a, b in directed if (b, a) not in directed)
    edges = (len(directed) + open_edges) // 2
    volume = sum(dot(vertices[a], cross(vertices[b], vertices[c])) for a, b, c in faces) / 6
    return open_edges, len(vertices) - edges + len(faces), volume


def components(vertices, faces):
    """The connected pieces of a mesh: triangles that share a vertex are connected."""
    parent = list(range(len(vertices)))

    def root(v):
        while parent[v] != v:
            parent[v] = parent[parent[v]]
            v = parent[v]
        return v
    for f in faces:
        for q in (1, 2):
            a, b = root(f[0]), root(f[q])
            if a != b:
                parent[b] = a
    return len({root(f[0]) for f in faces})


def largest_distance(points, vertices, faces):
    """The largest distance of `points` from the nearest of the triangles, each
    point tried against every triangle: its plane where it falls inside it,
    else its nearest edge."""
    v = numpy.array(vertices, float)
    f = numpy.array(faces)
    a, b, c = v[f[:, 0]], v[f[:, 1]], v[f[:, 2]]
    n = numpy.cross(b - a, c - a)
    area2 = numpy.linalg.norm(n, axis=1)

    def to_segment(p, s, e):
        d = e - s
        t = numpy.clip(numpy.einsum("ptk,tk->pt", p - s, d) / numpy.einsum("tk,tk->t", d, d),
                       0, 1)
        return numpy.linalg.norm(p - (s + t[..., None] * d), axis=2)
    worst = 0.0
    points = numpy.array(points, float)
    for chunk in numpy.array_split(points, max(1, len(points) // 100)):
        p = chunk[:, None, :]
        inside = numpy.ones((len(chunk), len(f)), bool)
        for s, e in ((a, b), (b, c), (c, a)):
            inside &= numpy.einsum("ptk,tk->pt", numpy.cross(e - s, p - s), n) >= 0
        plane = numpy.abs(numpy.einsum("ptk,tk->pt", p - a, n)) / area2
        edges = numpy.minimum(numpy.minimum(to_segment(p, a, b), to_segment(p, b, c)),
                              to_segment(p, c, a))
        nearest = numpy.where(inside, numpy.minimum(plane, edges), edges)
        worst = max(worst, float(nearest.min(axis=1).max()))
    return worst


def write_volume_file(directory, name, nx, ny, nz, value, sizes=(1, 1, 1)):
    return harness.write_volume(directory, name, nx, ny, nz,
                                [value(i, j, k) for k in range(nz) for j in range(ny)
                                 for i in range(nx)], sizes)


class MeshExport(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in (MESH, harness.MAKE_VOLUME):
            if not os.path.exists(tool):
                raise unittest.SkipTest("not built: " + tool)
        cls.dir = tempfile.mkdtemp(prefix="voxsurf-mesh-")
        cls.sphere = harness.make_volume(cls.dir, "sphere.vol", "sphere", 40, 40, 40)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def out(self, name):
        path = os.path.join(self.dir, name)
        for p in [path] + [os.path.join(self.dir, f) for f in harness.leftovers(path)]:
            if os.path.exists(p):
                os.remove(p)
        return path

    def mesh(self, *args, status=0, **kw):
        proc = subprocess.run([MESH, *map(str, args)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=300, **kw)
        self.assertEqual(proc.returncode, status, proc.stdout + proc.stderr)
        return proc

    def test_the_header_names_the_frame_first_and_never_the_input(self):
        # A long path, as a study's folder with a patient's name makes.
        folder = os.path.join(self.dir, "Doe^Jane_" + "x" * 180)
        os.makedirs(folder, exist_ok=True)
        source = os.path.join(folder, "head.vol")
        shutil.copyfile(self.sphere, source)

        def header(path, ext):
            with open(path, "rb") as f:
                data = f.read()
            if ext == "stl":
                return data[:80]
            if ext == "ply":
                return data[:data.index(b"end_header\n")]
            return b"".join(l for l in data.splitlines(True) if l.startswith(b"#"))

        for ext in ("stl", "ply", "obj"):
            for options, tag in (((), b"SPACE=RAS"), (("--space", "LPS"), b"SPACE=LPS"),
                                 (("--voxel-units",), None)):
                with self.subTest(ext=ext, options=options):
                    path = self.out("tagged." + ext)
                    self.mesh(*options, source, 128, path)
                    text = header(path, ext)
                    self.assertNotIn(b"Doe", text)
                    self.assertNotIn(b"head.vol", text)
                    first = {"stl": b"", "ply": b"ply\nformat binary_little_endian 1.0\ncomment ",
                             "obj": b"# "}[ext]
                    if tag is None:
                        self.assertNotIn(b"SPACE=", text)
                        self.assertIn(b"voxel units", text)
                    else:
                        self.assertTrue(text.startswith(first + tag + b" voxsurf-mesh "), text)
                        self.assertIn(b"level 128", text)

        # LPS is RAS turned half a turn about the vertical axis: x and y negated,
        # the same faces, still wound outward.
        ras, lps = self.out("ras.ply"), self.out("lps.ply")
        self.mesh(self.sphere, 128, ras)
        self.mesh("--space", "LPS", self.sphere, 128, lps)
        ras_vertices, _, ras_faces = read_ply(ras)
        lps_vertices, _, lps_faces = read_ply(lps)
        self.assertEqual(lps_faces, ras_faces)
        self.assertEqual(lps_vertices, [(-x, -y, z) for x, y, z in ras_vertices])
        self.assertGreater(topology(lps_vertices, lps_faces)[2], 0)
        stl = self.out("lps.stl")
        summary = SUMMARY.search(self.mesh("--space", "LPS", self.sphere, 128, stl).stdout)
        _, faces = read_stl(stl)
        for normal, (a, b, c) in faces:
            n = cross(sub(b, a), sub(c, a))
            self.assertAlmostEqual(dot(normal, n) / math.sqrt(dot(n, n)), 1, places=5)
        box = [float(v) for v in summary["box"].replace("to ", "").split()]
        xs = [p[0] for _, corners in faces for p in corners]
        self.assertAlmostEqual(box[0], min(xs), places=3)
        self.assertAlmostEqual(box[3], max(xs), places=3)
        self.mesh("--space", "XYZ", self.sphere, 128, stl, status=2)
        # The frame's name in any case.
        lower = self.out("lower.ply")
        self.mesh("--space", "lps", self.sphere, 128, lower)
        with open(lower, "rb") as f, open(lps, "rb") as g:
            self.assertEqual(f.read(), g.read())

    def test_the_summary_measures_what_was_written_also_through_a_mirror(self):
        # A graded ball of radius 9 voxels: its level surface is an ellipsoid
        # of the voxel sizes' axes, stored mirrored along x or not.
        r = numpy.sqrt(((numpy.indices((24, 24, 24)) - 11.5) ** 2).sum(axis=0))
        field = (9 - r).astype(numpy.float32)
        sizes = (0.8, 0.9, 1.1)
        truth = 4 / 3 * math.pi * 9 ** 3 * sizes[0] * sizes[1] * sizes[2]
        measured = {}
        for mirrored in (False, True):
            image = nibabel.Nifti1Image(
                field, numpy.diag([-sizes[0] if mirrored else sizes[0], sizes[1], sizes[2], 1]))
            image.header.set_xyzt_units("mm")
            nii = os.path.join(self.dir, "ball%d.nii" % mirrored)
            nibabel.save(image, nii)
            for ext in ("stl", "ply"):  # streamed, and welded
                with self.subTest(mirrored=mirrored, ext=ext):
                    out = self.out("ball." + ext)
                    proc = self.mesh(nii, 0, out)
                    m = re.search(r"^measures: enclosed volume (\S+) mm\^3, area (\S+) mm\^2$",
                                  proc.stdout, re.M)
                    self.assertIsNotNone(m, proc.stdout)
                    if ext == "stl":
                        triangles = [corners for _, corners in read_stl(out)[1]]
                    else:
                        vertices, _, faces = read_ply(out)
                        triangles = [[vertices[i] for i in f] for f in faces]
                    t = numpy.array(triangles, dtype=numpy.float64)
                    volume = numpy.einsum("ij,ij->i", t[:, 0], numpy.cross(t[:, 1], t[:, 2]))
                    area = numpy.linalg.norm(numpy.cross(t[:, 1] - t[:, 0], t[:, 2] - t[:, 0]),
                                             axis=1)
                    self.assertAlmostEqual(float(m[1]) / (volume.sum() / 6), 1, delta=1e-5)
                    self.assertAlmostEqual(float(m[2]) / (area.sum() / 2), 1, delta=1e-5)
                    self.assertAlmostEqual(float(m[1]) / truth, 1, delta=0.01)
                    measured[mirrored, ext] = float(m[1])
        self.assertAlmostEqual(measured[True, "stl"] / measured[False, "stl"], 1, delta=1e-5)
        # Open where the border cuts it: its area, and why no volume.
        half = os.path.join(self.dir, "half.nii")
        nibabel.save(nibabel.Nifti1Image(field[:12], numpy.eye(4)), half)
        proc = self.mesh(half, 0, self.out("half.stl"))
        self.assertRegex(proc.stdout, r"(?m)^measures: area \S+ mm\^2; no enclosed volume: the "
                                      r"surface is open$")

    def test_one_reading_line_and_routine_notes_only_when_verbose(self):
        # A file that leaves its unit unsaid, as many templates do.
        image = nibabel.Nifti1Image(
            (numpy.indices((12, 12, 12)).sum(axis=0) * 8).astype(numpy.uint8), numpy.eye(4))
        image.header.set_xyzt_units(0)
        nii = os.path.join(self.dir, "unitless.nii")
        nibabel.save(image, nii)
        for source, verbose in ((nii, False), (nii, True), (self.sphere, False)):
            with self.subTest(source=source, verbose=verbose):
                proc = self.mesh(*(["--verbose"] if verbose else []), source, 128,
                                 self.out("quiet.stl"))
                lines = proc.stdout.splitlines()
                self.assertEqual(len([l for l in lines if l.startswith("reading")]), 1,
                                 proc.stdout)
                self.assertEqual("does not say the unit of its sizes" in proc.stdout,
                                 verbose, proc.stdout)

    def test_every_format_holds_the_viewers_surface_closed_and_wound_outward(self):
        voxels = open(self.sphere, "rb").read()[-40 ** 3:]
        triangles = surface_triangles(40, 40, 40, voxels, 128)
        radius = 0.35 * 40
        centre = (19.5, 19.5, 19.5)
        meshes = {}
        for ext in ("stl", "ply", "obj"):
            with self.subTest(ext=ext):
                path = self.out("sphere." + ext)
                proc = self.mesh("--viewer-surface", self.sphere, 128, path)
                summary = SUMMARY.search(proc.stdout)
                self.assertTrue(summary, proc.stdout)
                self.assertEqual(int(summary["tris"]), triangles)
                self.assertEqual(int(summary["bytes"]), os.path.getsize(path))
                self.assertIn("closed: every edge is shared by two triangles", proc.stdout)
                if ext == "stl":
                    header, faces = read_stl(path)
                    self.assertFalse(header.startswith(b"solid"))
                    for normal, (a, b, c) in faces:
                        n = cross(sub(b, a), sub(c, a))
                        length = math.sqrt(dot(n, n))
                        self.assertAlmostEqual(dot(normal, n) / length, 1, places=5)
                    vertices, faces = weld(faces)
                else:
                    vertices, normals, faces = (read_ply if ext == "ply" else read_obj)(path)
                    self.assertIsNone(normals)
                self.assertEqual(len(faces), triangles)
                self.assertEqual(len(vertices), int(summary["verts"]))
                open_edges, euler, volume = topology(vertices, faces)
                self.assertEqual((open_edges, euler), (0, 2))
                self.assertAlmostEqual(volume / (4 / 3 * math.pi * radius ** 3), 1, delta=0.05)
                meshes[ext] = sorted(tuple(sorted(vertices[i] for i in f)) for f in faces)
                # The surface lies around the ball's centre, in voxel-index units here.
                lo = [min(v[a] for v in vertices) for a in range(3)]
                hi = [max(v[a] for v in vertices) for a in range(3)]
                for a in range(3):
                    self.assertAlmostEqual((lo[a] + hi[a]) / 2, centre[a], delta=0.5)
        self.assertEqual(meshes["stl"], meshes["ply"])
        self.assertEqual(meshes["ply"], meshes["obj"])

    def test_the_default_surface_is_lean_and_lies_on_the_interpolated_level(self):
        # The ball's bytes rise by 16 per voxel inside radius 14, truncated:
        # byte 129 and up from 1/16 voxel inside, so level 128 (128.5 between
        # bytes) lies about 1/16 voxel inside the radius.
        viewer = self.out("viewer.ply")
        self.mesh("--viewer-surface", self.sphere, 128, viewer)
        for ext in ("ply", "stl", "obj"):
            with self.subTest(ext=ext):
                path = self.out("cubes." + ext)
                proc = self.mesh(self.sphere, 128, path)
                self.assertIn("extracting the surface at 128 on", proc.stdout)
                above = int(re.search(r"^  (\d+) voxels above 128$", proc.stdout, re.M)[1])
                voxels = open(self.sphere, "rb").read()[-40 ** 3:]
                self.assertEqual(above, sum(1 for b in voxels if b > 128))
                if ext == "stl":
                    vertices, faces = weld(read_stl(path)[1])
                else:
                    vertices, _, faces = (read_ply if ext == "ply" else read_obj)(path)
                summary = SUMMARY.search(proc.stdout)
                self.assertEqual(len(vertices), int(summary["verts"]))
                self.assertEqual(topology(vertices, faces)[:2], (0, 2))
                self.assertGreater(topology(vertices, faces)[2], 0)
                # About a third of the viewer's tetrahedra's triangles.
                self.assertLess(len(faces), 0.4 * len(read_ply(viewer)[2]))
                errors = [math.dist(v, (19.5, 19.5, 19.5)) - (14 - 1 / 16) for v in vertices]
                rms = math.sqrt(sum(e * e for e in errors) / len(errors))
                self.assertLess(rms, 0.06)
                self.assertLess(max(map(abs, errors)), 0.15)

    def test_a_torus_has_euler_characteristic_zero(self):
        torus = harness.make_volume(self.dir, "torus.vol", "torus", 64, 64, 32)
        path = self.out("torus.ply")
        self.mesh(torus, 128, path)
        vertices, _, faces = read_ply(path)
        open_edges, euler, volume = topology(vertices, faces)
        self.assertEqual((open_edges, euler), (0, 0))
        self.assertGreater(volume, 0)

    def test_world_units_scale_by_the_voxel_sizes(self):
        scaled = harness.make_volume(self.dir, "scaled.vol", "sphere", 24, 20, 16,
                                     "--size", 0.5, 2, 1.5)
        boxes = {}
        for units in ("world", "voxel"):
            path = self.out(units + ".ply")
            extra = ["--voxel-units"] if units == "voxel" else []
            proc = self.mesh(*extra, scaled, 128, path)
            summary = SUMMARY.search(proc.stdout)
            self.assertEqual(summary["units"], units)
            vertices, _, _ = read_ply(path)
            box = [min(v[a] for v in vertices) for a in range(3)] + \
                [max(v[a] for v in vertices) for a in range(3)]
            self.assertEqual(summary["box"], "%g %g %g to %g %g %g" % tuple(box))
            boxes[units] = box
        for a, size in enumerate((0.5, 2, 1.5, 0.5, 2, 1.5)):
            self.assertAlmostEqual(boxes["world"][a], boxes["voxel"][a] * size, places=5)

    def test_largest_keeps_the_bigger_of_two_balls(self):
        def two_balls(i, j, k):
            small = (i - 8) ** 2 + (j - 10) ** 2 + (k - 10) ** 2 <= 16
            big = (i - 28) ** 2 + (j - 10) ** 2 + (k - 10) ** 2 <= 49
            return 200 if small or big else 0
        vol = write_volume_file(self.dir, "balls.vol", 40, 21, 21, two_balls)
        both = self.out("both.ply")
        self.mesh(vol, 100, both)
        largest = self.out("largest.ply")
        proc = self.mesh("--largest", vol, 100, largest)
        self.assertIn("1 of 2 component(s) kept", proc.stdout)
        vertices, _, faces = read_ply(largest)
        self.assertLess(len(faces), len(read_ply(both)[2]))
        self.assertEqual(topology(vertices, faces)[:2], (0, 2))
        xs = [v[0] for v in vertices]
        self.assertTrue(20 < min(xs) and max(xs) < 36, (min(xs), max(xs)))
        self.assertEqual(sorted(set(i for f in faces for i in f)), list(range(len(vertices))))

    def test_simplify_keeps_few_triangles_close_to_the_surface(self):
        full = self.out("full.ply")
        self.mesh(self.sphere, 128, full)
        small = self.out("small.ply")
        proc = self.mesh("--simplify", 0.2, self.sphere, 128, small)
        error = float(re.search(r"largest deviation (\S+) world units", proc.stdout)[1])
        vertices, _, faces = read_ply(small)
        full_faces = len(read_ply(full)[2])
        self.assertLess(len(faces), 0.25 * full_faces)
        self.assertGreater(len(faces), 0.1 * full_faces)
        self.assertEqual(topology(vertices, faces)[:2], (0, 2))
        self.assertEqual(sorted(set(i for f in faces for i in f)), list(range(len(vertices))))
        # Sampled: the simplified vertices stay within a voxel of the sphere.
        centre, radius = (19.5, 19.5, 19.5), 14
        worst = max(abs(math.dist(v, centre) - radius) for v in vertices)
        self.assertLess(worst, 1.0)
        self.assertLess(error, 1.0)

    def test_simplify_says_what_it_wrote(self):
        # The deviation is measured: at least 0.9 of the largest distance of the
        # full surface's vertices from the written triangles, every one tried.
        full, small = self.out("full.ply"), self.out("small.ply")
        self.mesh(self.sphere, 128, full)
        proc = self.mesh("--simplify", 0.05, self.sphere, 128, small)
        said = float(re.search(r"largest deviation (\S+) world units", proc.stdout)[1])
        exact = largest_distance(read_ply(full)[0], *read_ply(small)[::2])
        self.assertGreaterEqual(said, 0.9 * exact)
        self.assertLessEqual(said, exact * (1 + 1e-5) + 1e-6)
        # Pieces are counted in the file: many small ones, some of which the
        # simplifier removes.
        noise = harness.make_volume(self.dir, "random8.vol", "random", 8, 8, 8)
        path = self.out("random8.ply")
        for ratio in (0.5, 0.1):
            proc = self.mesh("--force", "--simplify", ratio, noise, 128, path)
            kept = SUMMARY.search(proc.stdout)["kept"]
            pieces = components(*read_ply(path)[::2])
            m = re.fullmatch(r"(\d+) of (\d+) component\(s\) left after simplifying", kept)
            if kept == "all components kept":
                self.mesh("--force", noise, 128, self.out("random8-full.ply"))
                self.assertEqual(pieces, components(*read_ply(self.out("random8-full.ply"))[::2]))
            else:
                self.assertTrue(m, kept)
                self.assertEqual(int(m[1]), pieces)
        # Nothing left, or less than a triangle a piece, writes nothing.
        sphere = self.out("f32.nii")
        i, j, k = numpy.indices((24, 24, 24))
        field = 10 - numpy.sqrt((i - 11.5) ** 2 + (j - 11.5) ** 2 + (k - 11.5) ** 2)
        nibabel.save(nibabel.Nifti1Image(field.astype(numpy.float32), numpy.eye(4)), sphere)
        for args, status, message in (
                ((sphere, 0), 1, "--simplify 0.0005 leaves nothing of the surface at 0 of "),
                ((noise, 128), 2, "--simplify 0.0005 would leave ")):
            out = self.out("nothing.ply")
            proc = self.mesh("--simplify", 0.0005, *args, out, status=status)
            self.assertIn(message, proc.stderr)
            self.assertFalse(os.path.exists(out) or harness.leftovers(out))

    def test_levels_volumes_and_notes_of_scans_are_read_as_said(self):
        i, j, k = numpy.indices((12, 12, 12))
        field = (4 - numpy.sqrt((i - 5.5) ** 2 + (j - 5.5) ** 2 + (k - 5.5) ** 2)) / 4
        # Volume 1 of a 4-D file is a smaller ball than volume 0's.
        four = numpy.stack([field, field - 1], axis=-1).astype(numpy.float32)
        four[0, 0, 0, :] = [numpy.nan, numpy.inf]
        path = self.out("four.nii")
        image = nibabel.Nifti1Image(four, numpy.eye(4))
        image.set_qform(None, code=0)
        image.set_sform(None, code=0)
        nibabel.save(image, path)
        out = self.out("four.stl")
        boxes = {}
        for volume in (0, 1):
            proc = self.mesh("--force", "--volume", volume, path, "-.5", out)
            boxes[volume] = re.search(r"bounding box (.*) mm,", proc.stdout)[1]
            # A negative level such as -.5 is a level, not an option.
            self.assertIn("extracting the surface at -0.5 ", proc.stdout)
            self.assertIn("note: %d voxel(s) not a number and %d infinite, of 1728: NaN and -inf "
                          "are below every level, +inf above" % (1 - volume, volume), proc.stdout)
            self.assertIn("note: '%s' gives no orientation: its axes are taken as they are "
                          "stored" % path, proc.stdout)
        self.assertNotEqual(boxes[0], boxes[1])
        for level in ("0x20", "1e-400", "inf"):
            proc = self.mesh("--force", path, level, out, status=2)
            self.assertIn("LEVEL is a number in the input's units or a CT level (skin, "
                          "soft-tissue, bone, teeth), not '%s'" % level, proc.stderr)
        proc = self.mesh("--force", "--volume", 1, self.sphere, 128, out, status=1)
        self.assertIn("is not a 4-D scan; it holds one volume", proc.stderr)

    def test_simplify_keeps_a_closed_surface_closed_and_manifold(self):
        def census(faces):
            edges = {}
            for f in faces:
                for q in range(3):
                    e = tuple(sorted((f[q], f[(q + 1) % 3])))
                    edges[e] = edges.get(e, 0) + 1
            return sorted(set(edges.values()))

        # Random bytes make a surface of many small, tangled pieces: a
        # simplifier that only counts its target pinches them.
        noise = harness.make_volume(self.dir, "random8.vol", "random", 8, 8, 8)
        path = self.out("random8.ply")
        proc = self.mesh("--close", "--simplify", 0.1, noise, 128, path)
        vertices, _, faces = read_ply(path)
        self.assertEqual(census(faces), [2])
        self.assertEqual(topology(vertices, faces)[0], 0)
        self.assertIn("closed: every edge is shared by two triangles", proc.stdout)
        self.assertIn("  simplifying to 0.1 of the triangles...", proc.stdout)
        # A smooth closed surface still comes down to about the ratio.
        ch2bet = "/usr/share/mricron/templates/ch2bet.nii.gz"
        if not os.path.exists(ch2bet):
            self.skipTest("mricron-data is not installed")
        full, small = self.out("brain.ply"), self.out("brain-small.ply")
        self.mesh(ch2bet, 46, full)
        proc = self.mesh("--simplify", 0.1, ch2bet, 46, small)
        vertices, _, faces = read_ply(small)
        # More only where fewer would make the surface cut itself, and said.
        self.assertLessEqual(len(faces), 0.2 * len(read_ply(full)[2]))
        if len(faces) > 0.11 * len(read_ply(full)[2]):
            self.assertIn("  kept more triangles than the ratio's ", proc.stdout)
        self.assertNotIn("self-intersecting", proc.stdout)
        self.assertEqual(census(faces), [2])
        self.assertIn("closed: every edge is shared by two triangles", proc.stdout)

    def test_close_seals_a_surface_cut_by_the_border(self):
        vol = write_volume_file(self.dir, "half.vol", 12, 10, 8,
                                lambda i, j, k: 200 if i < 5 else 0)
        opened = self.out("open.ply")
        proc = self.mesh(vol, 100, opened)
        self.assertRegex(proc.stdout, r"open: \d+ boundary edges, where the volume's border "
                                      r"cuts the surface \(--close closes it\)")
        vertices, _, faces = read_ply(opened)
        self.assertGreater(topology(vertices, faces)[0], 0)
        sealed = self.out("sealed.ply")
        proc = self.mesh("--viewer-surface", "--close", vol, 100, sealed)
        self.assertIn("closed: every edge", proc.stdout)
        vertices, _, faces = read_ply(sealed)
        open_edges, euler, volume = topology(vertices, faces)
        self.assertEqual((open_edges, euler), (0, 2))
        # The slab of voxels x = 0..4, y = 0..9, z = 0..7, give or take the half
        # voxel the midpoints cut off around it.
        self.assertAlmostEqual(volume, 5 * 10 * 8, delta=0.3 * 5 * 10 * 8)
        xs = [v[0] for v in vertices]
        self.assertEqual((min(xs), max(xs)), (-0.5, 4.5))
        # The default surface closes where the border's 200 and the padding's 0
        # interpolate to 100.5, just inside the padding.
        proc = self.mesh("--force", "--close", vol, 100, sealed)
        self.assertIn("closed: every edge", proc.stdout)
        vertices, _, faces = read_ply(sealed)
        self.assertEqual(topology(vertices, faces)[:2], (0, 2))
        xs = [v[0] for v in vertices]
        self.assertAlmostEqual(min(xs), -1 + 100.5 / 200, places=5)
        self.assertAlmostEqual(max(xs), 4 + 99.5 / 200, places=5)

    def test_smooth_normals_are_unit_and_point_outwards(self):
        for ext in ("ply", "obj"):
            with self.subTest(ext=ext):
                path = self.out("smooth." + ext)
                self.mesh("--smooth-normals", self.sphere, 128, path)
                vertices, normals, _ = (read_ply if ext == "ply" else read_obj)(path)
                self.assertEqual(len(normals), len(vertices))
                for v, n in zip(vertices, normals):
                    self.assertAlmostEqual(dot(n, n), 1, places=4)
                    self.assertGreater(dot(n, sub(v, (19.5, 19.5, 19.5))), 0)

    def test_every_thread_count_writes_the_same_bytes(self):
        noise = harness.make_volume(self.dir, "noise.vol", "noise", 50, 30, 70, "--cell", 6)
        files = []
        for threads in (1, 2, 3, 7, 64):
            path = self.out("t%d.ply" % threads)
            self.mesh("--threads", threads, noise, 128, path)
            with open(path, "rb") as f:
                files.append(f.read())
        self.assertTrue(all(f == files[0] for f in files))

    def test_a_small_memory_walks_a_band_at_a_time_and_writes_the_same_bytes(self):
        # Mapped (16 MB and more), in four bands of z: with --memory 64K the
        # walk holds one band at a time, by default all of them.
        sphere = harness.make_volume(self.dir, "mapped.vol", "sphere", 256, 256, 257)
        for ext in ("stl", "ply"):
            with self.subTest(ext=ext):
                files = []
                for memory in ([], ["--memory", "64K"], ["--memory", "1.5g"]):
                    path = self.out("m%d.%s" % (len(files), ext))
                    self.mesh(*memory, sphere, 128, path)
                    with open(path, "rb") as f:
                        files.append(f.read())
                self.assertTrue(all(f == files[0] for f in files))
        for bad in ("0", "-1", "12Q", "K", "1.5.5G", ""):
            with self.subTest(memory=bad):
                proc = self.mesh("--memory", bad, sphere, 128, self.out("bad.stl"), status=2)
                self.assertIn("--memory takes a size above 0", proc.stderr)
                self.assertEqual(len(proc.stderr.strip().splitlines()), 2, proc.stderr)
                self.assertFalse(os.path.exists(self.out("bad.stl")))

    def test_bad_input_gives_one_line_and_writes_nothing(self):
        existing = self.out("existing.stl")
        with open(existing, "w") as f:
            f.write("keep")
        out = self.out("bad.stl")
        missing = os.path.join(self.dir, "missing.vol")
        # Inputs that would break the contracts of the writers and the engine.
        flat = harness.write_volume(self.dir, "flat.vol", 4, 4, 4, [200] * 64, (1, 0, 1))
        negative = harness.write_volume(self.dir, "negative.vol", 4, 4, 4, [200] * 64)
        with open(negative, "r+b") as f:
            text = f.read().replace(b"dimensions 4 4 4", b"dimensions -4 4 4")
            f.seek(0)
            f.write(text)
        cases = [
            ((flat, 128, out), 1, "has voxel sizes that are not all positive numbers; "
                                  "use --voxel-units"),
            ((negative, 128, out), 1, "has a negative dimension: -4 x 4 x 4"),
            ((self.sphere, 128, self.out("bad.xyz")), 2, "must end in .stl, .ply or .obj"),
            ((self.sphere, "abc", out), 2, "LEVEL is a number in the input's units or a CT "
                                           "level (skin, soft-tissue, bone, teeth), not 'abc'"),
            ((self.sphere, "12.5", out), 2, "LEVEL is a whole number from 0 to 255"),
            ((self.sphere, 256, out), 2, "LEVEL is a whole number from 0 to 255"),
            ((self.sphere, -1, out), 2, "LEVEL is a whole number from 0 to 255"),
            (("-", 128, out), 2, "'-' (standard input or output) is not supported"),
            (("--simplify", 0, self.sphere, 128, out), 2, "--simplify takes a ratio"),
            (("--threads", 0, self.sphere, 128, out), 2, "--threads takes a whole number"),
            ((self.sphere, 128, existing), 1, "'%s' exists; use --force to replace it" % existing),
            ((self.sphere, 128, "/nonexistent/dir/out.stl"), 1,
             "cannot write '/nonexistent/dir/out.stl': No such file or directory"),
            ((missing, 128, out), 1, "cannot read '%s': No such file or directory" % missing),
            ((self.sphere, 255, out), 1, "is empty (no cell has voxels on both sides of it); "
                                         "nothing written"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                proc = self.mesh(*args, status=status)
                self.assertIn(message, proc.stderr.splitlines()[0])
                if status == 1:
                    self.assertEqual(len(proc.stderr.splitlines()), 1, proc.stderr)
                else:
                    self.assertEqual(proc.stderr.splitlines()[1:], ["see voxsurf-mesh --help"])
                self.assertFalse(os.path.exists(out) or harness.leftovers(out))
        with open(existing) as f:
            self.assertEqual(f.read(), "keep")
        # The input named as the output (through a link with a mesh's name).
        link = os.path.join(self.dir, "link.stl")
        if os.path.lexists(link):
            os.remove(link)
        os.symlink(self.sphere, link)
        with open(self.sphere, "rb") as f:
            before = f.read()
        for target in (link,):
            proc = self.mesh("--force", self.sphere, 128, target, status=1)
            self.assertIn("is the input '%s': choose another output" % self.sphere, proc.stderr)
        with open(self.sphere, "rb") as f:
            self.assertEqual(f.read(), before)

    def test_a_full_disk_leaves_no_file(self):
        out = self.out("full.stl")

        def small_files():
            # Writes past 64 kB fail as on a full disk (EFBIG, not a signal).
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (65536, 65536))
        proc = self.mesh(self.sphere, 128, out, status=1, preexec_fn=small_files)
        self.assertIn("cannot write '%s': File too large" % out, proc.stderr)
        self.assertFalse(os.path.exists(out) or harness.leftovers(out))


if __name__ == "__main__":
    unittest.main(verbosity=2)
