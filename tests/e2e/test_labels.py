"""voxsurf-mesh --labels as a user runs it: label maps whose boundaries are
known, a real atlas, and every file read back by the format's reference tools
(the Khronos glTF validator, lib3mf, VTK's readers) or by readers written here."""
import json
import math
import os
import re
import resource
import shutil
import signal
import sys
import struct
import subprocess
import tempfile
import unittest

import harness
from harness import MESH

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "support"))

try:
    import nibabel
    import numpy
    import pydicom
    from make_segmentation import segmentation
except ImportError as e:  # CI installs them: this never skips there
    print("SKIP: %s (python3-nibabel, python3-pydicom)" % e)
    raise SystemExit(harness.SKIP)

NODE_PATH = os.environ.get("VOXSURF_NODE_PATH", "")
READ_3MF = os.environ.get("VOXSURF_READ_3MF", "")
VALIDATE_GLTF = os.path.join(os.path.dirname(__file__), "..", "tools", "validate_gltf.js")
AAL = os.path.join(harness.TEMPLATES, "aal.nii.gz")

# The truth: half-balls of radius 20 mm (labels 1 and 2) meeting on the plane
# x = 47.5, in a shell to radius 26 (3), and a torus of radii 9.3 and 4.2
# about z (7), in millimetres of RAS.
CENTRE = numpy.array([47.5, 47.5, 47.5])
TORUS = numpy.array([18.0, 18.0, 78.0])
TRUE_VOLUME = {1: 2 / 3 * math.pi * 20 ** 3, 2: 2 / 3 * math.pi * 20 ** 3,
               3: 4 / 3 * math.pi * (26 ** 3 - 20 ** 3), 7: 2 * math.pi ** 2 * 9.3 * 4.2 ** 2}
# The centroid of each region: a half-ball's lies 3/8 of its radius from its face.
TRUE_CENTROID = {1: CENTRE - [7.5, 0, 0], 2: CENTRE + [7.5, 0, 0], 3: CENTRE, 7: TORUS}
NAMES = {1: "left_half", 2: "right_half", 3: "shell", 7: "ring"}
COLOURS = {1: (230, 80, 60), 2: (60, 200, 90), 3: (240, 220, 200), 7: (40, 90, 250)}


def truth(p):
    """The label of each point (N x 3, mm)."""
    d = p - CENTRE
    r = numpy.linalg.norm(d, axis=1)
    t = p - TORUS
    tube = numpy.hypot(numpy.hypot(t[:, 0], t[:, 1]) - 9.3, t[:, 2])
    out = numpy.zeros(len(p), numpy.uint8)
    out[r < 26] = 3
    out[(r < 20) & (d[:, 0] < 0)] = 1
    out[(r < 20) & (d[:, 0] >= 0)] = 2
    out[tube < 4.2] = 7
    return out


def boundary(label, p):
    """Distance to the true boundary of `label`, and its outward normal there."""
    d = p - CENTRE
    r = numpy.linalg.norm(d, axis=1)
    radial = d / r[:, None]
    if label == 7:
        t = p - TORUS
        rho = numpy.hypot(t[:, 0], t[:, 1])
        ring = numpy.stack([t[:, 0] / rho * 9.3, t[:, 1] / rho * 9.3, numpy.zeros(len(p))], 1)
        off = t - ring
        tube = numpy.linalg.norm(off, axis=1)
        return numpy.abs(tube - 4.2), off / tube[:, None]
    if label == 3:
        inner, outer = numpy.abs(r - 20), numpy.abs(r - 26)
        return numpy.minimum(inner, outer), numpy.where((inner < outer)[:, None], -radial, radial)
    side = -d[:, 0] if label == 1 else d[:, 0]
    rho = numpy.hypot(d[:, 1], d[:, 2])
    to_disc = numpy.where(rho <= 20, numpy.abs(side), numpy.hypot(side, rho - 20))
    to_sphere = numpy.where(side >= 0, numpy.abs(r - 20), numpy.inf)
    disc_normal = numpy.zeros_like(p)
    disc_normal[:, 0] = 1 if label == 1 else -1
    normal = numpy.where((to_disc < to_sphere)[:, None], disc_normal, radial)
    return numpy.minimum(to_disc, to_sphere), normal


def write_map(path, dims, affine, dtype=numpy.uint8):
    """The truth sampled at the voxel centres of a grid placed by `affine`."""
    ijk = numpy.stack(numpy.meshgrid(*[numpy.arange(n) for n in dims], indexing="ij"), -1)
    ijk = ijk.reshape(-1, 3).astype(float)
    world = ijk @ affine[:3, :3].T + affine[:3, 3]
    labels = truth(world).reshape(dims).astype(dtype)
    image = nibabel.Nifti1Image(labels, affine)
    image.header.set_xyzt_units("mm")
    image.set_qform(affine, 1)
    image.set_sform(affine, 1)
    nibabel.save(image, path)
    return labels


def read_glb(path):
    """(json, binary chunk) of a GLB."""
    with open(path, "rb") as f:
        data = f.read()
    magic, version, length = struct.unpack_from("<4sII", data, 0)
    assert magic == b"glTF" and version == 2 and length == len(data)
    n, kind = struct.unpack_from("<I4s", data, 12)
    assert kind == b"JSON"
    doc = json.loads(data[20:20 + n])
    m, kind = struct.unpack_from("<I4s", data, 20 + n)
    assert kind == b"BIN\0"
    return doc, data[28 + n:28 + n + m]


def glb_meshes(path):
    """{node name: (positions in RAS mm, triangles, sRGB colour)} of a GLB."""
    doc, binary = read_glb(path)

    def accessor(i, dtype, width):
        a = doc["accessors"][i]
        view = doc["bufferViews"][a["bufferView"]]
        start = view.get("byteOffset", 0) + a.get("byteOffset", 0)
        values = a["count"] * (3 if a["type"] == "VEC3" else 1)
        return numpy.frombuffer(binary, dtype, values, start).reshape(-1, width)

    meshes = {}
    for node in doc["nodes"]:
        primitive = doc["meshes"][node["mesh"]]["primitives"][0]
        xyz = accessor(primitive["attributes"]["POSITION"], numpy.float32, 3).astype(float)
        # glTF's frame back to RAS: (X, Y, Z) m = (-x, z, y) / 1000.
        ras = numpy.stack([-xyz[:, 0], xyz[:, 2], xyz[:, 1]], 1) * 1000
        triangles = accessor(primitive["indices"], numpy.uint32, 3)
        factor = doc["materials"][primitive["material"]]["pbrMetallicRoughness"]["baseColorFactor"]
        meshes[node["name"]] = (ras, triangles, factor)
    return meshes


def read_label_ply(path):
    """(positions, faces, labels, colours) of a PLY with per-face labels."""
    with open(path, "rb") as f:
        data = f.read()
    end = data.index(b"end_header\n") + len(b"end_header\n")
    header = data[:end].decode()
    assert "property list uchar int vertex_indices\nproperty int label\nproperty uchar red\n" \
           "property uchar green\nproperty uchar blue\n" in header, header
    points = int(re.search(r"element vertex (\d+)", header).group(1))
    faces = int(re.search(r"element face (\d+)", header).group(1))
    positions = numpy.frombuffer(data, numpy.float32, points * 3, end).reshape(-1, 3)
    record = numpy.dtype([("n", "u1"), ("v", "<i4", 3), ("label", "<i4"), ("rgb", "u1", 3)])
    assert len(data) == end + 12 * points + record.itemsize * faces
    f = numpy.frombuffer(data, record, faces, end + 12 * points)
    assert (f["n"] == 3).all()
    return positions.astype(float), f["v"], f["label"], f["rgb"]


def closed_and_oriented(triangles):
    """Each directed edge once, and its reverse once."""
    t = numpy.asarray(triangles, numpy.int64)
    edges = numpy.concatenate([t[:, [0, 1]], t[:, [1, 2]], t[:, [2, 0]]])
    keys = edges[:, 0] << 32 | edges[:, 1]
    back = edges[:, 1] << 32 | edges[:, 0]
    unique = numpy.unique(keys)
    return len(unique) == len(keys) and numpy.isin(back, unique).all()


def enclosed(positions, triangles):
    """(volume, centroid) of a closed mesh."""
    a, b, c = (positions[triangles[:, q]] for q in range(3))
    v = numpy.einsum("ij,ij->i", a, numpy.cross(b, c)) / 6
    return v.sum(), (v[:, None] * (a + b + c) / 4).sum(0) / v.sum()


def face_normals(positions, triangles):
    a, b, c = (positions[triangles[:, q]] for q in range(3))
    n = numpy.cross(b - a, c - a)
    return n / numpy.linalg.norm(n, axis=1)[:, None], (a + b + c) / 3


def srgb(linear):
    return 255 * (12.92 * linear if linear <= 0.0031308 else 1.055 * linear ** (1 / 2.4) - 0.055)


class LabelTest(unittest.TestCase):
    """A temporary folder and a way to run the tool."""

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp(prefix="voxsurf-labels-")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def mesh(self, *args, status=0):
        proc = subprocess.run([MESH, *map(str, args)], stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, text=True, timeout=600)
        self.assertEqual(proc.returncode, status, proc.stdout + proc.stderr)
        return proc

    def path(self, name):
        return os.path.join(self.dir, name)

    def validate_glb(self, path):
        if not NODE_PATH or shutil.which("node") is None:
            self.fail("the glTF validator is not installed (scripts/test installs it from npm)")
        proc = subprocess.run(["node", VALIDATE_GLTF, path], stdout=subprocess.PIPE, text=True,
                              env=dict(os.environ, NODE_PATH=NODE_PATH), timeout=300)
        self.assertEqual(proc.returncode, 0)
        report = json.loads(proc.stdout)
        errors = [m for m in report["issues"]["messages"] if m["severity"] == 0]
        self.assertEqual(report["issues"]["numErrors"], 0, errors[:5])
        return report


class TruthTest(LabelTest):
    """The 96^3 map of known boundaries, smoothed, to GLB."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.map = os.path.join(cls.dir, "truth.nii.gz")
        cls.labels = write_map(cls.map, (96, 96, 96), numpy.eye(4))
        # 3D Slicer's format, beside the map, where the tool looks first.
        with open(os.path.join(cls.dir, "truth.nii.txt"), "w") as f:
            f.write("# Color table file\n0 background 0 0 0 0\n")
            for label, name in NAMES.items():
                f.write("%d %s %d %d %d 255\n" % (label, name, *COLOURS[label]))
            f.write("9 absent 1 2 3 255\n12 absent_too 1 2 3 255\n")
        cls.glb = os.path.join(cls.dir, "truth.glb")
        proc = subprocess.run([MESH, "--labels", "--smooth", cls.map, cls.glb],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                              timeout=600)
        assert proc.returncode == 0, proc.stdout + proc.stderr
        cls.stdout = proc.stdout
        cls.meshes = glb_meshes(cls.glb)

    def test_the_validator_finds_no_error_and_each_label_is_a_named_coloured_mesh(self):
        self.validate_glb(self.glb)
        self.assertIn("names and colours from %s, found beside the input"
                      % os.path.join(self.dir, "truth.nii.txt"), self.stdout)
        self.assertIn("the table names 2 label(s) the volume lacks: 9, 12", self.stdout)
        self.assertEqual(sorted(self.meshes), sorted(NAMES.values()))
        for label, name in NAMES.items():
            factor = self.meshes[name][2]
            self.assertEqual(factor[3], 1.0)
            for c in range(3):
                self.assertAlmostEqual(srgb(factor[c]), COLOURS[label][c], delta=0.5)

    def test_each_label_is_closed_outward_near_its_true_boundary_and_keeps_its_volume(self):
        most = {1: 0.07, 2: 0.07, 3: 0.04, 7: 0.07}  # RMS, mm (= voxels)
        margin = {1: 0.003, 2: 0.003, 3: 0.003, 7: 0.006}
        for label, name in NAMES.items():
            with self.subTest(label=label):
                positions, triangles, _ = self.meshes[name]
                self.assertTrue(closed_and_oriented(triangles))
                used = positions[numpy.unique(triangles)]
                distance, _ = boundary(label, used)
                rms = math.sqrt((distance ** 2).mean())
                self.assertLessEqual(rms, most[label])
                # No face turned clearly into its label, but where three meet.
                normals, centres = face_normals(positions, triangles)
                _, outward = boundary(label, centres)
                d = centres - CENTRE
                rim = (numpy.abs(d[:, 0]) < 2) & (numpy.abs(numpy.linalg.norm(d, axis=1) - 20) < 2)
                inward = (numpy.einsum("ij,ij->i", normals, outward) < -0.2) & ~rim
                self.assertEqual(int(inward.sum()), 0)
                volume, _ = enclosed(positions, triangles)
                voxels = float((self.labels == label).sum())
                lo, hi = sorted([voxels, TRUE_VOLUME[label]])
                self.assertGreaterEqual(volume, lo * (1 - margin[label]))
                self.assertLessEqual(volume, hi * (1 + margin[label]))
                # What the summary says is what was written.
                line = re.search(r"^  %d %s: (\d+) triangles, closed, enclosing (\S+) mm\^3 "
                                 r"\(its voxels: (\S+)\)$" % (label, name), self.stdout, re.M)
                self.assertIsNotNone(line, self.stdout)
                self.assertEqual(int(line.group(1)), len(triangles))
                self.assertAlmostEqual(float(line.group(2)), volume, delta=abs(volume) * 1e-5)
                self.assertEqual(float(line.group(3)), voxels)

    def test_neighbours_share_the_points_of_their_common_boundary(self):
        def points(name, keep):
            positions, triangles, _ = self.meshes[name]
            used = positions[numpy.unique(triangles)]
            return {tuple(p) for p in used[keep(used)]}

        def disc(p):
            d = p - CENTRE
            return (numpy.abs(d[:, 0]) < 0.6) & (numpy.hypot(d[:, 1], d[:, 2]) < 18)

        left, right = points("left_half", disc), points("right_half", disc)
        self.assertGreater(len(left), 500)
        self.assertEqual(left, right)

        def inner(p):  # away from the disc, which the shell does not touch
            d = p - CENTRE
            return (numpy.abs(numpy.linalg.norm(d, axis=1) - 20) < 1.5) & (numpy.abs(d[:, 0]) > 1.5)

        balls = points("left_half", inner) | points("right_half", inner)
        self.assertGreater(len(balls), 3000)
        self.assertEqual(points("shell", inner), balls)


class PlacedTest(LabelTest):
    """An oblique (20 degrees about z), anisotropic (0.8 x 0.8 x 1.2 mm) copy."""

    def test_each_label_lies_where_the_truth_does_in_ras_and_in_gltf(self):
        turn = math.radians(20)
        rotation = numpy.array([[math.cos(turn), -math.sin(turn), 0],
                                [math.sin(turn), math.cos(turn), 0], [0, 0, 1]])
        affine = numpy.eye(4)
        affine[:3, :3] = rotation @ numpy.diag([0.8, 0.8, 1.2])
        dims = (140, 140, 90)
        # Voxel (69.5, 69.5, 44.5) at the balls' centre, a little off.
        affine[:3, 3] = CENTRE + [0.13, -0.21, 0.07] - affine[:3, :3] @ [69.5, 69.5, 44.5]
        source = self.path("oblique.nii.gz")
        write_map(source, dims, affine, numpy.int16)
        ply, glb = self.path("oblique.ply"), self.path("oblique.glb")
        self.mesh("--labels", "--smooth", source, ply)
        self.mesh("--labels", "--smooth", source, glb)
        positions, faces, labels, rgb = read_label_ply(ply)
        gltf = glb_meshes(glb)  # named by their numbers: no table here
        # Without a table, the README's palette: hue the fraction of label x
        # 0.618034 of a turn, saturation and value by label mod 3.
        for label in NAMES:
            h = (label * 0.6180339887498949) % 1 * 6
            s_, v = 0.55 + 0.15 * (label % 3), 0.95 - 0.15 * (label % 3)
            f = h - int(h)
            p, q, t = v * (1 - s_), v * (1 - s_ * f), v * (1 - s_ * (1 - f))
            want = [(v, t, p), (q, v, p), (p, v, t), (p, q, v), (t, p, v), (v, p, q)][int(h) % 6]
            got = rgb[labels == label][0]
            for c in range(3):
                self.assertAlmostEqual(int(got[c]), 255 * want[c], delta=0.51)
        for label in NAMES:
            with self.subTest(label=label):
                _, centroid = enclosed(positions, faces[labels == label])
                self.assertLess(numpy.linalg.norm(centroid - TRUE_CENTROID[label]), 0.1)
                ras, triangles, _ = gltf[str(label)]
                _, centroid = enclosed(ras, triangles)
                self.assertLess(numpy.linalg.norm(centroid - TRUE_CENTROID[label]), 0.1)


@unittest.skipUnless(os.path.exists(AAL), "mricron-data's AAL atlas")
class AtlasTest(LabelTest):
    """mricron-data's AAL atlas, 116 regions, with its names beside it."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.names = {}
        with open(os.path.join(harness.TEMPLATES, "aal.nii.txt")) as f:
            for line in f:
                words = line.split()
                if len(words) >= 2:
                    cls.names[int(words[0])] = words[1]

    def test_every_format_holds_the_116_named_closed_surfaces(self):
        glb = self.path("aal.glb")
        self.mesh("--labels", AAL, glb)
        self.validate_glb(glb)
        meshes = glb_meshes(glb)
        self.assertEqual(sorted(meshes), sorted(self.names.values()))
        for name, (_, triangles, _) in meshes.items():
            self.assertTrue(closed_and_oriented(triangles), name)

        ply = self.path("aal.ply")
        self.mesh("--labels", AAL, ply)
        positions, faces, labels, rgb = read_label_ply(ply)
        self.assertEqual(sorted(set(labels.tolist())), sorted(self.names))
        for label in self.names:
            self.assertTrue(closed_and_oriented(faces[labels == label]), label)
        self.assertEqual(len(faces), sum(len(t) for _, t, _ in meshes.values()))

        obj = self.path("aal.obj")
        self.mesh("--labels", AAL, obj)
        with open(self.path("aal.mtl")) as f:
            materials = re.findall(r"^newmtl (\S+)$", f.read(), re.M)
        with open(obj) as f:
            text = f.read()
        self.assertIn("\nmtllib aal.mtl\n", text)
        objects = re.findall(r"^o (\S+)\nusemtl (\S+)$", text, re.M)
        self.assertEqual([o for o, _ in objects], [self.names[k] for k in sorted(self.names)])
        self.assertEqual(sorted(materials), sorted(m for _, m in objects))

        threemf = self.path("aal.3mf")
        self.mesh("--labels", AAL, threemf)
        if not READ_3MF:
            self.fail("no lib3mf reader (tests/tools/read_3mf)")
        # lib3mf's reader, not ours: the leak libzip leaves in it is not looked for.
        read = subprocess.run([READ_3MF, threemf], stdout=subprocess.PIPE, text=True, check=True,
                              env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
        lines = read.stdout.splitlines()
        self.assertEqual(lines[0], "unit 1")  # millimetres
        self.assertIn("metadata Description SPACE=RAS voxsurf-mesh", read.stdout)
        objects = [line.split() for line in lines if line.startswith("object ")]
        self.assertEqual(sorted(o[1] for o in objects), sorted(self.names.values()))
        self.assertTrue(all(o[7] == "1" for o in objects), "lib3mf finds them manifold, oriented")

        folder = self.path("aal-stl") + "/"
        self.mesh("--labels", AAL, folder)
        files = sorted(os.listdir(folder))
        self.assertEqual(files, sorted("%d-%s.stl" % (k, v) for k, v in self.names.items()))

    def test_vtk_reads_the_ply_and_the_obj_back(self):
        try:
            import vtk
        except ImportError:
            self.fail("VTK's Python readers are not installed (python3-vtk9)")
        ply, obj = self.path("vtk.ply"), self.path("vtk.obj")
        self.mesh("--labels", "--label", "1-4", AAL, ply)
        self.mesh("--labels", "--label", "1-4", AAL, obj)
        _, faces, _, _ = read_label_ply(ply)
        for reader, path in ((vtk.vtkPLYReader(), ply), (vtk.vtkOBJReader(), obj)):
            reader.SetFileName(path)
            reader.Update()
            self.assertEqual(reader.GetOutput().GetNumberOfCells(), len(faces), path)


class OneLevelTest(LabelTest):
    """--smooth at one level: a mask's staircase goes, a smooth field's surface stays."""

    def rms_to_sphere(self, data, level, *options):
        source = self.path("sphere.nii")
        nibabel.save(nibabel.Nifti1Image(data, numpy.eye(4)), source)
        out = self.path("sphere.ply")
        self.stdout = self.mesh("--force", *options, source, level, out).stdout
        with open(out, "rb") as f:
            raw = f.read()
        end = raw.index(b"end_header\n") + len(b"end_header\n")
        points = int(re.search(rb"element vertex (\d+)", raw[:end]).group(1))
        p = numpy.frombuffer(raw, numpy.float32, 3 * points, end).reshape(-1, 3).astype(float)
        return math.sqrt(((numpy.linalg.norm(p - 31.5, axis=1) - 20) ** 2).mean())

    def test_a_mask_comes_to_its_sphere_and_a_smooth_field_stays_as_accurate(self):
        ijk = numpy.stack(numpy.meshgrid(*[numpy.arange(64)] * 3, indexing="ij"), -1)
        r = numpy.linalg.norm(ijk - 31.5, axis=-1)
        mask = (r < 20).astype(numpy.uint8)
        self.assertGreater(self.rms_to_sphere(mask, 0.5), 0.15)
        self.assertLessEqual(self.rms_to_sphere(mask, 0.5, "--smooth"), 0.04)
        self.assertIn("\nclosed: every edge is shared by two triangles\n", self.stdout)
        ramp = (20 - r).astype(numpy.float32)
        plain = self.rms_to_sphere(ramp, 0)
        self.assertLessEqual(self.rms_to_sphere(ramp, 0, "--smooth"), 1.2 * plain)


def srgb_of_lab(lab):
    """DICOM's scaled CIELab, D65 white, as sRGB 0..255: written here from the
    CIE and sRGB definitions, apart from the tool's."""
    L, a, b = lab[0] * 100 / 65535, lab[1] * 255 / 65535 - 128, lab[2] * 255 / 65535 - 128
    fy = (L + 16) / 116
    f = [fy + a / 500, fy, fy - b / 200]
    xyz = [w * (t ** 3 if t > 6 / 29 else 3 * (6 / 29) ** 2 * (t - 4 / 29))
           for w, t in zip((0.950456, 1.0, 1.088754), f)]
    m = [[3.2404542, -1.5371385, -0.4985314], [-0.9692660, 1.8760108, 0.0415560],
         [0.0556434, -0.2040259, 1.0572252]]
    out = []
    for row in m:
        v = min(max(sum(r * x for r, x in zip(row, xyz)), 0), 1)
        out.append(255 * (12.92 * v if v <= 0.0031308 else 1.055 * v ** (1 / 2.4) - 0.055))
    return out


class SegmentationTest(LabelTest):
    """DICOM Segmentations: pydicom's real one, and ones built here."""

    def test_pydicoms_liver_is_one_named_coloured_closed_surface(self):
        liver = os.path.join(os.path.dirname(pydicom.__file__), "data", "test_files",
                             "liver_1frame.dcm")
        glb = self.path("liver.glb")
        proc = self.mesh("--labels", liver, glb)
        self.validate_glb(glb)
        meshes = glb_meshes(glb)
        self.assertEqual(list(meshes), ["Liver"])
        positions, triangles, factor = meshes["Liver"]
        self.assertTrue(closed_and_oriented(triangles))
        lab = pydicom.dcmread(liver).SegmentSequence[0].RecommendedDisplayCIELabValue
        for c, want in enumerate(srgb_of_lab(lab)):
            self.assertAlmostEqual(srgb(factor[c]), want, delta=1)
        # One slice of 0.8105 mm pixels, 1 mm apart.
        pixels = int(pydicom.dcmread(liver).pixel_array.sum())
        volume, _ = enclosed(positions, triangles)
        self.assertAlmostEqual(volume, pixels * 0.810547 ** 2, delta=volume * 1e-4)
        self.assertIn("1 Liver: %d triangles, closed" % len(triangles), proc.stdout)

    def masks(self):
        ijk = numpy.stack(numpy.meshgrid(*[numpy.arange(n) for n in (30, 28, 26)], indexing="ij"), -1)
        d = ijk - [14.5, 13.2, 12.7]
        r = numpy.linalg.norm(d, axis=-1)
        left = (r < 9) & (d[..., 0] < 0)
        right = (r < 9) & (d[..., 0] >= 0)
        shell = (r >= 9) & (r < 12)
        return left, right, shell

    def test_segments_in_any_frame_order_are_the_label_map_they_make(self):
        left, right, shell = self.masks()
        seg = self.path("three.dcm")
        # PixelSpacing is between rows, then between columns: 0.8 mm along y,
        # 0.5 mm along x; slices 1.2 mm apart.
        segmentation(seg, {1: ("left", (40000, 50000, 30000), left), 2: ("right", None, right),
                           3: ("shell", None, shell)}, shuffle=True, spacing=(0.8, 0.5),
                     step=1.2)
        # The same labels as NIfTI, placed as the frames are: x and y of LPS
        # are -x and -y of RAS.
        labels = left * 1 + right * 2 + shell * 3
        nifti = self.path("three.nii")
        nibabel.save(nibabel.Nifti1Image(labels.astype(numpy.uint8),
                                         numpy.diag([-0.5, -0.8, 1.2, 1.0])), nifti)
        a, b = self.path("seg.ply"), self.path("nifti.ply")
        self.mesh("--labels", "--smooth", seg, a)
        self.mesh("--labels", "--smooth", nifti, b)
        pa, fa, la, _ = read_label_ply(a)
        pb, fb, lb, _ = read_label_ply(b)
        for label in (1, 2, 3):
            va, ca = enclosed(pa, fa[la == label])
            vb, cb = enclosed(pb, fb[lb == label])
            self.assertEqual(int((la == label).sum()), int((lb == label).sum()))
            self.assertAlmostEqual(va, vb, delta=1e-6 * vb)
            self.assertLess(numpy.linalg.norm(ca - cb), 1e-5)
        # The frames' grid starts at the first slice with a frame: the same
        # points, smoothed in voxel indices counted from elsewhere, round apart.
        self.assertEqual(pa.shape, pb.shape)
        self.assertLess(numpy.abs(pa - pb).max(), 1e-4)

    def test_overlapping_segments_each_close_about_their_own_voxels(self):
        left, right, shell = self.masks()
        ball = left | right
        core = numpy.zeros_like(ball)
        core[8:22, 8:20, 8:18] = True  # overlaps the ball
        seg = self.path("overlap.dcm")
        segmentation(seg, {1: ("ball", None, ball), 2: ("core", None, core)})
        ply = self.path("overlap.ply")
        proc = self.mesh("--labels", seg, ply)
        self.assertIn("its segments overlap: 2 layers of segments that do not", proc.stdout)
        positions, faces, labels, _ = read_label_ply(ply)
        for label, mask in ((1, ball), (2, core)):
            t = faces[labels == label]
            self.assertTrue(closed_and_oriented(t))
            self.assertAlmostEqual(enclosed(positions, t)[0], float(mask.sum()), delta=1e-6)

    def test_fractional_frames_are_in_at_half_their_maximum(self):
        left, _, _ = self.masks()
        values = numpy.where(left, 200, 0).astype(numpy.uint8)
        values[0:3, :, :] = 127  # just under half of 255: out
        values[27:30, :, :] = 128  # at half: in
        seg = self.path("fraction.dcm")
        segmentation(seg, {5: ("fraction", None, values)}, fractional=True)
        ply = self.path("fraction.ply")
        self.mesh("--labels", seg, ply)
        positions, faces, labels, _ = read_label_ply(ply)
        self.assertAlmostEqual(enclosed(positions, faces)[0], float((values >= 128).sum()),
                               delta=1e-6)

    def test_frames_that_cannot_be_placed_or_name_an_unlisted_segment_are_refused(self):
        left, _, _ = self.masks()
        cases = [
            ({"extra_frame_segment": 9}, "of segment 9, which its SegmentSequence does not list"),
            ({"moved_frame": (3, (0.4, 0, 0))}, "shifted within its plane from the others"),
            ({"moved_frame": (3, (0, 0, 0.5))}, "off the 1 mm grid of its others: they cannot be placed"),
        ]
        for options, message in cases:
            with self.subTest(options=options):
                seg = self.path("bad.dcm")
                segmentation(seg, {1: ("left", None, left)}, **options)
                proc = self.mesh("--labels", seg, self.path("bad.ply"), status=1)
                self.assertEqual(len(proc.stderr.splitlines()), 1, proc.stderr)
                self.assertIn(message, proc.stderr)
                self.assertFalse(os.path.exists(self.path("bad.ply")))


class RefusalTest(LabelTest):
    """Bad input and bad requests: one line, a defined status, nothing written."""

    def test_each_gets_one_line_and_leaves_nothing(self):
        float_map = self.path("float.nii")
        nibabel.save(nibabel.Nifti1Image(numpy.full((4, 4, 4), 1.5, numpy.float32), numpy.eye(4)),
                     float_map)
        whole_floats = self.path("whole.nii")
        data = numpy.zeros((6, 6, 6), numpy.float32)
        data[2:4, 2:4, 2:4] = 3.0
        nibabel.save(nibabel.Nifti1Image(data, numpy.eye(4)), whole_floats)
        many = self.path("many.nii")
        nibabel.save(nibabel.Nifti1Image(numpy.arange(1, 70001, dtype=numpy.int32)
                                         .reshape(70, 100, 10), numpy.eye(4)), many)
        empty = self.path("empty.nii")
        nibabel.save(nibabel.Nifti1Image(numpy.zeros((4, 4, 4), numpy.uint8), numpy.eye(4)), empty)
        wide = self.path("wide.nii")
        nibabel.save(nibabel.Nifti1Image(numpy.ones((4, 4, 4), numpy.int64), numpy.eye(4),
                                         dtype=numpy.int64), wide)
        table = self.path("bad.txt")
        with open(table, "w") as f:
            f.write("1 one 10 20 30 255\n2 two 10 20\n")
        out = self.path("out.ply")
        test_files = os.path.join(os.path.dirname(pydicom.__file__), "data", "test_files")
        seg_folder = self.path("seg-folder")
        os.makedirs(seg_folder, exist_ok=True)
        shutil.copy(os.path.join(test_files, "liver_1frame.dcm"), seg_folder)
        cases = [
            ((seg_folder, out), 1, "is a folder: --labels takes the file of a DICOM Segmentation"),
            ((os.path.join(test_files, "CT_small.dcm"), out), 1,
             "is a DICOM image, not a label map"),
            ((float_map, out), 1, "is not a label map: its samples are not all whole numbers"),
            ((many, out), 1, "holds more than 65535 distinct labels"),
            ((empty, out), 1, "has no voxel of a label other than 0; nothing written"),
            ((wide, out), 1, "holds int64 samples"),
            (("--names", table, whole_floats, out), 1,
             "line 2 of the colour table '%s' is not 'index name r g b a'" % table),
            (("--names", self.path("none.txt"), whole_floats, out), 1,
             "cannot read the colour table"),
            (("--label", "999", whole_floats, out), 1, "--label picks none of the labels"),
            (("--label", "3-1", whole_floats, out), 2, "--label takes labels and ranges"),
            ((whole_floats, self.path("out.stl")), 2, "or / for a folder of one STL per label"),
            (("--space", "LPS", whole_floats, self.path("out.glb")), 2,
             "a .glb is always in glTF's own frame"),
            ((whole_floats, "128", out), 2, "with --labels, give INPUT and OUTPUT (no LEVEL)"),
        ]
        for args, status, message in cases:
            with self.subTest(args=args):
                proc = self.mesh("--labels", *args, status=status)
                first = proc.stderr.splitlines()[0]
                self.assertIn(message, first)
                self.assertEqual(os.listdir(self.dir).count("out.ply"), 0)
                self.assertEqual(harness.leftovers(out), [])
        # Whole floats are labels.
        self.mesh("--labels", whole_floats, out)
        _, _, labels, _ = read_label_ply(out)
        self.assertEqual(set(labels.tolist()), {3})

    @unittest.skipUnless(os.path.exists(AAL), "mricron-data's AAL atlas")
    def test_a_file_size_limit_fails_each_format_with_one_line_and_leaves_nothing(self):
        def limited():
            resource.setrlimit(resource.RLIMIT_FSIZE, (100 * 1024, 100 * 1024))
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)

        for name in ("big.glb", "big.3mf", "big.ply", "big.obj", "big-stls/"):
            with self.subTest(output=name):
                out = self.path(name)
                proc = subprocess.run([MESH, "--labels", AAL, out], stdout=subprocess.PIPE,
                                      stderr=subprocess.PIPE, text=True, timeout=300,
                                      preexec_fn=limited)
                self.assertEqual(proc.returncode, 1, proc.stderr)
                self.assertEqual(len(proc.stderr.splitlines()), 1, proc.stderr)
                self.assertIn("File too large", proc.stderr)
                self.assertEqual([f for f in os.listdir(self.dir) if f.startswith("big")], [])

    def test_an_obj_lands_with_its_mtl_and_a_failed_folder_leaves_none_of_its_files(self):
        source = self.path("two.nii")
        data = numpy.zeros((8, 8, 8), numpy.uint8)
        data[1:3, 1:3, 1:3] = 1
        data[5:7, 5:7, 5:7] = 2
        nibabel.save(nibabel.Nifti1Image(data, numpy.eye(4)), source)
        obj = self.path("two.obj")
        self.mesh("--labels", source, obj)
        self.assertTrue(os.path.exists(self.path("two.mtl")))
        # The MTL there already: refused without --force, the OBJ not written.
        os.remove(obj)
        proc = self.mesh("--labels", source, obj, status=1)
        self.assertIn("two.mtl", proc.stderr)
        self.assertFalse(os.path.exists(obj))
        # A folder whose second file is in the way: none of the run's files stay.
        folder = self.path("stls")
        os.mkdir(folder)
        with open(os.path.join(folder, "2-2.stl"), "w") as f:
            f.write("mine")
        proc = self.mesh("--labels", source, folder + "/", status=1)
        self.assertIn("2-2.stl", proc.stderr)
        self.assertEqual(os.listdir(folder), ["2-2.stl"])
        with open(os.path.join(folder, "2-2.stl")) as f:
            self.assertEqual(f.read(), "mine")
        # Names with spaces and quotes, from ITK-SNAP's format, stay inside
        # their formats' quoting.
        itk = self.path("itk.txt")
        with open(itk, "w") as f:
            f.write('# ITK-SNAP Label Description File\n'
                    '    1   255    0    0        1  1  1    "Left "odd" part"\n'
                    '    2     0  255    0        1  1  1    "Right part"\n')
        glb = self.path("two.glb")
        self.mesh("--labels", "--names", itk, source, glb)
        self.validate_glb(glb)
        self.assertEqual(sorted(glb_meshes(glb)), ['Left_"odd"_part', "Right_part"])
        self.mesh("--labels", "--force", "--names", itk, source, obj)
        with open(obj) as f:
            self.assertEqual(re.findall(r"^o (.*)$", f.read(), re.M),
                             ["Left_odd_part", "Right_part"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
