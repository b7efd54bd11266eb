"""Scans in directly: DICOM series and NIfTI files through voxsurf-import and
voxsurf-mesh, against series and copies written here with pydicom and nibabel
from real files.  The viewer's side of the same scans is test_scan_viewer.py."""
import copy
import math
import os
import random
import re
import signal
import shutil
import struct
import subprocess
import tempfile
import threading
import unittest

import harness
from harness import IMPORT, MESH, TEMPLATES, CH2

try:
    import nibabel
    import numpy
    import pydicom
    from pydicom.data import get_testdata_file
    from pydicom.uid import generate_uid
except ImportError as e:  # CI installs them: this never skips there
    print("SKIP: %s (python3-pydicom, python3-nibabel)" % e)
    raise SystemExit(harness.SKIP)

ENV = dict(os.environ, **harness.SANITIZER_ENV)
MAKE_CT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support",
                       "make_ct_series.py")


def run(*args):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, env=ENV,
                          timeout=300)


def read_vol(path):
    """(header lines, dims, sizes, voxels) of a volume file as the importer writes it."""
    with open(path, "rb") as f:
        lines = [f.readline().decode() for _ in range(10)]
        data = f.read()
    dims = tuple(int(x) for x in lines[4].split()[1:])
    sizes = tuple(float(x) for x in lines[5].split()[1:])
    assert len(data) == dims[0] * dims[1] * dims[2]
    return lines, dims, sizes, data


def header_value(lines, key):
    for line in lines:
        if line.startswith("# " + key + ": "):
            return line.split(": ", 1)[1].strip()
    return None


def ct_slice(position, series_uid, number, value=None, spacing=None):
    """A copy of pydicom's CT_small at `position`, in series `series_uid`."""
    ds = pydicom.dcmread(get_testdata_file("CT_small.dcm"))
    ds.ImagePositionPatient = [float(v) for v in position]
    ds.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]
    ds.SeriesInstanceUID = series_uid
    ds.SOPInstanceUID = generate_uid()
    ds.InstanceNumber = number
    if spacing is not None:
        ds.PixelSpacing = list(spacing)
    if value is not None:  # one value for the whole slice, to see the order
        ds.PixelData = numpy.full((ds.Rows, ds.Columns), value, numpy.int16).tobytes()
    return ds


def write_series(folder, count, step=2.5, values=None, series_uid=None, skip=(), spacing=None,
                 names=None):
    """Writes `count` slices along z with shuffled file names; returns their positions."""
    os.makedirs(folder, exist_ok=True)
    uid = series_uid or generate_uid()
    order = list(range(count))
    random.Random(7).shuffle(order)
    for n, k in enumerate(order):
        if k in skip:
            continue
        ds = ct_slice((-80, -90, 10 + k * step), uid, count - k,
                      None if values is None else values[k], spacing)
        ds.save_as(os.path.join(folder, (names or "img%03d.dcm") % n))
    return uid


def multiframe(path, positions, cosines=(1, 0, 0, 0, 1, 0), spacing=(0.7, 0.7), values=None,
               slopes=None, echoes=None):
    """An enhanced MR image of 8 x 6 pixels, frame i at positions[i] (LPS) and
    all of value values[i], with its geometry in the functional groups."""
    from pydicom.dataset import Dataset, FileMetaDataset
    from pydicom.sequence import Sequence

    def item(**kw):
        d = Dataset()
        for k, v in kw.items():
            setattr(d, k, v)
        return d

    count = len(positions)
    values = values or [100 + 10 * i for i in range(count)]
    ds = Dataset()
    ds.file_meta = FileMetaDataset()
    ds.file_meta.MediaStorageSOPClassUID = "1.2.840.10008.5.1.4.1.1.4.1"
    ds.file_meta.MediaStorageSOPInstanceUID = generate_uid()
    ds.file_meta.TransferSyntaxUID = pydicom.uid.ExplicitVRLittleEndian
    ds.SOPClassUID = ds.file_meta.MediaStorageSOPClassUID
    ds.SOPInstanceUID = ds.file_meta.MediaStorageSOPInstanceUID
    ds.SeriesInstanceUID = generate_uid()
    ds.Modality = "MR"
    ds.Rows, ds.Columns, ds.NumberOfFrames = 6, 8, count
    ds.SamplesPerPixel, ds.PhotometricInterpretation = 1, "MONOCHROME2"
    ds.BitsAllocated, ds.BitsStored, ds.HighBit, ds.PixelRepresentation = 16, 16, 15, 0
    ds.SharedFunctionalGroupsSequence = Sequence([item(
        PixelMeasuresSequence=Sequence([item(PixelSpacing=list(spacing), SliceThickness=1.5)]),
        PlaneOrientationSequence=Sequence([item(ImageOrientationPatient=list(cosines))]))])
    frames = []
    for i, at in enumerate(positions):
        f = item(PlanePositionSequence=Sequence([item(ImagePositionPatient=list(at))]),
                 FrameContentSequence=Sequence([item(InStackPositionNumber=i + 1)]))
        if slopes:
            f.PixelValueTransformationSequence = Sequence([item(
                RescaleSlope=slopes[i], RescaleIntercept=0, RescaleType="US")])
        if echoes:
            f.MREchoSequence = Sequence([item(EffectiveEchoTime=echoes[i])])
        frames.append(f)
    ds.PerFrameFunctionalGroupsSequence = Sequence(frames)
    ds.PixelData = numpy.concatenate(
        [numpy.full(6 * 8, v, numpy.uint16) for v in values]).tobytes()
    ds.save_as(path, write_like_original=False)
    return ds


def frame_plane(ds, frame):
    """(RAS corners, RAS normal) of frame `frame` of an enhanced image or an RT dose grid."""
    if "PerFrameFunctionalGroupsSequence" in ds:
        shared = ds.SharedFunctionalGroupsSequence[0]
        at = ds.PerFrameFunctionalGroupsSequence[frame].PlanePositionSequence[0]
        at = numpy.array(at.ImagePositionPatient, float)
        cosines = shared.PlaneOrientationSequence[0].ImageOrientationPatient
        dr, dc = (float(v) for v in shared.PixelMeasuresSequence[0].PixelSpacing)
    else:
        cosines = ds.ImageOrientationPatient
        dr, dc = (float(v) for v in ds.PixelSpacing)
        offsets = [float(v) for v in ds.GridFrameOffsetVector]
        at = (numpy.array(ds.ImagePositionPatient, float) + numpy.cross(
            numpy.array(cosines[:3], float), numpy.array(cosines[3:], float)) *
              (offsets[frame] - offsets[0]))
    row, col = numpy.array(cosines[:3], float), numpy.array(cosines[3:], float)
    flip = numpy.array([-1, -1, 1])
    corners = numpy.array([(at + row * dc * i + col * dr * j) * flip
                           for i in (0, ds.Columns - 1) for j in (0, ds.Rows - 1)])
    return corners, numpy.cross(row, col) * flip


def voxel_positions(lines, dims):
    """The RAS centre of every voxel of a volume file the importer wrote, in file order."""
    direction = [float(v) for v in header_value(lines, "direction").split()]
    origin = numpy.array([float(v) for v in header_value(lines, "origin-mm").split()])
    spacing = [float(v) for v in header_value(lines, "spacing-mm").split()]
    k, j, i = numpy.meshgrid(*(numpy.arange(n) for n in dims[::-1]), indexing="ij")
    index = numpy.stack([i.ravel(), j.ravel(), k.ravel()], 1)
    axes = numpy.array([numpy.array(direction[3 * a:3 * a + 3]) * spacing[a] for a in range(3)])
    return origin + index @ axes


def write_ch2_series(folder, data=None, step=1):
    """ch2 written as an 8-bit DICOM series in the usual LPS order, into `folder`;
    or `data` of ch2's shape (uint8 or int16), its slices `step` mm apart."""
    img = nibabel.load(CH2)
    if data is None:
        data = numpy.asanyarray(img.dataobj).astype(numpy.uint8)
    nx, ny, nz = data.shape
    x0, y0, z0 = img.affine[:3, 3]
    os.makedirs(folder)
    template = pydicom.dcmread(get_testdata_file("MR_small.dcm"))
    uid = generate_uid()
    for k in range(nz):
        ds = copy.deepcopy(template)
        # Columns run to the patient's left, rows to posterior, as scanners write.
        pixels = data[::-1, ::-1, k].T  # rows = y from anterior, columns = x from right
        ds.Rows, ds.Columns = pixels.shape
        bits = 8 * data.dtype.itemsize
        ds.BitsAllocated = ds.BitsStored = bits
        ds.HighBit = bits - 1
        ds.PixelRepresentation = 1 if data.dtype.kind == "i" else 0
        ds.PixelData = numpy.ascontiguousarray(pixels.astype(data.dtype.newbyteorder("<"))).tobytes()
        ds.PixelSpacing = [1, 1]
        ds.SliceThickness = step
        ds.ImageOrientationPatient = [1, 0, 0, 0, 1, 0]
        # LPS of the first pixel: RAS (x0 + nx-1, y0 + ny-1, z0 + step k) negated in x, y.
        ds.ImagePositionPatient = [-(x0 + nx - 1), -(y0 + ny - 1), z0 + step * k]
        ds.SeriesInstanceUID = uid
        ds.SOPInstanceUID = generate_uid()
        ds.file_meta.TransferSyntaxUID = pydicom.uid.ExplicitVRLittleEndian
        ds.save_as(os.path.join(folder, "%03d" % ((k * 37) % nz)))


def surface_centroid(path):
    """The area-weighted centroid of a closed STL surface's triangles."""
    from test_mesh_export import read_stl
    weight, total = 0.0, [0.0, 0.0, 0.0]
    for _, (p, q, w) in read_stl(path)[1]:
        e1 = [q[i] - p[i] for i in range(3)]
        e2 = [w[i] - p[i] for i in range(3)]
        n = (e1[1] * e2[2] - e1[2] * e2[1], e1[2] * e2[0] - e1[0] * e2[2],
             e1[0] * e2[1] - e1[1] * e2[0])
        area = math.sqrt(sum(x * x for x in n)) / 2
        weight += area
        for i in range(3):
            total[i] += area * (p[i] + q[i] + w[i]) / 3
    return [x / weight for x in total]


class FolderTest(unittest.TestCase):
    """A test with a temporary folder of its own, self.dir."""

    def path(self, *names):
        return os.path.join(self.dir, *names)

    def import_fails(self, message, *args):
        out = self.path("bad.vol")
        r = run(IMPORT, *args, out)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn(message, r.stderr)
        self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)
        self.assertFalse(os.path.exists(out) or harness.leftovers(out))
        return r

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="voxsurf-scans-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)


class DicomTest(FolderTest):
    def import_ok(self, *args):
        out = self.path("out.vol")
        if os.path.exists(out):
            os.remove(out)
        # The scan's own grid: these tests are about reading it.
        r = run(IMPORT, "--keep-spacing", *args, out)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r, read_vol(out)


    def test_series_sorted_by_position_not_name_with_spacing_and_hounsfield_units(self):
        folder = self.path("ct")
        # Slice k holds (k+1)*100 HU: stored value + 1024 (CT_small's intercept is -1024).
        values = [(k + 1) * 100 + 1024 for k in range(6)]
        write_series(folder, 6, step=2.5, values=values, spacing=(0.5, 0.8))
        with open(os.path.join(folder, "notes.txt"), "w") as f:
            f.write("not DICOM\n")
        r, (lines, dims, sizes, data) = self.import_ok(folder, "--iso", "250")
        self.assertEqual(dims, (128, 128, 6))
        # PixelSpacing is rows then columns: y 0.5, x 0.8.
        self.assertEqual(sizes, (0.8, 0.5, 2.5))
        self.assertEqual(header_value(lines, "spacing-mm"), "0.8 0.5 2.5")
        self.assertIn("mapping: 100..600 HU to 0..255 (1.961 HU per step)", r.stdout)
        self.assertIn("1 other file(s) skipped", r.stdout)
        # Ascending along z (superior) whatever the names; each slice one value.
        per_slice = [data[k * 128 * 128] for k in range(6)]
        self.assertEqual(per_slice, [0, 51, 102, 153, 204, 255])
        self.assertTrue(all(len(set(data[k * 16384:(k + 1) * 16384])) == 1 for k in range(6)))
        # 250 HU maps to byte 76.5 -> 77: the viewer at 77 shows from 300 HU (byte 102) up.
        m = re.search(r"iso-value: 250 HU is viewer iso-value (\d+)", r.stdout)
        self.assertEqual(int(m[1]), 77, r.stdout)
        self.assertEqual(sum(1 for v in per_slice if v > 77), 4)
        # LPS to RAS: the first voxel's centre, at LPS (-80, -90, 10) turned to RAS and
        # moved to the first voxel along the flipped x and y.
        origin = [float(v) for v in header_value(lines, "origin-mm").split()]
        self.assertAlmostEqual(origin[0], 80 - 127 * 0.8, places=4)
        self.assertAlmostEqual(origin[1], 90 - 127 * 0.5, places=4)
        self.assertAlmostEqual(origin[2], 10, places=4)
        self.assertEqual(header_value(lines, "orientation"), "RAS")

    def test_stored_bits_are_read_where_high_bit_puts_them(self):
        # PS3.5 8.1.1's own example: 12 bits stored in bits 4 to 15, the low
        # four holding something else.
        ds = ct_slice((0, 0, 0), generate_uid(), 1)
        values = (numpy.arange(128 * 128) * 37) % 4096
        ds.PixelRepresentation, ds.BitsStored, ds.HighBit = 0, 12, 15
        ds.PixelData = ((values << 4) | 0xF).astype("<u2").tobytes()
        path = self.path("high-bit.dcm")
        ds.save_as(path)
        r, (lines, dims, sizes, data) = self.import_ok(path)
        self.assertIn("mapping: -1024..3071 HU to 0..255", r.stdout)
        # Patient x and y run against the rows and columns (LPS to RAS).
        flipped = values.reshape(128, 128)[::-1, ::-1].ravel()
        self.assertEqual(list(data), [int(v * 255 / 4095 + 0.5) for v in flipped])
        # Bits that cannot hold the stored ones are refused by name.
        ds.HighBit = 10
        ds.save_as(path)
        self.import_fails("has HighBit 10 with BitsStored 12 in 16-bit samples", path)

    def test_pixel_spacings_that_are_not_sizes_are_refused_by_name(self):
        for spacing in (("0", "0"), ("0", "0.7"), ("-0.5", "0.5")):
            with self.subTest(spacing=spacing):
                ds = ct_slice((0, 0, 0), generate_uid(), 1, spacing=spacing)
                path = self.path("spacing.dcm")
                ds.save_as(path)
                self.import_fails("it has PixelSpacing '%s', which is not two sizes above 0 mm" %
                                  "\\".join(spacing), path)

    def test_iso_in_the_top_step_is_told_from_one_above_the_top(self):
        # CT_small maps -896..1167 HU: two voxels lie above 1163, in the top byte.
        for iso, said in (("1163", "1163 HU is in the top step of the mapping (up to 1167 HU)"),
                          ("1167", "1167 HU is at or above the top of the mapping")):
            r, _ = self.import_ok("--iso", iso, get_testdata_file("CT_small.dcm"))
            self.assertIn("iso-value: " + said, r.stdout)

    def test_pixel_data_longer_than_its_size_says_is_refused(self):
        for field, value in (("Columns", 64), ("BitsAllocated", 8)):
            with self.subTest(field=field):
                ds = ct_slice((0, 0, 0), generate_uid(), 1)
                setattr(ds, field, value)
                if field == "BitsAllocated":
                    ds.BitsStored, ds.HighBit = 8, 7
                path = self.path("long.dcm")
                ds.save_as(path)
                self.import_fails("has pixel data of 32768 bytes where its size needs 16384", path)
        # A colour image is refused for its colour, whatever its length says.
        self.import_fails("is a secondary capture and a colour image (YBR_FULL_422)",
                          get_testdata_file("SC_ybr_full_422_uncompressed.dcm"))

    def test_a_localizer_in_a_series_is_skipped_with_a_note(self):
        folder = self.path("with-localizer")
        uid = write_series(folder, 5)
        scout = ct_slice((-80, 0, 0), uid, 99)
        scout.ImageOrientationPatient = [1, 0, 0, 0, 0, -1]  # coronal
        scout.save_as(os.path.join(folder, "scout.dcm"))
        r, (lines, dims, sizes, data) = self.import_ok(folder)
        self.assertEqual(dims, (128, 128, 5))
        self.assertIn("note: skipped '%s': a localizer" % os.path.join(folder, "scout.dcm"),
                      r.stdout)

    def test_pixel_padding_is_left_out_of_the_mapping(self):
        # CT_small's PixelPaddingValue is -2000: pixels of it hold no data.
        ds = pydicom.dcmread(get_testdata_file("CT_small.dcm"))
        pixels = ds.pixel_array.copy()
        pixels[:20, :] = -2000
        ds.PixelData = pixels.astype("<i2").tobytes()
        path = self.path("padded.dcm")
        ds.save_as(path)
        r, (lines, dims, sizes, data) = self.import_ok(path)
        # The rest of the image spans at most CT_small's own -896..1167 HU.
        low = int(re.search(r"^mapping: (-?\d+)\.\.1167 HU to 0\.\.255", r.stdout, re.M)[1])
        self.assertGreaterEqual(low, -896)
        self.assertIn("2560 voxel(s) are padding (PixelPaddingValue -2000)", r.stdout)
        # The padded rows, last in the RAS order (y flips), are 0.
        self.assertEqual(set(data[-20 * 128:]), {0})
        # The histogram, and the iso-values suggested from it, are those of the rest alone.
        ds.Rows = 108
        ds.PixelData = pixels[20:].astype("<i2").tobytes()
        ds.save_as(self.path("cropped.dcm"))
        cropped, _ = self.import_ok(self.path("cropped.dcm"))
        suggested = r"^  (iso-value \d+ \(.*\)):"
        self.assertEqual(re.findall(suggested, r.stdout, re.M),
                         re.findall(suggested, cropped.stdout, re.M))

    def test_ct_suggestions_look_past_the_air(self):
        folder = self.path("phantom")
        r = run("/usr/bin/python3", MAKE_CT, folder, "--size", 48, 48, 12)
        self.assertEqual(r.returncode, 0, r.stderr)
        png = self.path("histogram.png")
        r, _ = self.import_ok("--histogram", png, folder)
        rows = re.findall(r"^  iso-value (\d+) \(([^,]+), (-?[\d.]+) HU\): (\d+) triangles in "
                          r"the viewer, fits, (\d+) in a mesh of the output", r.stdout, re.M)
        self.assertGreaterEqual(len(rows), 2, r.stdout)
        # None is the air: the named skin level is its top, the others above it.
        for _, name, hu, _, _ in rows:
            if name == "skin":
                self.assertEqual(float(hu), -500)
            else:
                self.assertGreater(float(hu), -500, r.stdout)
        self.assertIn("Otsu's threshold above -500 HU", r.stdout)
        # CT's named levels are among them, at the bytes --iso gives for them,
        # with both counts.
        named = {name: (int(iso), float(hu), int(viewer), int(mesh))
                 for iso, name, hu, viewer, mesh in rows}
        for level, hu in (("skin", -500), ("bone", 300)):
            with self.subTest(level=level):
                self.assertEqual(named[level][1], hu)
                self.assertGreater(named[level][3], 0)
                self.assertGreater(named[level][2], named[level][3])  # tetrahedra cut finer
                iso = run(IMPORT, "--force", "--iso", level, folder, self.path("iso.vol"))
                self.assertIn("iso-value: %s (%d HU) is viewer iso-value %d " %
                              (level, hu, named[level][0]), iso.stdout)
        # Under the bytes, round HU values where the mapping puts them.
        lo, hi = (float(x) for x in
                  re.search(r"^mapping: (-?[\d.]+)\.\.(-?[\d.]+) HU", r.stdout, re.M).groups())
        picture = harness.Image.decode(png)
        step = 500  # a round step of about a sixth of the span
        self.assertLess((hi - lo) / 6, step)
        self.assertGreaterEqual((hi - lo) / 3, step)
        inked = [x for x in range(picture.width)
                 if any(picture.pixel(x, y) == (0, 0, 0) for y in range(246, 253))]
        places = [round((value - lo) / (hi - lo) * 255 * 3)
                  for value in range(int(math.ceil(lo / step)) * step, int(hi) + 1, step)]
        for x in places:
            if x > 20:  # clear of the units at the left end
                self.assertTrue(any(abs(i - x) <= 3 for i in inked), (x, inked))
        # And nothing else: each inked column is in a label about its place
        # (the last kept inside the picture).
        for i in inked:
            self.assertTrue(i < 12 or any(abs(i - x) <= 24 for x in places), (i, places))

    def test_named_levels_are_their_hu_on_ct_and_refused_elsewhere(self):
        folder = self.path("phantom")
        r = run("/usr/bin/python3", MAKE_CT, folder, "--size", 48, 48, 12)
        self.assertEqual(r.returncode, 0, r.stderr)
        named, numbered = self.path("named.stl"), self.path("numbered.stl")
        r = run(MESH, "--force", folder, "Bone", named)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("extracting the surface at bone (300 HU) on ", r.stdout)
        self.assertEqual(run(MESH, "--force", folder, 300, numbered).returncode, 0)
        with open(named, "rb") as a, open(numbered, "rb") as b:
            self.assertEqual(a.read(), b.read())
        # One reading line for a template that leaves its unit unsaid.
        r = run(MESH, "--force", CH2, 60, self.path("ch2.stl"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual([l for l in r.stdout.splitlines() if l.startswith("reading")],
                         ["reading %s: 181 x 217 x 181 voxels of UINT8, NIfTI-1, volume 0 of 1"
                          % CH2])
        self.assertNotIn("xyzt_units", r.stdout)
        # Not CT: one line that says why, and nothing written.
        for tool, args in ((MESH, (CH2, "skin", self.path("skin.stl"))),
                           (IMPORT, ("--iso", "skin", CH2, self.path("skin.vol")))):
            with self.subTest(tool=tool):
                r = run(tool, *args)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
                self.assertIn("'skin' is a CT level (-500 HU), and '%s' is not a CT scan in HU "
                              "(its values have no unit)" % CH2, r.stderr)
                self.assertFalse(os.path.exists(args[-1]) or harness.leftovers(args[-1]))
        r = run(MESH, folder, "femur", self.path("femur.stl"))
        self.assertEqual(r.returncode, 2)
        self.assertIn("not 'femur'", r.stderr)
        # A brain on a background of 0: no suggestion is the background.
        r = run(IMPORT, os.path.join(TEMPLATES, "ch2better.nii.gz"), self.path("better.vol"))
        self.assertEqual(r.returncode, 0, r.stderr)
        isos = re.findall(r"^  iso-value (\d+) ", r.stdout, re.M)
        self.assertTrue(isos, r.stdout)
        self.assertNotIn("0", isos)

    def test_uneven_gap_is_a_note_naming_the_slice(self):
        folder = self.path("uneven")
        uid = generate_uid()
        os.makedirs(folder)
        for k, z in enumerate((0, 2.5, 5, 7.5, 11, 13.5, 16)):  # 3.5 mm before the fifth
            ct_slice((-80, -90, z), uid, k).save_as(os.path.join(folder, "u%d.dcm" % k))
        r, (_, dims, sizes, _) = self.import_ok(folder)
        self.assertEqual(dims[2], 7)
        self.assertEqual(sizes[2], 2.5)
        self.assertIn("note: uneven gap before '%s': 3.5 mm where most are 2.5 mm"
                      % os.path.join(folder, "u4.dcm"), r.stdout)

    def test_two_series_listed_largest_taken_or_chosen(self):
        folder = self.path("two")
        write_series(folder, 3, names="a%03d.dcm")
        write_series(folder, 5, names="b%03d.dcm")
        r, (_, dims, _, _) = self.import_ok(folder)
        self.assertIn("several series:", r.stdout)
        self.assertEqual(len(re.findall(r"^  series \d: CT", r.stdout, re.M)), 2, r.stdout)
        self.assertIn("the largest", r.stdout)
        self.assertEqual(dims[2], 5)
        chosen = [line for line in r.stdout.splitlines() if "3 slices" in line][0]
        number = re.search(r"series (\d)", chosen)[1]
        r, (_, dims, _, _) = self.import_ok("--series", number, folder)
        self.assertEqual(dims[2], 3)
        self.import_fails("--series 3 is not in the list", "--series", "3", folder)

    def test_the_largest_series_that_can_be_read_is_taken(self):
        folder = self.path("study")
        write_series(os.path.join(folder, "big"), 6)
        # The larger series has a slice of another size: it cannot be read.
        odd = os.path.join(folder, "big", "img002.dcm")
        ds = pydicom.dcmread(odd)
        ds.Columns = 64
        ds.PixelData = ds.PixelData[:64 * 128 * 2]
        ds.save_as(odd)
        write_series(os.path.join(folder, "small"), 3)
        r, (lines, dims, sizes, data) = self.import_ok(folder)
        self.assertEqual(dims[2], 3)
        self.assertRegex(r.stdout, r"not taking series \d: '.*img002.dcm' has 64 x 128 pixels")
        self.assertIn("the largest that can be read (choose another with --series N)", r.stdout)
        # Asked for by number, it is refused with its reason.
        big = re.search(r"series (\d): CT, '[^']*', 6 slices", r.stdout)[1]
        self.import_fails("has 64 x 128 pixels where the series has 128 x 128", "--series", big,
                          folder)

    def test_echoes_at_the_same_positions_are_listed_apart(self):
        folder = self.path("echoes")
        uid = generate_uid()
        os.makedirs(folder)
        for echo in (1, 2):
            for k in range(3 + echo):
                ds = ct_slice((-80, -90, 10 + 2 * k), uid, k)
                ds.EchoNumbers = echo
                ds.save_as(os.path.join(folder, "e%d_%d.dcm" % (echo, k)))
        r, (lines, dims, _, _) = self.import_ok(folder)
        self.assertEqual(len(re.findall(r"^  series \d: CT, '.*', echo \d, ", r.stdout, re.M)), 2,
                         r.stdout)
        self.assertEqual(dims[2], 5)
        self.assertIn("series 2 of 2", lines[2])

    def test_multiframe_frames_land_where_their_geometry_puts_them(self):
        axial, sagittal = (1, 0, 0, 0, 1, 0), (0, 1, 0, 0, 0, -1)
        z = [(-20, -30, 40 + 1.5 * k) for k in range(4)]
        x = [(7 + 1.5 * k, -30, 40) for k in range(4)]
        dose = pydicom.dcmread(get_testdata_file("rtdose.dcm"))
        dose.GridFrameOffsetVector = [-5.0 * k for k in range(dose.NumberOfFrames)]
        # case: (frame positions, orientation, slopes, echoes), and the spacing wanted
        cases = {
            "ascending": (z, axial, None, None, 1.5),
            "descending": (z[::-1], axial, None, None, 1.5),
            "scrambled": ([z[2], z[0], z[3], z[1]], axial, None, None, 1.5),
            "sagittal descending": (x, sagittal, None, None, 1.5),  # normal -x
            "two echoes": ([p for p in z[:3] for _ in (1, 2)], axial, None, [10, 20] * 3, 1.5),
            "per-frame slope": (z, axial, [1, 2, 3, 4], None, 1.5),
            "rt dose descending": (None, None, None, None, 5.0),
        }
        for name, (positions, cosines, slopes, echoes, step) in cases.items():
            with self.subTest(name):
                path = self.path(name.replace(" ", "_") + ".dcm")
                if positions is None:
                    ds = dose
                    dose.save_as(path)
                else:
                    values = [100] * 4 if slopes else None
                    ds = multiframe(path, positions, cosines, values=values, slopes=slopes,
                                    echoes=echoes)
                r, (lines, dims, sizes, data) = self.import_ok(path)
                spacing = [float(v) for v in header_value(lines, "spacing-mm").split()]
                across = [0.7, 0.7] if positions else [float(v) for v in ds.PixelSpacing]
                self.assertEqual(sorted(spacing), sorted(across + [step]), r.stdout)
                voxels = voxel_positions(lines, dims)
                values = numpy.frombuffer(data, numpy.uint8)
                frames = range(ds.NumberOfFrames) if not echoes else range(0, 6, 2)
                self.assertEqual(len(values), len(frames) * ds.Rows * ds.Columns)
                scale = numpy.array(slopes or [1] * ds.NumberOfFrames, float)
                mean = (ds.pixel_array.reshape(ds.NumberOfFrames, -1).mean(1) * scale)
                ranked = sorted(frames, key=lambda f: mean[f])
                for f in frames:
                    # The voxels in the frame's plane fill its corners and hold its value.
                    corners, normal = frame_plane(ds, f)
                    on = numpy.abs((voxels - corners[0]) @ normal) < 1e-3
                    self.assertEqual(on.sum(), ds.Rows * ds.Columns, "%s: frame %d" % (name, f))
                    numpy.testing.assert_allclose(voxels[on].min(0), corners.min(0), atol=1e-3)
                    numpy.testing.assert_allclose(voxels[on].max(0), corners.max(0), atol=1e-3)
                    if positions is not None:
                        self.assertEqual(set(values[on]),
                                         {sorted(set(values))[ranked.index(f)]})
                if echoes:
                    self.assertEqual(len(re.findall(r"^  series \d: MR, .*echo time", r.stdout,
                                                    re.M)), 2, r.stdout)
                    self.assertIn("--series N", r.stdout)
                if slopes:
                    self.assertIn("mapping: 100..400", r.stdout)
                    self.assertEqual(sorted(set(data)), [0, 85, 170, 255])

    def test_frames_that_cannot_be_placed_are_refused_by_name(self):
        z = [(-20, -30, 40 + 1.5 * k) for k in range(3)]
        unplaced = self.path("unplaced.dcm")
        ds = multiframe(unplaced, z)
        del ds.PerFrameFunctionalGroupsSequence[1].PlanePositionSequence
        ds.save_as(unplaced, write_like_original=False)
        self.import_fails("has no PlanePositionSequence for frame 2", unplaced)
        same = self.path("same.dcm")
        multiframe(same, [z[0], z[0], z[1]])
        self.import_fails("frame 1 of '%s' and frame 2 of '%s' lie at the same position"
                          % (same, same), same)
        # Frames with one position for them all and nothing that steps them.
        classic = self.path("classic.dcm")
        del ds.PerFrameFunctionalGroupsSequence
        del ds.SharedFunctionalGroupsSequence
        ds.ImagePositionPatient, ds.ImageOrientationPatient = list(z[0]), [1, 0, 0, 0, 1, 0]
        ds.PixelSpacing = [0.7, 0.7]
        ds.save_as(classic, write_like_original=False)
        self.import_fails("holds 3 frames without their positions", classic)
        dose = pydicom.dcmread(get_testdata_file("rtdose.dcm"))
        dose.GridFrameOffsetVector = ["0", "5"]
        dose.save_as(self.path("dose.dcm"))
        self.import_fails("GridFrameOffsetVector '0\\5' does not give one offset each",
                          self.path("dose.dcm"))

    def matches_dcm2niix(self, path):
        """Imports `path` and checks every voxel against dcm2niix's conversion of it:
        the same value (in our mapping) at the same place."""
        r, (lines, dims, _, data) = self.import_ok(path)
        folder, out = self.path("dcm2niix-in"), self.path("dcm2niix-out")
        shutil.rmtree(folder, ignore_errors=True)
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(folder)
        os.makedirs(out)
        shutil.copy(path, folder)
        done = run("dcm2niix", "-z", "n", "-b", "n", "-o", out, "-f", "ref", folder)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        image = nibabel.load(os.path.join(out, "ref.nii"))
        ref = image.get_fdata()
        voxels = voxel_positions(lines, dims)
        index = (numpy.c_[voxels, numpy.ones(len(voxels))] @ numpy.linalg.inv(image.affine).T)
        self.assertLess(numpy.abs(index[:, :3] - numpy.round(index[:, :3])).max(), 1e-3)
        i, j, k = numpy.round(index[:, :3]).astype(int).T
        values = ref[i, j, k]
        lo, hi = values.min(), values.max()
        want = numpy.floor((values - lo) * 255 / (hi - lo) + 0.5)
        self.assertEqual(int((want != numpy.frombuffer(data, numpy.uint8)).sum()), 0)
        return r

    def test_a_tilted_gantry_is_placed_sheared_and_imported_unsheared(self):
        # 15 degrees, 0.5 x 0.5 mm pixels stepping 1 mm along the table, and a
        # bone ball of radius 20 mm at the origin.
        folder = self.path("tilted")
        r = run("/usr/bin/python3", MAKE_CT, folder, "--size", 110, 110, 60, "--spacing", 0.5,
                0.5, 1, "--origin", -27, -27, -30, "--ball", 0, 0, 0, 20, "--tilt", 15)
        self.assertEqual(r.returncode, 0, r.stderr)
        # Meshed on its own grid, through the sheared slice axis.
        stl = self.path("tilted.stl")
        r = run(MESH, folder, "bone", stl)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("is tilted by 15.0 degrees (a tilted gantry): its surface is placed "
                      "through the sheared slice axis, with no resampling", r.stdout)
        from test_mesh_export import read_stl
        points = numpy.array([p for _, corners in read_stl(stl)[1] for p in corners])
        centre = surface_centroid(stl)
        self.assertLess(numpy.linalg.norm(centre), 0.25, centre)
        radius = numpy.linalg.norm(points - centre, axis=1).mean()
        self.assertAlmostEqual(radius, 20, delta=0.25)
        # The summary's measures are those of the file's triangles.
        m = re.search(r"^measures: enclosed volume (\S+) mm\^3, area (\S+) mm\^2$", r.stdout,
                      re.M)
        t = points.reshape(-1, 3, 3).astype(numpy.float64)
        volume = numpy.einsum("ij,ij->", t[:, 0], numpy.cross(t[:, 1], t[:, 2])) / 6
        area = numpy.linalg.norm(numpy.cross(t[:, 1] - t[:, 0], t[:, 2] - t[:, 0]),
                                 axis=1).sum() / 2
        self.assertAlmostEqual(float(m[1]) / volume, 1, delta=1e-3)
        self.assertAlmostEqual(float(m[2]) / area, 1, delta=1e-3)
        # Imported onto an unsheared grid, said in one line.
        r, (lines, dims, _, data) = self.import_ok(folder)
        self.assertIn("'%s' is tilted by 15.0 degrees (a tilted gantry): resampled onto an "
                      "unsheared grid of 110 x 141 x 60 voxels" % folder, r.stdout)
        voxels = numpy.frombuffer(data, numpy.uint8)
        positions = voxel_positions(lines, dims)
        lo, hi = (float(v) for v in header_value(lines, "value-range").split()[:2])
        bone = voxels > numpy.floor((300 - lo) * 255 / (hi - lo) + 0.5)
        self.assertLess(numpy.linalg.norm(positions[bone].mean(axis=0)), 0.5)
        # dcm2niix's tilt correction makes the same grid.  Its placement of it
        # (1.0.20220720) is not compared: it puts this ball 11.7 mm off.  Its
        # voxels are, index by index along the same world directions: its
        # interpolation differs from ours (linear in the plane) by up to half
        # a pixel on the ball's steep edge, and nowhere else.
        out = self.path("dcm2niix-tilt")
        os.makedirs(out)
        done = run("dcm2niix", "-z", "n", "-b", "n", "-o", out, "-f", "ref", folder)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        image = nibabel.load(os.path.join(out, "ref_Tilt_1.nii"))
        ref = image.get_fdata()
        self.assertEqual(ref.shape, dims)
        ours = voxels.reshape(dims[::-1]).transpose(2, 1, 0).astype(float)
        direction = numpy.array([float(v) for v in header_value(lines, "direction").split()])
        for a in range(3):
            along = numpy.dot(direction[3 * a:3 * a + 3], image.affine[:3, a])
            self.assertGreater(abs(along), 0.999 * numpy.linalg.norm(image.affine[:3, a]))
            if along < 0:
                ours = numpy.flip(ours, axis=a)
        covered = ref > -1500  # dcm2niix's own fill is -3024
        want = numpy.clip(numpy.floor((ref - lo) * 255 / (hi - lo) + 0.5), 0, 255)
        difference = numpy.abs(ours - want)[covered]
        self.assertLessEqual(numpy.median(difference), 1)
        self.assertGreater((difference <= 8).mean(), 0.95)
        self.assertEqual(int((ours[~covered] != 0).sum()), 0)  # what no slice covers
        for k in (0, dims[2] - 1):  # unshifted, and shifted by whole pixels
            self.assertLessEqual(numpy.abs(ours - want)[:, :, k][covered[:, :, k]].max(), 2)
        # A tilt that changes along the stack is refused, with the slice.
        uneven = self.path("uneven-tilt")
        shutil.copytree(folder, uneven)
        for name in os.listdir(uneven):
            ds = pydicom.dcmread(os.path.join(uneven, name))
            z = float(ds.ImagePositionPatient[2])
            if z > 0:
                ds.ImagePositionPatient[1] = float(ds.ImagePositionPatient[1]) + 0.2 * z
                ds.save_as(os.path.join(uneven, name))
        self.import_fails("off the constant tilt the first and last slices give (an uneven "
                          "gantry tilt): the volume would be sheared unevenly", uneven)

    def test_mosaics_and_enhanced_scans_match_dcm2niix(self):
        nicom = os.path.join(os.path.dirname(nibabel.__file__), "nicom", "tests", "data")
        rng = numpy.random.default_rng(3)

        def with_pixels(ds, name, shape):
            # The files' own pixels are blanked; random ones show where each lands.
            if "PixelData" in ds:
                del ds.PixelData
            ds.add_new(0x7fe00010, "OW", rng.integers(0, 4000, shape, numpy.uint16).tobytes())
            path = self.path(name)
            ds.save_as(path)
            return path

        def gunzipped(name):
            import gzip
            with gzip.open(os.path.join(nicom, name)) as f:
                return pydicom.dcmread(f)

        mosaic = gunzipped("siemens_dwi_0.dcm.gz")
        r = self.matches_dcm2niix(with_pixels(mosaic, "mosaic.dcm", (896, 896)))
        self.assertIn("decoding 48 slice(s) of 128 x 128", r.stdout)
        # A CSA header without its usual marker, and oblique by 26 degrees.
        tilted = pydicom.dcmread(os.path.join(nicom, "csa_slice_norm.dcm"))
        self.matches_dcm2niix(with_pixels(tilted, "tilted.dcm", (384, 384)))
        # Philips enhanced MR, its sagittal frames stored right to left; 40 of 176 kept.
        enhanced = gunzipped("philips_mprage.dcm.gz")
        enhanced.NumberOfFrames = 40
        enhanced[0x2001, 0x1018].value = 40  # Philips' count of slices, which dcm2niix reads
        enhanced.PerFrameFunctionalGroupsSequence = enhanced.PerFrameFunctionalGroupsSequence[:40]
        self.matches_dcm2niix(with_pixels(enhanced, "enhanced.dcm", (40, 256, 256)))
        # 48 tiles of 7 x 7 in a sheet of 256 pixels: tiles of 36, the sheet
        # padded by 4, as dcm2niix's shape has it; every tile's pixels taken.
        padded = os.path.join(nicom, "0.dcm")
        folder, out = self.path("padded-in"), self.path("padded-out")
        os.makedirs(folder)
        os.makedirs(out)
        shutil.copy(padded, folder)
        done = run("dcm2niix", "-z", "n", "-b", "n", "-o", out, "-f", "ref", folder)
        self.assertEqual(done.returncode, 0, done.stdout + done.stderr)
        _, (_, dims, sizes, _) = self.import_ok(padded)
        self.assertEqual(dims, nibabel.load(os.path.join(out, "ref.nii")).shape)
        self.assertEqual(dims, (36, 36, 48))
        sheet = pydicom.dcmread(padded).pixel_array
        tiles = [sheet[t // 7 * 36:t // 7 * 36 + 36, t % 7 * 36:t % 7 * 36 + 36]
                 for t in range(48)]
        r = run(MESH, "--force", padded, 1000, self.path("padded.stl"))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("  %d voxels above 1000" % sum(int((t > 1000).sum()) for t in tiles),
                      r.stdout)
        # A CSA header GDCM would stop the process on: its first element's
        # SyngoDT not its VR's, or an item count not a multiple of 6.
        csa = bytes(mosaic[0x0029, 0x1010].value)
        first = 16  # "SV10", its marker, the count of elements and 77
        for at, value, damage in ((first + 72, 4, "has SyngoDT 4 for VR "),
                                  (first + 76, 5, "has 5 items, not a multiple of 6")):
            broken = bytearray(csa)
            broken[at:at + 4] = struct.pack("<I", value)
            mosaic[0x0029, 0x1010].value = bytes(broken)
            self.import_fails("is a Siemens mosaic whose CSA image header is damaged: its "
                              "element 1 " + damage, with_pixels(mosaic, "damaged.dcm", (896, 896)))
        mosaic[0x0029, 0x1010].value = csa
        del mosaic[0x0029, 0x1010]
        self.import_fails("is a Siemens mosaic without its CSA image header",
                          with_pixels(mosaic, "no-csa.dcm", (896, 896)))

    def test_the_folder_search_goes_past_what_vanishes_or_cannot_be_read(self):
        import threading
        folder = self.path("busy")
        write_series(folder, 6)
        # Another program makes and removes subfolders while the series is read.
        stop = threading.Event()

        def churn():
            n = 0
            while not stop.is_set():
                sub = os.path.join(folder, "tmp%d" % (n % 4), "deeper")
                os.makedirs(sub, exist_ok=True)
                open(os.path.join(sub, "f"), "w").close()
                shutil.rmtree(os.path.dirname(sub), ignore_errors=True)
                n += 1
        worker = threading.Thread(target=churn)
        worker.start()
        try:
            for _ in range(20):
                r, (_, dims, _, _) = self.import_ok(folder)
                self.assertEqual(dims[2], 6, r.stdout)
        finally:
            stop.set()
            worker.join()
        # A slice and a folder that cannot be read are named as such, the user
        # made an ordinary one (root reads everything).
        os.chmod(self.dir, 0o777)
        os.chmod(folder, 0o777)
        locked = os.path.join(folder, "img002.dcm")
        os.chmod(locked, 0)
        os.makedirs(os.path.join(folder, "private"))
        os.chmod(os.path.join(folder, "private"), 0)
        as_user = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"] \
            if os.geteuid() == 0 else []
        out = self.path("out-user.vol")
        r = run(*as_user, IMPORT, "--keep-spacing", folder, out)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("reading DICOM: 5 file(s) in '%s', 2 could not be read (permission "
                      "denied), such as '%s'" % (folder, os.path.join(folder, "private")),
                      r.stdout)
        r = run(*as_user, IMPORT, "--force", locked, out)
        self.assertIn("cannot read '%s': Permission denied" % locked, r.stderr)

    def test_dicomdir_reads_its_folder_and_skips_what_cannot_be_read(self):
        dicomdir = os.path.join(os.path.dirname(get_testdata_file("CT_small.dcm")),
                                "dicomdirtests", "DICOMDIR")
        r, (lines, dims, sizes, _) = self.import_ok("--series", "12", dicomdir)
        self.assertEqual(len(re.findall(r"^  series \d+: ", r.stdout, re.M)), 13, r.stdout)
        self.assertIn("SmartScore", r.stdout)
        self.assertEqual(dims, (16, 16, 5))
        self.assertEqual(sizes[2], 2.5)
        # A damaged DICOMDIR beside it stops GDCM; it costs only itself.
        self.assertIn("skipped 1 file(s) that look like DICOM but cannot be read", r.stdout)

    def test_list_of_files_is_one_series(self):
        folder = self.path("list")
        write_series(folder, 4)
        files = sorted(os.path.join(folder, f) for f in os.listdir(folder))
        _, (_, dims, _, _) = self.import_ok(*files)
        self.assertEqual(dims, (128, 128, 4))

    def test_broken_series_refused_naming_the_slice(self):
        missing = self.path("missing")
        write_series(missing, 6, skip=(3,))
        self.import_fails("a slice is missing before", missing)

        other = self.path("other")
        write_series(other, 4)
        ds = pydicom.dcmread(os.path.join(other, "img000.dcm"))
        ds.Rows = 64
        ds.PixelData = ds.PixelData[:64 * 128 * 2]
        ds.save_as(os.path.join(other, "img000.dcm"))
        self.import_fails("img000.dcm' has 128 x 64 pixels where the series has 128 x 128", other)

        truncated = self.path("truncated")
        write_series(truncated, 4)
        victim = os.path.join(truncated, "img002.dcm")
        with open(victim, "rb") as f:
            data = f.read()
        with open(victim, "wb") as f:
            f.write(data[:-1000])
        self.import_fails("img002.dcm': it is truncated", truncated)

        # Two orientations, neither held by most images: refused.
        turned = self.path("turned")
        write_series(turned, 4)
        for name in ("img001.dcm", "img002.dcm"):
            ds = pydicom.dcmread(os.path.join(turned, name))
            ds.ImageOrientationPatient = [1, 0, 0, 0, 0.99, 0.141]
            ds.save_as(os.path.join(turned, name))
        self.import_fails("has another orientation than the rest of its series", turned)

        tilted = self.path("tilted")
        uid = generate_uid()
        os.makedirs(tilted)
        # Off its normal by amounts no one tilt gives (a constant one is read).
        for k, off in enumerate((0, 0.5, 0.5, 1.5)):
            ct_slice((-80, -90 + off, 10 + 2 * k), uid, k).save_as(
                os.path.join(tilted, "t%d.dcm" % k))
        self.import_fails("the volume would be sheared unevenly", tilted)

        same = self.path("same")
        os.makedirs(same)
        for k in range(2):
            ct_slice((-80, -90, 10), uid, k).save_as(os.path.join(same, "s%d.dcm" % k))
        self.import_fails("lie at the same position", same)

    def test_folders_without_dicom(self):
        empty = self.path("empty")
        os.makedirs(empty)
        self.import_fails("holds no DICOM files", empty)
        text = self.path("text")
        os.makedirs(text)
        with open(os.path.join(text, "a.txt"), "w") as f:
            f.write("hello\n")
        self.import_fails("holds no DICOM files", text)
        self.import_fails("cannot read '%s': No such file" % self.path("nothing"),
                          self.path("nothing"))

    def test_transfer_syntaxes_decode_to_the_same_pixels(self):
        want = None
        for name in ("MR_small.dcm", "MR_small_bigendian.dcm", "MR_small_implicit.dcm",
                     "MR_small_RLE.dcm", "MR_small_jpeg_ls_lossless.dcm",
                     "MR_small_jp2klossless.dcm"):
            with self.subTest(name):
                _, (lines, dims, sizes, data) = self.import_ok("--force", get_testdata_file(name))
                self.assertEqual(dims, (64, 64, 1))
                if want is None:
                    want = data
                    # The stored pixels, as pydicom decodes them, in the same mapping.
                    px = pydicom.dcmread(get_testdata_file(name)).pixel_array.astype(float)
                    lo, hi = px.min(), px.max()
                    ref = numpy.floor((px - lo) * 255 / (hi - lo) + 0.5).astype(numpy.uint8)
                    # Columns go to the patient's left (LPS x), rows to posterior: both flip.
                    self.assertEqual(data, ref[::-1, ::-1].tobytes())
                self.assertEqual(data, want)

    def test_dose_in_every_encoding_decodes_alike(self):
        # GDCM swaps big-endian data in 16-bit units: 32-bit dose must come out right.
        want = None
        for name in ("rtdose.dcm", "rtdose_expb.dcm", "rtdose_rle.dcm"):
            with self.subTest(name):
                r, (_, _, _, data) = self.import_ok("--force", get_testdata_file(name))
                self.assertIn("mapping: 0.795..1.254 RELATIVE", r.stdout)
                want = want or data
                self.assertEqual(data, want)

    def test_multiframe_dose_and_refused_kinds(self):
        r, (lines, dims, sizes, _) = self.import_ok(get_testdata_file("rtdose.dcm"))
        self.assertEqual(dims, (10, 10, 15))
        self.assertEqual(sizes, (10.0, 10.0, 5.0))
        self.assertIn("multi-frame", lines[2])
        # DoseGridScaling is the slope: stored values times 1e-6.
        ds = pydicom.dcmread(get_testdata_file("rtdose.dcm"))
        scaled = ds.pixel_array * float(ds.DoseGridScaling)
        self.assertIn("mapping: %.4g..%.4g" % (scaled.min(), scaled.max()), r.stdout)
        self.import_fails("is a segmentation (SEG)", get_testdata_file("liver_1frame.dcm"))
        self.import_fails("is a secondary capture", get_testdata_file("SC_rgb_rle.dcm"))
        # Its data set is in another encoding than it declares, which GDCM reads
        # after catching the bad_alloc of a misread length; ASan's operator new
        # ends the process there instead.
        if not harness.SANITIZED:
            self.import_fails("is a secondary capture and a colour image (RGB)",
                              get_testdata_file("SC_rgb_jpeg.dcm"))
        # A colour CT image (not a secondary capture): refused for its colour.
        colour = ct_slice((0, 0, 0), generate_uid(), 1)
        colour.SamplesPerPixel = 3
        colour.PhotometricInterpretation = "RGB"
        colour.PlanarConfiguration = 0
        colour.BitsAllocated = colour.BitsStored = 8
        colour.HighBit = 7
        colour.PixelRepresentation = 0
        colour.PixelData = bytes(colour.Rows * colour.Columns * 3)
        colour_path = os.path.join(self.dir, "colour.dcm")
        colour.save_as(colour_path)
        self.import_fails("is a colour image (RGB)", colour_path)
        self.import_fails("is truncated", get_testdata_file("MR_truncated.dcm"))
        self.import_fails("holds no DICOM images",
                          get_testdata_file("ExplVR_LitEndNoMeta.dcm"))

    def test_a_reader_that_cannot_start_or_is_killed_fails_the_run_with_why(self):
        # Files named in slice order: a lost first or inner file would be a
        # shorter stack, or a gap blamed on the data.
        folder = self.path("ordered")
        r = run("/usr/bin/python3", MAKE_CT, folder, "--size", 24, 24, 300, "--names-in-order")
        self.assertEqual(r.returncode, 0, r.stderr)
        out = self.path("killed.vol")

        def fails(proc, *messages):
            _, err = proc.communicate(timeout=300)
            self.assertEqual(proc.returncode, 1, err)
            for message in messages:
                self.assertIn(message, err)
            self.assertEqual(len(err.strip().splitlines()), 1, err)
            self.assertFalse(os.path.exists(out) or harness.leftovers(out))

        # No process more for this user: the readers cannot be started.
        if os.geteuid() == 0:
            os.chmod(self.dir, 0o777)
            proc = subprocess.Popen(
                ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "prlimit",
                 "--nproc=1", IMPORT, "--force", folder, out], stdout=subprocess.PIPE,
                stderr=subprocess.PIPE, text=True, env=dict(os.environ, **harness.SANITIZER_ENV))
            fails(proc, "voxsurf-import: the DICOM reader could not be started (fork: "
                        "Resource temporarily unavailable)")

        # Every reader killed from outside, as an out-of-memory killer would.
        proc = subprocess.Popen([IMPORT, "--force", folder, out], stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE, text=True,
                                env=dict(os.environ, **harness.SANITIZER_ENV))
        children = "/proc/%d/task/%d/children" % (proc.pid, proc.pid)

        def kill_children():
            while proc.poll() is None:
                try:
                    with open(children) as f:
                        pids = [int(p) for p in f.read().split()]
                except OSError:
                    return
                for pid in pids:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
        killer = threading.Thread(target=kill_children)
        killer.start()
        fails(proc, "the DICOM reader was killed by signal 9 (Killed)")
        killer.join()

    def test_rounded_slice_positions_give_the_fitted_spacing(self):
        # 0.625 mm slices whose positions are written to 0.1 mm: gaps of 0.6
        # and 0.7 mm, of which 0.6 is the most common.
        folder = self.path("rounded")
        r = run("/usr/bin/python3", MAKE_CT, folder, "--size", 64, 64, 80, "--spacing", 0.7,
                0.7, 0.625, "--round-positions", 0.1, "--origin", -20, -20, -20.03)
        self.assertEqual(r.returncode, 0, r.stderr)
        words = r.stdout.split()
        centre, radius = [float(v) for v in words[1:4]], float(words[5])
        r, (lines, dims, sizes, _) = self.import_ok(folder)
        self.assertEqual(dims[2], 80)
        self.assertLess(abs(sizes[2] - 0.625), 0.005 * 0.625, sizes)
        from test_mesh_export import read_stl
        out = self.path("rounded.stl")
        r = run(MESH, "--force", folder, 300, out)
        self.assertEqual(r.returncode, 0, r.stderr)
        ras = numpy.array([-centre[0], -centre[1], centre[2]])
        points = numpy.array([p for _, triangle in read_stl(out)[1] for p in triangle])
        distance = numpy.linalg.norm(points - ras, axis=1)
        self.assertLess(abs(distance.mean() - radius), 0.25, (distance.mean(), radius))


def affine_copies(folder):
    """ch2 written flipped, permuted and in LPS order, the affine telling the truth."""
    img = nibabel.load(CH2)
    data = numpy.asanyarray(img.dataobj)
    affine = img.affine
    copies = {}

    def save(name, arr, aff):
        path = os.path.join(folder, name)
        nibabel.save(nibabel.Nifti1Image(numpy.ascontiguousarray(arr), aff), path)
        copies[name] = path

    n = numpy.array(data.shape)
    flip_x = numpy.diag([-1.0, 1, 1, 1])
    flip_x[0, 3] = n[0] - 1
    save("las.nii", data[::-1], affine @ flip_x)
    nibabel.save(nibabel.Nifti2Image(numpy.ascontiguousarray(data), affine),
                 os.path.join(folder, "nifti2.nii"))
    copies["nifti2.nii"] = os.path.join(folder, "nifti2.nii")
    flip_xy = numpy.diag([-1.0, -1, 1, 1])
    flip_xy[0, 3], flip_xy[1, 3] = n[0] - 1, n[1] - 1
    save("lps.nii.gz", data[::-1, ::-1], affine @ flip_xy)
    perm = numpy.zeros((4, 4))
    perm[0, 1] = perm[1, 2] = perm[2, 0] = perm[3, 3] = 1  # new (i,j,k) is old (j,k,i)
    save("permuted.nii", data.transpose(2, 0, 1), affine @ perm)
    return copies


class OrientationTest(FolderTest):
    def patched(self, image, name, at, value):
        """`image` saved as NIfTI-1 with the float32 at byte `at` set to `value`
        afterwards: nibabel mends the fields these tests damage."""
        path = os.path.join(self.dir, name)
        nibabel.save(image, path)
        with open(path, "r+b") as f:
            f.seek(at)
            f.write(struct.pack("<f", value))
        return path

    def convert(self, source, name):
        out = os.path.join(self.dir, name)
        r = run(IMPORT, source, out)
        self.assertEqual(r.returncode, 0, r.stderr)
        lines, dims, sizes, data = read_vol(out)
        return lines[4:], data

    def test_flipped_permuted_and_lps_copies_of_ch2_import_identically(self):
        want = self.convert(CH2, "ch2.vol")
        for name, path in affine_copies(self.dir).items():
            with self.subTest(name):
                got = self.convert(path, name + ".vol")
                self.assertEqual(got[0], want[0])  # dims, sizes, spacing, origin, orientation
                self.assertTrue(got[1] == want[1], "voxels differ")
                if name == "nifti2.nii":
                    with open(os.path.join(self.dir, name + ".vol"), "rb") as f:
                        data_line = [f.readline() for _ in range(3)][2].decode()
                    self.assertEqual(data_line, "# data: UINT8, NIfTI-2, volume 0 of 1\n")

    def test_a_dicom_series_of_ch2_imports_as_the_nifti(self):
        folder = os.path.join(self.dir, "ch2-dicom")
        write_ch2_series(folder)
        nifti = self.convert(CH2, "ch2.vol")
        dicom = self.convert(folder, "ch2-dicom.vol")
        self.assertEqual(dicom[0][:5], nifti[0][:5])  # dims, sizes, spacing, origin, order
        self.assertTrue(dicom[1] == nifti[1], "voxels differ")

    def test_a_16_bit_series_of_2_mm_slices_imports_as_the_nifti_on_every_grid(self):
        # The series' samples are read from their files a slice at a time, and
        # mapped a plane at a time as the resampling asks; the NIfTI's are read whole.
        img = nibabel.load(CH2)
        data = numpy.asanyarray(img.dataobj).astype(numpy.int16) * 4 - 300
        folder = os.path.join(self.dir, "ch2-2mm")
        write_ch2_series(folder, data, step=2)
        affine = img.affine.copy()
        affine[:3, 2] *= 2
        nifti = os.path.join(self.dir, "ch2-2mm.nii")
        nibabel.save(nibabel.Nifti1Image(data, affine), nifti)
        for options in ([], ["--spacing-out", "0.75"], ["--keep-spacing"]):
            with self.subTest(options):
                out = [os.path.join(self.dir, "%s%d.vol" % (kind, len(options))) for kind in "dn"]
                got = [run(IMPORT, *options, source, o) for source, o in zip((folder, nifti), out)]
                for r in got:
                    self.assertEqual(r.returncode, 0, r.stderr)
                mappings = [re.search(r"^mapping: .*$", r.stdout, re.M)[0] for r in got]
                self.assertEqual(mappings[0], mappings[1])
                self.assertTrue(mappings[0].startswith(
                    "mapping: %d..%d to 0..255" % (data.min(), data.max())), mappings[0])
                dicom, nii = read_vol(out[0]), read_vol(out[1])
                self.assertEqual(dicom[0][4:9], nii[0][4:9])  # dims, sizes, spacing, origin, order
                self.assertEqual(dicom[1], nii[1])
                self.assertTrue(dicom[3] == nii[3], "voxels differ")

    def test_a_singular_sform_gives_way_to_the_qform(self):
        img = nibabel.load(CH2)
        data = numpy.asanyarray(img.dataobj)
        qform_only = nibabel.Nifti1Image(data, None)
        qform_only.set_qform(img.affine, code=1)
        qform_only.set_sform(None, code=0)
        both = nibabel.Nifti1Image(data, None)
        both.set_qform(img.affine, code=1)
        both.set_sform(numpy.diag([1.0, 1.0, 0.0, 1.0]), code=1)  # singular
        outputs = []
        for name, image in (("qform.nii", qform_only), ("singular.nii", both)):
            path = os.path.join(self.dir, name)
            nibabel.save(image, path)
            outputs.append(self.convert(path, name + ".vol"))
        self.assertEqual(outputs[0], outputs[1])
        self.assertIn("# orientation: RAS\n", outputs[1][0])

    def test_pixdims_that_are_not_sizes_are_refused_by_name(self):
        data = numpy.zeros((4, 5, 6), numpy.int16)
        for axis, value, shown in ((2, 0.0, "0"), (3, float("nan"), "nan"), (1, -0.5, "-0.5"),
                                   (1, float("inf"), "inf")):
            with self.subTest(axis=axis, value=value):
                image = nibabel.Nifti1Image(data, None)
                image.set_qform(None, code=0)
                path = self.patched(image, "pixdim.nii", 76 + 4 * axis, value)  # pixdim[axis]
                self.import_fails(
                    "has pixdim[%d] %s, which is not a size above 0 mm" % (axis, shown), path)

    def test_sizes_follow_the_files_spatial_unit(self):
        data = numpy.arange(4 * 5 * 6, dtype=numpy.int16).reshape(4, 5, 6)
        for unit, scale, noted in (("mm", 1, False), ("micron", 1000, False), ("meter", 0.001, False),
                                   ("unknown", 1, True)):
            with self.subTest(unit=unit):
                image = nibabel.Nifti1Image(data, numpy.diag([0.5 * scale, 0.7 * scale, scale, 1]))
                image.header.set_xyzt_units(unit)
                path = os.path.join(self.dir, "units.nii")
                nibabel.save(image, path)
                out = os.path.join(self.dir, "units.vol")
                # The note is the same on every run of the file: said with --verbose only.
                for verbose in (False, True):
                    r = run(IMPORT, "--force", "--keep-spacing", path, out,
                            *(["--verbose"] if verbose else []))
                    self.assertEqual(r.returncode, 0, r.stderr)
                    lines, _, sizes, _ = read_vol(out)
                    self.assertEqual(header_value(lines, "spacing-mm"), "0.5 0.7 1")
                    self.assertEqual("does not say the unit of its sizes" in r.stdout,
                                     noted and verbose, r.stdout)

    def test_a_vox_offset_inside_the_header_is_refused(self):
        image = nibabel.Nifti1Image(numpy.arange(60, dtype=numpy.int16).reshape(3, 4, 5),
                                    numpy.eye(4))
        for value, shown in ((0, "0"), (100, "100"), (-1000, "-1000"), (float("nan"), "nan"),
                             (1e30, "1e+30"), (352.5, "352.5")):
            with self.subTest(value=value):
                path = self.patched(image, "offset.nii", 108, value)  # vox_offset
                self.import_fails("has vox_offset %s: its voxels cannot start there" % shown, path)

    def test_nifti_is_read_by_its_content_whatever_its_name(self):
        image = nibabel.Nifti1Image(numpy.arange(120, dtype=numpy.int16).reshape(4, 5, 6),
                                    numpy.diag([0.5, 1, 2, 1]))
        plain = os.path.join(self.dir, "plain.nii")
        packed = os.path.join(self.dir, "packed.nii.gz")
        nibabel.save(image, plain)
        nibabel.save(image, packed)
        want = self.convert(plain, "want.vol")
        for source, name in ((plain, "scan.vol"), (plain, "scan.bak"), (plain, "scan"),
                             (packed, "gzip.nii")):
            with self.subTest(name=name):
                path = os.path.join(self.dir, name)
                shutil.copyfile(source, path)
                # The link it reads through lies in a folder of its own, removed after.
                private = os.path.join(self.dir, "tmp")
                os.makedirs(private, exist_ok=True)
                r = subprocess.run([IMPORT, "--force", path, os.path.join(self.dir, "said.vol")],
                                   capture_output=True, text=True, timeout=300,
                                   env=dict(ENV, TMPDIR=private))
                self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
                self.assertEqual(os.listdir(private), [])
                self.assertIn("reading %s:" % path, r.stdout)
                self.assertNotIn("voxsurf-nifti-", r.stdout + r.stderr)
                self.assertEqual(self.convert(path, name + ".out.vol"), want)
                os.remove(path)

    def test_analyze_pairs_are_named_and_their_halves_pointed_to(self):
        image = nibabel.AnalyzeImage(numpy.arange(60, dtype=numpy.int16).reshape(3, 4, 5),
                                     numpy.diag([2, 2, 2, 1]))
        header = os.path.join(self.dir, "pair.hdr")
        body = os.path.join(self.dir, "pair.img")
        nibabel.save(image, header)
        out = os.path.join(self.dir, "pair.vol")
        r = run(IMPORT, "--force", header, out)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn("voxels of INT16, ANALYZE 7.5, volume 0 of 1", r.stdout)
        self.import_fails("'%s' is the image half of a pair: give its header '%s'" %
                          (body, header), body)
        os.remove(body)
        self.import_fails("'%s' is the header of a pair whose image '%s' is missing" %
                          (header, body), header)

    def test_las_templates_come_out_ras(self):
        # 8-bit atlases, copied unchanged: byte for byte nibabel's closest canonical
        # (RAS) image.  Mirrored they would differ (their left and right labels do).
        for name in ("natbrainlab.nii.gz", "jhu189.nii.gz", "AICHAmc.nii.gz",
                     "HarvardOxford-cort-maxprob-thr0-1mm.nii.gz"):
            path = os.path.join(TEMPLATES, name)
            if not os.path.exists(path):
                continue
            with self.subTest(name):
                img = nibabel.load(path)
                self.assertEqual(nibabel.aff2axcodes(img.affine)[0], "L")
                head, data = self.convert(path, name + ".vol")
                canonical = nibabel.as_closest_canonical(img)
                want = numpy.asanyarray(canonical.dataobj)
                self.assertEqual(want.dtype, numpy.uint8)
                self.assertEqual(header_value(head, "orientation"), "RAS")
                dims = tuple(int(x) for x in head[0].split()[1:])
                self.assertEqual(dims, want.shape[:3])
                self.assertTrue(data == want.tobytes(order="F"), "voxels differ")


class MeshTest(FolderTest):
    def test_mesh_of_a_scan_is_in_millimetres_where_the_scan_lies(self):
        d = self.dir
        vol = os.path.join(d, "ch2.vol")
        self.assertEqual(run(IMPORT, CH2, vol).returncode, 0)
        boxes = []
        # The scan's level is in its values, the volume file's in bytes, which
        # it takes halfway to the next: 90.5 on the scan is 90 on its bytes.
        for source, level in ((CH2, 90.5), (vol, 90)):
            r = run(MESH, "--threads", "2", source, level, os.path.join(d, "m.stl"), "--force")
            self.assertEqual(r.returncode, 0, r.stderr)
            boxes.append(re.search(r"bounding box (.*) mm,", r.stdout)[1])
        self.assertEqual(boxes[0], boxes[1])
        lo = [float(v) for v in boxes[0].split(" to ")[0].split()]
        # ch2's first voxel is at RAS (-90, -126, -72): the surface lies inside the box
        # the scan covers, not at the index origin.
        img = nibabel.load(CH2)
        x0, y0, z0 = img.affine[:3, 3]
        self.assertGreaterEqual(lo[0], x0)
        self.assertGreaterEqual(lo[1], y0)
        self.assertGreaterEqual(lo[2], z0)
        self.assertLess(lo[0], x0 + 40)


    def test_a_scan_of_any_type_gives_the_surface_of_its_values(self):
        # One field as 16-bit samples with a rescale, as float32 values and as
        # int16 values: their surfaces at one level in data units agree.
        from test_mesh_export import read_ply
        i, j, k = numpy.meshgrid(*[numpy.arange(n) for n in (20, 18, 16)], indexing="ij")
        values = 40 * (7.3 - numpy.sqrt((i - 9.2) ** 2 + (j - 8.1) ** 2 + (k - 7.7) ** 2))
        values = numpy.round(numpy.clip(values, -300, 300) / 2) * 2  # even: exact in both
        affine = numpy.diag([0.9, 1.1, 1.3, 1])
        stored = nibabel.Nifti1Image(((values + 100) / 2).astype(numpy.int16), affine)
        stored.header.set_slope_inter(2, -100)
        scans = {"rescaled": stored,
                 "float": nibabel.Nifti1Image(values.astype(numpy.float32), affine),
                 "uint16": nibabel.Nifti1Image((values + 300).astype(numpy.uint16), affine),
                 # Read as exact doubles.
                 "int32": nibabel.Nifti1Image(values.astype(numpy.int32), affine,
                                              dtype=numpy.int32)}
        meshes = {}
        for name, image in scans.items():
            path = os.path.join(self.dir, name + ".nii")
            nibabel.save(image, path)
            level = 43 if name != "uint16" else 343
            out = os.path.join(self.dir, name + ".ply")
            r = run(MESH, "--force", path, level, out)
            self.assertEqual(r.returncode, 0, r.stderr)
            vertices, _, faces = read_ply(out)
            meshes[name] = (vertices, faces)
        self.assertEqual(meshes["rescaled"], meshes["float"])
        self.assertEqual(meshes["int32"], meshes["float"])
        # Shifted by 300 in its values, the same surface.
        self.assertEqual(meshes["uint16"], meshes["float"])
        # 64-bit integers, which a double cannot always hold, are refused by name.
        wide = os.path.join(self.dir, "int64.nii")
        nibabel.save(nibabel.Nifti1Image(values.astype(numpy.int64), affine, dtype=numpy.int64),
                     wide)
        r = run(MESH, "--force", wide, 43, os.path.join(self.dir, "int64.ply"))
        self.assertEqual(r.returncode, 1)
        self.assertIn("holds int64 samples, which a double cannot hold exactly", r.stderr)

    def test_the_mesh_lies_where_the_scan_puts_its_ball(self):
        # A double-oblique CT phantom whose bone ball has its 300 HU surface at
        # a known patient point, under a long path, and an oblique NIfTI.
        from test_mesh_export import read_stl
        d = os.path.join(self.dir, "Doe^Jane_" + "x" * 200)
        phantom = os.path.join(d, "phantom")
        c, s = math.cos(math.radians(20)), math.sin(math.radians(20))
        t, u = math.cos(math.radians(10)), math.sin(math.radians(10))
        row = (c, s, 0)
        col = (-s * t, c * t, u)
        r = run("/usr/bin/python3", MAKE_CT, phantom, "--size", 60, 56, 30, "--spacing", 0.8,
                0.7, 1.5, "--orientation", *row, *col, "--origin", -20, -15, 30)
        self.assertEqual(r.returncode, 0, r.stderr)
        ball = [float(v) for v in r.stdout.split()[1:4]]  # LPS
        phantom_ras = (-ball[0], -ball[1], ball[2])

        nifti = os.path.join(d, "oblique.nii.gz")
        a = math.radians(15)
        affine = numpy.array([[1, 0, 0, -20], [0, math.cos(a), -math.sin(a), -25],
                              [0, math.sin(a), math.cos(a), 10], [0, 0, 0, 1]], float)
        affine[:3, :3] *= 0.9
        centre = numpy.array([-5.3, -9.1, 24.7])  # RAS
        ijk = numpy.stack(numpy.meshgrid(*[numpy.arange(n) for n in (44, 48, 40)],
                                         indexing="ij"), axis=-1)
        world = ijk @ affine[:3, :3].T + affine[:3, 3]
        distance = numpy.linalg.norm(world - centre, axis=-1)
        data = numpy.clip(700 * (6 - distance), -1000, 1000).astype(numpy.int16)
        nibabel.save(nibabel.Nifti1Image(data, affine), nifti)

        for source, level, truth in ((phantom, 300, phantom_ras), (nifti, 0, tuple(centre))):
            vol = os.path.join(self.dir, "placed.vol")
            r = run(IMPORT, "--force", "--iso", level, source, vol)
            self.assertEqual(r.returncode, 0, r.stderr)
            if source == nifti:
                self.assertIn("is oblique by 15.0 degrees: the voxel grid is kept, its direction "
                              "is in the header", r.stdout)
            byte = re.search(r"is viewer iso-value (\d+)", r.stdout)[1]
            for given, at in ((source, level), (vol, byte)):
                for space, sign in (("RAS", 1), ("LPS", -1)):
                    with self.subTest(source=os.path.basename(source), given=given[-10:],
                                      space=space):
                        out = os.path.join(self.dir, "ball.stl")
                        r = run(MESH, "--force", "--largest", "--space", space, given, at, out)
                        self.assertEqual(r.returncode, 0, r.stderr)
                        with open(out, "rb") as f:
                            self.assertTrue(f.read(80).startswith(b"SPACE=" + space.encode()))
                        expected = (sign * truth[0], sign * truth[1], truth[2])
                        got = surface_centroid(out)
                        self.assertLess(math.dist(got, expected), 0.1, (got, expected))

    def test_a_scan_of_one_slice_counts_its_voxels_and_closes_to_its_thickness(self):
        from test_mesh_export import read_stl
        for name, level in (("MR_small.dcm", 100), ("CT_small.dcm", 100)):
            with self.subTest(name):
                path = get_testdata_file(name)
                ds = pydicom.dcmread(path)
                values = ds.pixel_array * float(getattr(ds, "RescaleSlope", 1)) + \
                    float(getattr(ds, "RescaleIntercept", 0))
                above = int((values > level).sum())
                out = self.path("slice.stl")
                r = run(MESH, "--force", path, level, out)
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertIn("  %d voxels above %d" % (above, level), r.stdout)
                self.assertIn("a scan of one slice has none, and --close gives it its slab",
                              r.stderr)
                r = run(MESH, "--force", "--close", path, level, out)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("  %d voxels above %d" % (above, level), r.stdout)
                # A slab as thick as the slice, about the slice's plane.
                normal = numpy.cross(*numpy.reshape(
                    [float(v) for v in ds.ImageOrientationPatient], (2, 3)))
                normal *= [-1, -1, 1]  # into RAS, as the mesh is
                depth = [numpy.dot(p, normal) for _, t in read_stl(out)[1] for p in t]
                self.assertAlmostEqual(max(depth) - min(depth), float(ds.SliceThickness),
                                       places=3)

    def test_the_viewers_surface_of_an_oblique_scan_lies_where_the_scan_does(self):
        obl = self.path("obl")
        r = run("/usr/bin/python3", MAKE_CT, obl, "--size", 100, 90, 60, "--spacing", 0.6, 0.9,
                1.3, "--orientation", 0.9396926, 0.3420201, 0, -0.3368241, 0.9254166, 0.1736482,
                "--origin", -30, -40, -20, "--seed", 3)
        self.assertEqual(r.returncode, 0, r.stderr)
        vol = self.path("obl.vol")
        r = run(IMPORT, "--force", "--iso", 300, obl, vol)
        self.assertEqual(r.returncode, 0, r.stderr)
        byte = re.search(r"is viewer iso-value (\d+)", r.stdout)[1]
        mc = self.path("mc.stl")
        r = run(MESH, "--force", obl, 300, mc)
        self.assertEqual(r.returncode, 0, r.stderr)
        truth = surface_centroid(mc)
        for given in (obl, vol):
            for extra in ([], ["--largest"]):  # streamed, and welded
                with self.subTest(given=os.path.basename(given), extra=extra):
                    out = self.path("vs.stl")
                    r = run(MESH, "--force", "--viewer-surface", *extra, given, byte, out)
                    self.assertEqual(r.returncode, 0, r.stderr)
                    got = surface_centroid(out)
                    self.assertLess(math.dist(got, truth), 1.5, (got, truth))


if __name__ == "__main__":
    # No window: these run wherever the tools do, X or not.
    unittest.main(verbosity=2)
