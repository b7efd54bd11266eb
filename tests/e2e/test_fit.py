"""Scans shown right: cubic voxels, surfaces that fit the viewer, the
importer's triangle counts, each checked against the real viewer."""
import os
import re
import subprocess

import harness
from harness import IMPORT, CH2

try:
    import nibabel
    import numpy
except ImportError as e:  # CI installs it: this never skips there
    print("SKIP: %s (python3-nibabel)" % e)
    raise SystemExit(harness.SKIP)

ENV = dict(os.environ, **harness.SANITIZER_ENV)
SUGGESTION = re.compile(r"^  iso-value (\d+) \(([^,]+), [^)]*\): (\d+) triangles in the viewer, "
                        r"(fits|does not fit), (\d+) in a mesh of the output", re.M)


def run(*args):
    return subprocess.run([str(a) for a in args], capture_output=True, text=True, env=ENV,
                          timeout=300)


def drawn(image):
    """Pixels that are neither background nor one of the axes' pure colours."""
    axes = {(255, 0, 0), (0, 255, 0), (0, 0, 255)}
    return {p for p in image.find(lambda r, g, b: not harness.is_background(r, g, b))
            if image.pixel(*p) not in axes}


def label_columns(image, top, bottom):
    """The centres of the runs of columns with black ink between rows top and
    bottom (the labels of a row under the histogram's axis), gaps of up to four
    columns within a label."""
    inked = [x for x in range(image.width)
             if any(image.pixel(x, y) == (0, 0, 0) for y in range(top, bottom))]
    runs = []
    for x in inked:
        if runs and x - runs[-1][1] <= 5:
            runs[-1][1] = x
        else:
            runs.append([x, x])
    return [(a + b) // 2 for a, b in runs]


class FitTest(harness.ViewerTestCase):
    def generated(self, vol, iso):
        viewer = self.start(vol, iso)
        out = viewer.wait_for(r"^done, ", timeout=120)
        viewer.quit()
        return int(re.search(r"generated (\d+) triangles", out)[1]), out

    def test_counts_are_the_viewers_and_fit_makes_the_surface_fit(self):
        vol = os.path.join(self.dir, "ch2.vol")
        r = run(IMPORT, "--force", CH2, vol)
        self.assertEqual(r.returncode, 0, r.stderr)
        rows = SUGGESTION.findall(r.stdout)
        self.assertIn("Otsu's threshold", [row[1] for row in rows], r.stdout)
        self.assertGreaterEqual(len(rows), 3, r.stdout)
        for iso, _, triangles, verdict, exported in (rows[0], rows[-1]):
            count, out = self.generated(vol, iso)
            self.assertEqual(count, int(triangles))
            self.assertEqual(verdict == "fits", "WARNING" not in out)
            # And what voxsurf-mesh writes of the volume file at that byte.
            mesh = run(harness.MESH, "--force", vol, iso, os.path.join(self.dir, "at.stl"))
            self.assertEqual(mesh.returncode, 0, mesh.stderr)
            self.assertIn("wrote %s: %s triangles," % (os.path.join(self.dir, "at.stl"),
                                                       exported), mesh.stdout)
        # The histogram, as PNG, with the first suggestion in red at its right edge.
        png = os.path.join(self.dir, "histogram.png")
        r2 = run(IMPORT, "--force", "--histogram", png, CH2, vol)
        self.assertEqual(r2.returncode, 0, r2.stderr)
        self.assertIn("red in the histogram", r2.stdout)
        picture = harness.Image.decode(png)
        self.assertEqual((picture.width, picture.height), (768, 268))
        x = (int(rows[0][0]) + 1) * 3 - 1
        self.assertEqual(picture.pixel(x, 120), (220, 30, 30))
        # The bytes under the axis; 8-bit data copied has no other values.
        columns = label_columns(picture, 234, 241)
        nominal = [0, 96, 192, 288, 384, 480, 576, 672, 765]  # the ends' labels kept inside
        self.assertEqual(len(columns), len(nominal), columns)
        for x, want in zip(columns, nominal):
            self.assertLessEqual(abs(x - want), 9, columns)
        self.assertEqual(label_columns(picture, 246, 253), [])
        self.assertEqual(run(IMPORT, "--histogram", "h.txt", CH2, vol).returncode, 2)
        # At 29 the 1 mm head has 3.3 million triangles: the last line says what to run.
        self.assertIn("to make it fit, run: voxsurf-import --force --fit", r.stdout.splitlines()[-1])

        fit = os.path.join(self.dir, "fit.vol")
        r = run(IMPORT, "--fit", "29", CH2, fit)
        self.assertEqual(r.returncode, 0, r.stderr)
        trials = re.findall(r"^--fit 29: downsample (\d+) gives .* and (\d+) triangles", r.stdout,
                            re.M)
        self.assertEqual(trials[0][0], "1")
        self.assertGreater(int(trials[0][1]), 1666666)
        self.assertIn("--fit 29: taking downsample factor %s" % trials[-1][0], r.stdout)
        count, out = self.generated(fit, 29)
        self.assertEqual(count, int(trials[-1][1]))
        self.assertLessEqual(count, 1666666)
        self.assertNotIn("WARNING", out)
        # Each factor made from the first conversion is the conversion at that factor.
        for options in ([], ["--keep-spacing"]):
            with self.subTest(options=options):
                fitted, plain = (os.path.join(self.dir, n) for n in ("f.vol", "d.vol"))
                r = run(IMPORT, *options, "--fit", "29", CH2, fitted, "--force")
                self.assertEqual(r.returncode, 0, r.stderr)
                factor = re.search(r"taking downsample factor (\d+)", r.stdout)[1]
                self.assertNotEqual(factor, "1")
                r = run(IMPORT, *options, "--downsample", factor, CH2, plain, "--force")
                self.assertEqual(r.returncode, 0, r.stderr)
                with open(fitted, "rb") as a, open(plain, "rb") as b:
                    self.assertTrue(a.read() == b.read(), "--fit and --downsample %s differ" %
                                    factor)

    def test_a_surface_that_no_grid_fits(self):
        # A checker two voxels thick: 12 triangles in each of its 799 x 799
        # cells, and no coarser grid to try.  The importer refuses --fit; the
        # viewer shows the scan as it is, with the arrays' warning.
        checker = (numpy.indices((800, 800, 2)).sum(axis=0) % 2 * 255).astype(numpy.uint8)
        path, vol = (os.path.join(self.dir, n) for n in ("thin.nii", "thin.vol"))
        nibabel.save(nibabel.Nifti1Image(checker, numpy.eye(4)), path)
        r = run(IMPORT, "--fit", 128, path, vol)
        self.assertEqual(r.returncode, 1, r.stdout)
        self.assertIn("no downsample factor makes the surface at 128 of '%s' fit: at 1 it still "
                      "has 7660812 triangles\n" % path, r.stderr)
        self.assertFalse(os.path.exists(vol))
        count, out = self.generated(path, 128)
        self.assertEqual(count, 7660812)
        self.assertEqual(len(re.findall(r"^converted ", out, re.M)), 1, out)
        self.assertNotIn("downsampled by", out)
        self.assertIn("WARNING: 17982436 vertices did not fit in the arrays", out)

    def cylinder(self):
        """A CT-like cylinder, 0.7 x 0.7 x 2.5 mm voxels: radius 10 mm, 25 mm tall,
        its edge a ramp of values so that a tolerance band holds voxels."""
        path = os.path.join(self.dir, "cylinder.nii.gz")
        nx, ny, nz = 48, 48, 16
        i, j, k = numpy.meshgrid(numpy.arange(nx), numpy.arange(ny), numpy.arange(nz),
                                 indexing="ij")
        r = numpy.hypot((i - nx / 2) * 0.7, (j - ny / 2) * 0.7)
        z = numpy.abs((k - nz / 2) * 2.5)
        outside = numpy.maximum(r - 10, z - 12.5)  # mm outside the cylinder's surface
        data = numpy.clip(100 - 25 * outside, 0, 200).astype(numpy.int16)
        nibabel.save(nibabel.Nifti1Image(data, numpy.diag([0.7, 0.7, 2.5, 1])), path)
        return path

    def overlap(self, vol):
        """Pixels of the surface at 100 and of the cubes within 20 of it: shared / either."""
        viewer = self.start(vol, 100)
        viewer.wait_for(r"done, \d+ array")
        surface = drawn(viewer.screenshot())
        # The refill for a new tolerance comes with the next frame: one key at a time.
        viewer.type_keys("20e")
        viewer.wait_for(r"done, \d+ array", count=2)
        viewer.type_keys("c")
        viewer.wait_for(r"done, \d+ array", count=3)
        cubes = drawn(viewer.screenshot())
        viewer.quit()
        self.assertGreater(len(surface), 1000)
        self.assertGreater(len(cubes), 1000)
        return len(surface & cubes) / len(surface | cubes)

    def test_anisotropic_scan_becomes_cubic_and_its_surface_and_cubes_agree(self):
        scan = self.cylinder()
        vol = os.path.join(self.dir, "cubic.vol")
        r = run(IMPORT, "--force", scan, vol)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(vol, "rb") as f:
            head = [f.readline().decode() for _ in range(10)]
        # 47 * 0.7 mm across, 15 * 2.5 mm tall: 48 x 48 x 54 voxels of 0.7 mm.
        self.assertEqual(head[4], "dimensions 48 48 54\n")
        self.assertEqual(head[5], "voxelsize 1 1 1\n")
        self.assertEqual(head[6], "# spacing-mm: 0.7 0.7 0.7\n")
        cubic = self.overlap(vol)
        print("overlap of surface and cubes: %.3f" % cubic)
        self.assertGreater(cubic, 0.8)

        # The scan's own grid: the cubes stand 2.5 times as tall as the surface.
        kept = os.path.join(self.dir, "kept.vol")
        self.assertEqual(run(IMPORT, "--force", "--keep-spacing", scan, kept).returncode, 0)
        kept_overlap = self.overlap(kept)
        print("overlap on the scan's own grid: %.3f" % kept_overlap)
        self.assertLess(kept_overlap, 0.6)


if __name__ == "__main__":
    harness.main()
