"""OME-Zarr in: images and bare arrays that python3-zarr writes, read by
voxsurf-import and voxsurf-mesh, against the same voxels written as NIfTI by
nibabel, whose reading is tested against the field's tools elsewhere."""
import os
import re
import shutil
import subprocess
import tempfile
import unittest
import zlib

import harness
from harness import IMPORT, MESH, TEMPLATES

try:
    import nibabel
    import numcodecs
    import numpy
    import zarr
except ImportError as e:  # CI installs them: this never skips there
    print("SKIP: %s (python3-zarr, python3-numcodecs, python3-nibabel)" % e)
    raise SystemExit(harness.SKIP)

ENV = dict(os.environ, **harness.SANITIZER_ENV)
CH2BETTER = os.path.join(TEMPLATES, "ch2better.nii.gz")


def run(*args):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, env=ENV,
                          timeout=300)


def write_image(path, xyz, scale, translation, compressor=None, chunks=(64, 64, 64),
                unit="millimeter", levels=1, separator=".", fill=0, leading=()):
    """An OME-Zarr image of `xyz` (an x, y, z array) at `path`: `levels`
    scales, each half the last, with `leading` axes (name, size) before space;
    scale and translation are x, y, z, in `unit`."""
    group = zarr.open_group(path, mode="w")
    datasets = []
    data = numpy.ascontiguousarray(xyz.transpose(2, 1, 0))
    for level in range(levels):
        step = 2 ** level
        zyx = data[::step, ::step, ::step]
        for _, size in reversed(leading):
            zyx = numpy.stack([zyx + 3 * t for t in range(size)])
        group.create_dataset(str(level), data=zyx, chunks=(1,) * len(leading) + chunks,
                             compressor=compressor, dimension_separator=separator,
                             fill_value=fill, write_empty_chunks=False)
        datasets.append({"path": str(level), "coordinateTransformations": [
            {"type": "scale", "scale": [1] * len(leading) + [s * step for s in scale[::-1]]},
            {"type": "translation", "translation": [0] * len(leading) + list(translation[::-1])}]})
    axes = [{"name": name, "type": "time" if name == "t" else "channel"} for name, _ in leading]
    axes += [{"name": n, "type": "space", "unit": unit} for n in "zyx"]
    group.attrs["multiscales"] = [{"version": "0.4", "axes": axes, "datasets": datasets}]
    return path


def write_nifti(path, xyz, scale_mm, translation_mm):
    affine = numpy.diag(list(scale_mm) + [1.0])
    affine[:3, 3] = translation_mm
    nibabel.save(nibabel.Nifti1Image(xyz, affine), path)
    return path


def read_vol(path):
    with open(path, "rb") as f:
        lines = [f.readline().decode() for _ in range(10)]
        return lines, f.read()


def field(shape, dtype):
    """Values of a ball at the middle of `shape`, rising inwards, in `dtype`."""
    x, y, z = numpy.meshgrid(*[numpy.arange(n) - (n - 1) / 2 for n in shape], indexing="ij")
    r = numpy.sqrt(x * x + y * y + z * z)
    return (1000 - 40 * r).astype(dtype)


class ZarrTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="voxsurf-zarr-")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def imported(self, source, name, *options):
        out = self.path(name)
        r = run(IMPORT, *options, source, out)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        return r, read_vol(out)

    def fails(self, message, source, tool=IMPORT, *options):
        out = self.path("bad.vol" if tool == IMPORT else "bad.stl")
        args = [tool, *options, source, out] if tool == IMPORT else [tool, *options, source,
                                                                      "100", out]
        r = run(*args)
        self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
        self.assertIn(message, r.stderr)
        self.assertEqual(len(r.stderr.strip().splitlines()), 1, r.stderr)
        self.assertFalse(os.path.exists(out) or harness.leftovers(out))

    def test_ch2better_meshes_as_the_same_voxels_in_nifti_in_every_codec(self):
        # 0.5 mm voxels moved by a translation: the same triangles, to the
        # byte, as the NIfTI whose affine says the same; only the frame differs.
        xyz = numpy.asanyarray(nibabel.load(CH2BETTER).dataobj)
        nifti = write_nifti(self.path("ch2better.nii"), xyz, (0.5,) * 3, (10, -20, 5))
        want = self.path("nifti.stl")
        r = run(MESH, nifti, 60, want)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(want, "rb") as f:
            nifti_stl = f.read()
        for name, codec in (("blosc", numcodecs.Blosc(cname="zstd", clevel=3,
                                                       shuffle=numcodecs.Blosc.SHUFFLE)),
                            ("zstd", numcodecs.Zstd(level=3))):
            with self.subTest(name):
                image = write_image(self.path(name + ".zarr"), xyz, (0.5,) * 3, (10, -20, 5),
                                    compressor=codec)
                out = self.path(name + ".stl")
                r = run(MESH, image, 60, out)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertIn("has no anatomical frame (OME-Zarr)", r.stdout)
                with open(out, "rb") as f:
                    stl = f.read()
                self.assertEqual(stl[80:], nifti_stl[80:])
                self.assertTrue(nifti_stl.startswith(b"SPACE=RAS voxsurf-mesh"))
                self.assertTrue(stl.startswith(b"voxsurf-mesh"), stl[:80])
                r, (lines, voxels) = self.imported(image, name + ".vol")
                _, (nifti_lines, nifti_voxels) = self.imported(nifti, name + "-nifti.vol")
                self.assertTrue(voxels == nifti_voxels, "voxels differ")
                self.assertEqual(lines[4:8], nifti_lines[4:8])  # dims, sizes, spacing, origin
                self.assertEqual(lines[8], "# orientation: no anatomical frame\n")
                # The volume file's bytes at 60 are the scan's samples above
                # 60.5: the same triangles, and no frame named either.
                vol_stl = self.path(name + "-vol.stl")
                r = run(MESH, self.path(name + ".vol"), 60, vol_stl)
                self.assertEqual(r.returncode, 0, r.stderr)
                r = run(MESH, "--force", image, 60.5, out)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(vol_stl, "rb") as f, open(out, "rb") as g:
                    vol, scan = f.read(), g.read()
                self.assertEqual(vol[80:], scan[80:])
                self.assertTrue(vol.startswith(b"voxsurf-mesh"), vol[:80])
                volume = self.path(name + ".vol")
                r = run(MESH, "--space", "LPS", volume, 60, self.path(name + "-lps.stl"))
                self.assertEqual(r.returncode, 1, r.stdout + r.stderr)
                self.assertEqual(r.stderr.strip(), "voxsurf-mesh: --space LPS: '%s' has no "
                                 "anatomical frame (OME-Zarr has none) to turn to LPS" % volume)

    def test_every_dtype_order_codec_and_layout_reads_as_its_nifti(self):
        # Chunks that do not divide the shape, so the edge chunks are partial.
        shape = (23, 19, 17)
        codecs = {"none": None, "zlib": numcodecs.Zlib(level=1), "gzip": numcodecs.GZip(level=1),
                  "zstd": numcodecs.Zstd(level=1),
                  "blosc-lz4-bitshuffle": numcodecs.Blosc(cname="lz4",
                                                          shuffle=numcodecs.Blosc.BITSHUFFLE)}
        cases = [("|u1", "none", "."), ("|i1", "zlib", "/"), ("<u2", "gzip", "."),
                 (">u2", "zstd", "/"), ("<i2", "blosc-lz4-bitshuffle", "."), (">i2", "none", "."),
                 ("<u4", "zstd", "."), (">i4", "zlib", "."), ("<f4", "blosc-lz4-bitshuffle", "/"),
                 (">f8", "gzip", ".")]
        for dtype, codec, separator in cases:
            with self.subTest(dtype=dtype, codec=codec, separator=separator):
                xyz = field(shape, numpy.dtype(dtype))
                name = "%s-%s" % (dtype[1:], codec)
                image = write_image(self.path(name + ".zarr"), xyz, (0.75, 0.5, 1.25), (1, 2, 3),
                                    compressor=codecs[codec], chunks=(5, 7, 8),
                                    separator=separator)
                nifti = write_nifti(self.path(name + ".nii"), xyz.astype(xyz.dtype.newbyteorder("=")),
                                    (0.75, 0.5, 1.25), (1, 2, 3))
                for k, options in enumerate(([], ["--keep-spacing"])):
                    r, (lines, voxels) = self.imported(image, "%s%d.vol" % (name, k), *options)
                    n, (nifti_lines, nifti_voxels) = self.imported(nifti, "%s%d-n.vol" % (name, k),
                                                                   *options)
                    self.assertTrue(voxels == nifti_voxels, "voxels differ")
                    self.assertEqual(lines[3:8], nifti_lines[3:8])  # mapping, dims, sizes, place
                    self.assertIn("reading OME-Zarr: 23 x 19 x 17 ", r.stdout)

    def test_chunks_left_out_hold_the_fill_value(self):
        # zarr writes no chunk that holds only the fill value.
        xyz = numpy.full((40, 30, 20), 9, numpy.uint16)
        xyz[5:15, 5:15, 5:15] = 300
        image = write_image(self.path("sparse.zarr"), xyz, (1, 1, 1), (0, 0, 0),
                            chunks=(10, 10, 10), fill=9)
        stored = [f for f in os.listdir(os.path.join(image, "0")) if not f.startswith(".")]
        self.assertLess(len(stored), 24)  # of 2 x 3 x 4 chunks
        nifti = write_nifti(self.path("sparse.nii"), xyz, (1, 1, 1), (0, 0, 0))
        _, (_, voxels) = self.imported(image, "sparse.vol")
        _, (_, nifti_voxels) = self.imported(nifti, "sparse-n.vol")
        self.assertTrue(voxels == nifti_voxels, "voxels differ")

    def test_scales_units_and_leading_axes(self):
        xyz = field((32, 24, 16), numpy.int16)
        image = write_image(self.path("pyramid.zarr"), xyz, (500, 500, 1000), (0, 0, 0),
                            chunks=(8, 8, 8), unit="micrometer", levels=3,
                            leading=(("t", 2), ("c", 1)))
        r, (lines, _) = self.imported(image, "full.vol", "--keep-spacing")
        self.assertIn("has 2 points along its axis 't': the first is read", r.stdout)
        self.assertEqual(lines[4], "dimensions 32 24 16\n")
        self.assertEqual(lines[6], "# spacing-mm: 0.5 0.5 1\n")
        r, (lines, voxels) = self.imported(image, "half.vol", "--keep-spacing", "--scale", "1")
        self.assertEqual(lines[4], "dimensions 16 12 8\n")
        self.assertEqual(lines[6], "# spacing-mm: 1 1 2\n")
        self.assertIn("scale 1 of 3", r.stdout)
        # The first time point of scale 1 is the field's every other voxel.
        half = nibabel.Nifti1Image(numpy.ascontiguousarray(xyz[::2, ::2, ::2]),
                                   numpy.diag([1.0, 1.0, 2.0, 1.0]))
        nibabel.save(half, self.path("half.nii"))
        _, (_, nifti_voxels) = self.imported(self.path("half.nii"), "half-n.vol", "--keep-spacing")
        self.assertTrue(voxels == nifti_voxels, "voxels differ")
        self.fails("--scale 3: '%s' has 3 scale(s), 0 to 2" % image, image, IMPORT, "--scale", "3")

    def test_the_import_takes_the_finest_scale_a_volume_holds(self):
        # Scale 0, 2048 x 2048 x 600 and never written (every chunk the fill
        # value), is past what a volume holds; scale 1 is not.
        path = write_past_a_volume(self.path("past.zarr"))
        r, (lines, _) = self.imported(path, "past.vol", "--keep-spacing")
        self.assertIn("taking scale 1 of '%s', the finest whose voxels fit a volume (scale 0 has "
                      "2048 x 2048 x 600 voxels; choose one with --scale N)" % path, r.stdout)
        self.assertEqual(lines[4], "dimensions 64 64 20\n")
        # voxsurf-mesh walks the samples themselves, past a volume's limit:
        # scale 0 is read, all of it the fill value, so there is no surface.
        r = run(MESH, path, 100, self.path("past.stl"))
        self.assertIn("the surface at 100 of '%s' is empty" % path, r.stderr)

    def test_a_sphere_past_a_volumes_voxels_meshes_closed_where_it_lies(self):
        # 2048 x 2048 x 600 voxels, 2.5 G: value 128 + 16 (250 - r), clipped to
        # bytes, in chunks of 100 x 256 x 256, those wholly outside left out.
        shape, size = (600, 2048, 2048), (100, 256, 256)
        centre = numpy.array([300.0, 1024.0, 1024.0])  # z, y, x
        path = self.path("sphere.zarr")
        group = zarr.open_group(path, mode="w")
        array = group.zeros("0", shape=shape, chunks=size, dtype="u1", write_empty_chunks=False)
        for corner in numpy.ndindex(*[n // c for n, c in zip(shape, size)]):
            lo = numpy.array(corner) * size
            nearest = numpy.clip(centre, lo, lo + numpy.array(size) - 1)
            if numpy.linalg.norm(nearest - centre) > 260:
                continue
            z, y, x = numpy.meshgrid(*[numpy.arange(a, a + c) for a, c in zip(lo, size)],
                                     indexing="ij")
            r = numpy.sqrt((z - centre[0]) ** 2 + (y - centre[1]) ** 2 + (x - centre[2]) ** 2)
            array[lo[0]:lo[0] + size[0], lo[1]:lo[1] + size[1], lo[2]:lo[2] + size[2]] = \
                numpy.clip(128 + 16 * (250 - r), 0, 255).astype(numpy.uint8)
        group.attrs["multiscales"] = [{"version": "0.4", "axes": [
            {"name": n, "type": "space", "unit": "millimeter"} for n in "zyx"],
            "datasets": [{"path": "0", "coordinateTransformations": [
                {"type": "scale", "scale": [1, 1, 1]}]}]}]
        out = self.path("sphere.stl")
        r = run(MESH, path, 128, out)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        self.assertIn("2048 x 2048 x 600 voxels", r.stdout)
        self.assertIn("closed: every edge is shared by two triangles", r.stdout)
        with open(out, "rb") as f:
            f.seek(84)
            faces = numpy.frombuffer(f.read(), dtype=numpy.dtype(
                [("normal", "<f4", 3), ("corners", "<f4", (3, 3)), ("attribute", "<u2")]))
        corners = faces["corners"].reshape(-1, 3).astype(float)
        radius = numpy.linalg.norm(corners - centre[::-1], axis=1)
        self.assertGreater(len(faces), 1000000)
        self.assertLess(numpy.abs(radius - 250).max(), 0.1)
        # On one thread the walk takes seconds: it says how far it is, a line
        # at each tenth it reaches (its output is no terminal), and writes
        # the same bytes.
        one = self.path("one.stl")
        r = run(MESH, "--threads", 1, path, 128, one)
        self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
        with open(out, "rb") as f, open(one, "rb") as g:
            self.assertTrue(f.read() == g.read(), "one thread wrote other bytes")
        said = [int(p) for p in re.findall(r"^  extracting: (\d+)%", r.stdout, re.M)]
        self.assertGreater(len(said), 0, r.stdout)
        self.assertEqual(said[-1], 100, r.stdout)
        tenths = [p // 10 for p in said]
        self.assertEqual(tenths, sorted(set(tenths)), r.stdout)
        # A chunk rewritten under the run fails it, and nothing is left.
        chunk = os.path.join(path, "0", "3.4.4")
        changed = self.path("changed.stl")
        proc = subprocess.Popen([MESH, "--threads", "1", path, "128", changed],
                                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=ENV)
        for line in proc.stdout:
            if line.startswith("extracting"):
                break
        with open(chunk, "rb") as f:
            stored = f.read()
        with open(chunk, "wb") as f:
            f.write(stored)
        _, err = proc.communicate(timeout=300)
        self.assertEqual(proc.returncode, 1, err)
        self.assertEqual(err.strip(), "voxsurf-mesh: '%s' changed while it was read; nothing "
                         "written" % chunk)
        self.assertFalse(os.path.exists(changed) or harness.leftovers(changed))

    def test_an_image_past_its_memory_is_read_as_it_is_walked(self):
        # With a quarter of --memory below its samples, the image is read a
        # band of planes at a time as the walk comes to them: the same bytes.
        xyz = numpy.asanyarray(nibabel.load(CH2BETTER).dataobj)
        image = write_image(self.path("steps.zarr"), xyz, (0.5,) * 3, (10, -20, 5),
                            compressor=numcodecs.Blosc(cname="zstd"))
        # A NIfTI file that is not compressed is read so too.
        nifti = write_nifti(self.path("steps.nii"), xyz, (0.5,) * 3, (10, -20, 5))
        for source, ext in ((image, "stl"), (image, "ply"), (nifti, "stl")):
            with self.subTest(source, ext=ext):
                whole, steps = self.path("whole." + ext), self.path("steps." + ext)
                r = run(MESH, "--force", source, 60, whole)
                self.assertEqual(r.returncode, 0, r.stderr)
                r = run(MESH, "--force", "--memory", "4M", source, 60, steps)
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(whole, "rb") as f, open(steps, "rb") as g:
                    self.assertTrue(f.read() == g.read(), "the bytes differ")
        # A chunk the walk comes to late that cannot be decoded: one line,
        # and nothing written.
        with open(os.path.join(image, "0", "2.1.1"), "r+b") as f:
            f.seek(20)
            f.write(b"\xff" * 40)
        self.fails("chunk '%s' " % os.path.join(image, "0", "2.1.1"), image, MESH, "--memory",
                   "4M")

    def test_damaged_metadata_and_chunks_are_refused_in_one_line(self):
        xyz = field((12, 10, 8), numpy.uint16)

        def fresh(name, compressor=None):
            return write_image(self.path(name + ".zarr"), xyz, (1, 1, 1), (0, 0, 0),
                               compressor=compressor, chunks=(4, 4, 4))

        def rewrite(path, old, new):
            with open(path) as f:
                text = f.read()
            self.assertIn(old, text)
            with open(path, "w") as f:
                f.write(text.replace(old, new))

        image = fresh("json")
        rewrite(os.path.join(image, ".zattrs"), "multiscales", "multiscales\"")
        self.fails("is not valid JSON", image)
        image = fresh("codec", numcodecs.Zlib(level=1))
        rewrite(os.path.join(image, "0", ".zarray"), '"zlib"', '"lzma"')
        self.fails("which is not read (zlib, gzip, zstd and blosc are)", image)
        image = fresh("short")
        with open(os.path.join(image, "0", "0.1.0"), "r+b") as f:
            f.truncate(100)
        self.fails("holds 100 bytes where its chunk needs 128", image)
        image = fresh("long", numcodecs.Zlib(level=1))
        with open(os.path.join(image, "0", "0.1.0"), "wb") as f:
            f.write(zlib.compress(bytes(200)))
        self.fails("decodes to more bytes than its chunk's 128", image)
        image = fresh("garbled", numcodecs.Zstd(level=1))
        with open(os.path.join(image, "0", "1.0.1"), "r+b") as f:
            f.seek(6)
            f.write(b"\xff" * 12)
        self.fails("chunk '%s' " % os.path.join(image, "0", "1.0.1"), image)
        image = fresh("huge")
        rewrite(os.path.join(image, "0", ".zarray"), "[\n        8,\n        10,\n        12\n    ]",
                "[\n        80000,\n        10000,\n        12000\n    ]")
        self.fails("is too large", image)
        image = fresh("dtype")
        rewrite(os.path.join(image, "0", ".zarray"), '"<u2"', '"<c8"')
        self.fails("which are not read (u1, i1, u2, i2, u4, i4, f4 and f8 are)", image)
        image = fresh("order")
        rewrite(os.path.join(image, ".zattrs"), '"name": "z"', '"name": "q"')
        rewrite(os.path.join(image, ".zattrs"), '"name": "x"', '"name": "z"')
        rewrite(os.path.join(image, ".zattrs"), '"name": "q"', '"name": "x"')
        self.fails("has its axes in space in the order x, y, z; only z, y, x is read", image)
        version3 = self.path("v3.zarr")
        os.makedirs(version3)
        with open(os.path.join(version3, "zarr.json"), "w") as f:
            f.write('{"zarr_format": 3, "node_type": "group"}')
        self.fails("is Zarr format 3 (zarr.json, OME-Zarr 0.5); only format 2 (OME-Zarr 0.4) is "
                   "read", version3)
        image = fresh("frame")
        self.fails("--space LPS: '%s' has no anatomical frame (OME-Zarr has none)" % image, image,
                   MESH, "--space", "LPS")

    def test_a_label_map_meshes_as_its_nifti(self):
        # Three labelled boxes, one touching another, at 0.5 x 0.5 x 1 mm.
        xyz = numpy.zeros((30, 26, 20), numpy.uint16)
        xyz[3:12, 4:20, 2:15] = 5
        xyz[12:25, 6:18, 4:12] = 9
        xyz[20:28, 18:24, 12:18] = 300
        image = write_image(self.path("labels.zarr"), xyz, (0.5, 0.5, 1), (4, 5, 6),
                            compressor=numcodecs.Zstd(level=1), chunks=(8, 8, 8))
        nifti = write_nifti(self.path("labels.nii"), xyz, (0.5, 0.5, 1), (4, 5, 6))
        outputs = []
        for source, name in ((image, "zarr.ply"), (nifti, "nifti.ply")):
            out = self.path(name)
            r = run(MESH, "--labels", source, out)
            self.assertEqual(r.returncode, 0, r.stdout + r.stderr)
            with open(out, "rb") as f:
                outputs.append(f.read())
        zarr_ply, nifti_ply = outputs
        # The same mesh; only the frame comment differs.
        self.assertIn(b"comment SPACE=RAS voxsurf-mesh", nifti_ply)
        self.assertEqual(zarr_ply, nifti_ply.replace(b"comment SPACE=RAS ", b"comment ", 1))

    def test_a_bare_array_is_one_scale_of_1_mm_voxels(self):
        xyz = field((10, 12, 14), numpy.uint8)
        array = zarr.open_array(self.path("bare.zarr"), mode="w", shape=(14, 12, 10),
                                chunks=(5, 5, 5), dtype="u1")
        array[:] = xyz.transpose(2, 1, 0)
        r, (lines, voxels) = self.imported(self.path("bare.zarr"), "bare.vol")
        self.assertIn("a bare Zarr array", r.stdout)
        self.assertEqual(lines[4], "dimensions 10 12 14\n")
        self.assertEqual(lines[6], "# spacing-mm: 1 1 1\n")
        self.assertEqual(voxels, numpy.ascontiguousarray(xyz.transpose(2, 1, 0)).tobytes())


def write_past_a_volume(path):
    """A pyramid whose scale 0, 2048 x 2048 x 600 and never written (every chunk
    the fill value), is past what a volume holds, and whose scale 1 is not."""
    group = zarr.open_group(path, mode="w")
    group.zeros("0", shape=(600, 2048, 2048), chunks=(100, 256, 256), dtype="u1")
    group.create_dataset("1", data=field((64, 64, 20), numpy.uint8).transpose(2, 1, 0),
                         chunks=(10, 32, 32))
    group.attrs["multiscales"] = [{"version": "0.4", "axes": [
        {"name": n, "type": "space", "unit": "millimeter"} for n in "zyx"], "datasets": [
        {"path": "0", "coordinateTransformations": [{"type": "scale", "scale": [1, 1, 1]}]},
        {"path": "1", "coordinateTransformations": [{"type": "scale", "scale": [30, 32, 32]}]}]}]
    return path


class ZarrViewerTest(harness.ViewerTestCase):
    def test_a_scale_past_a_volume_is_passed_over(self):
        image = write_past_a_volume(os.path.join(self.dir, "past.zarr"))
        v = self.start(image, 100)
        out = v.wait_for(r"^done, ", timeout=300)
        v.quit()
        v.wait_exit()
        self.assertIn("taking scale 1 of '%s', the finest whose voxels fit a volume (scale 0 has "
                      "2048 x 2048 x 600 voxels; choose one with --scale N)" % image, out)
        self.assertIn("converted uint8, OME-Zarr scale 1 of 2 in memory", out)
        self.assertNotIn("more than the arrays hold", out)

    def test_a_pyramid_opens_at_the_finest_scale_whose_surface_fits(self):
        # Noise crosses most cells at 128: about 7.5 of the viewer's triangles
        # a cell, 10 million at 112^3, which the arrays do not hold, and 1.2
        # million at scale 1's 56^3, which they do; scale 2 is coarser still.
        xyz = numpy.random.default_rng(7).integers(0, 256, (112, 112, 112), dtype=numpy.uint8)
        image = write_image(os.path.join(self.dir, "noise.zarr"), xyz, (0.5,) * 3, (0, 0, 0),
                            chunks=(32, 32, 32), levels=3)
        v = self.start(image, 128)
        out = v.wait_for(r"^done, ", timeout=300)
        v.quit()
        v.wait_exit()
        self.assertIn("converted uint8, OME-Zarr scale 1 of 3 in memory", out)
        shown = re.search(r"^the surface at 128 has (\d+) triangles at scale 0, 112 x 112 x 112 "
                          r"voxels, more than the arrays hold \(1666666\): shown at scale 1 of "
                          r"3, 56 x 56 x 56 voxels; for the complete surface as a file, run: "
                          r"voxsurf-mesh (.*) 128 OUT.stl$", out, re.M)
        self.assertIsNotNone(shown, out)
        self.assertGreater(int(shown[1]), 1666666)
        self.assertEqual(shown[2], image)
        self.assertIn("56 x 56 x 56 voxels\n", out)
        generated = int(re.search(r"generated (\d+) triangles", out)[1])
        self.assertLessEqual(generated, 1666666)
        self.assertNotIn("downsampled by", out)


if __name__ == "__main__":
    unittest.main(verbosity=2)
