"""Scans in the viewer: DICOM series and NIfTI files opened directly, in a real
window under Xvfb, against the importer's conversion of the same scans."""
import os
import re

import harness
from harness import CH2, IMPORT

try:
    import nibabel
    import numpy
    from pydicom.data import get_testdata_file
    from test_scans import MAKE_CT, FolderTest, run, write_ch2_series
except ImportError as e:  # CI installs pydicom and nibabel: this never skips there
    print("SKIP: %s (python3-pydicom, python3-nibabel)" % e)
    raise SystemExit(harness.SKIP)


class Ch2SeriesTest(FolderTest):
    def test_dicom_series_of_ch2_shows_like_the_nifti(self):
        folder = os.path.join(self.dir, "ch2-dicom")
        write_ch2_series(folder)
        r = run(IMPORT, CH2, os.path.join(self.dir, "ch2.vol"))
        self.assertEqual(r.returncode, 0, r.stderr)
        # The viewer opens the folder and the NIfTI directly, to the same surface.
        # Its 5.4 million triangles at 90 do not fit the arrays: both scans are
        # shown downsampled by 2, the whole surface, and the line names the
        # full surface's count, which the volume file, shown as it is, has.
        xvfb = harness.Xvfb()
        try:
            counts, full = [], []
            for source in (folder, CH2, os.path.join(self.dir, "ch2.vol")):
                v = harness.Viewer(xvfb.display, [source, 90])
                out = v.wait_for(r"^done, ", timeout=120)
                v.quit()
                v.wait_exit()
                generated = re.search(r"generated (\d+) triangles", out)[1]
                if source.endswith(".vol"):
                    self.assertIn("181 x 217 x 181 voxels\nvoxel sizes: 1.000, 1.000, 1.000\n", out)
                    full.append(generated)
                    continue
                self.assertEqual(len(re.findall(r"^converted ", out, re.M)), 1, out)
                fit = re.search(r"^the surface at 90 has (\d+) triangles at 181 x 217 x 181 "
                                r"voxels, more than the arrays hold \(1666666\): shown "
                                r"downsampled by 2, 90 x 108 x 90 voxels and (\d+) triangles; "
                                r"for the complete surface as a file, run: voxsurf-mesh (.*) 90 "
                                r"OUT.stl$", out, re.M)
                self.assertIsNotNone(fit, out)
                self.assertEqual(fit[2], generated)
                self.assertEqual(fit[3], source)
                self.assertNotIn("WARNING", out)
                self.assertIn("90 x 108 x 90 voxels\nvoxel sizes: 1.000, 1.000, 1.000\n"
                              "90 is viewer iso-value 90 (it shows the voxels from 90.5 up)\n"
                              "Iso-value = 90\n", out)
                counts.append(generated)
                full.append(fit[1])
            self.assertEqual(len(set(counts)), 1, counts)
            self.assertEqual(len(set(full)), 1, full)
        finally:
            xvfb.stop()


class ViewerTest(FolderTest):
    def test_scan_failures_and_plain_files(self):
        d = self.dir
        xvfb = harness.Xvfb()
        try:
            # A broken scan: the reading line, one line on stderr, status 255, no window.
            v = harness.Viewer(xvfb.display, [get_testdata_file("liver_1frame.dcm"), 5])
            self.assertEqual(v.wait_exit(), 255)
            self.assertEqual(v.stdout, "Reading %s\n" % get_testdata_file("liver_1frame.dcm"))
            self.assertIn("read_volume(): '", v.stderr)
            self.assertIn("is a segmentation (SEG)", v.stderr)
            # A folder without DICOM: the importer's words.
            v = harness.Viewer(xvfb.display, [d, 5])
            self.assertEqual(v.wait_exit(), 255)
            self.assertEqual(v.stderr, "read_volume(): '%s' holds no DICOM files\n" % d)
            # A large scan is announced before its conversion; a small one is not.
            big = self.path("big.nii")
            nibabel.save(nibabel.Nifti1Image(numpy.zeros((512, 512, 256), numpy.uint8),
                                             numpy.eye(4)), big)
            v = harness.Viewer(xvfb.display, [big, 100])
            out = v.wait_for("^converted ")
            self.assertEqual(out.splitlines()[:2],
                             ["Reading %s" % big, "converting 64 MB of scan files in memory..."])
            v.kill()
            v = harness.Viewer(xvfb.display, [get_testdata_file("CT_small.dcm"), 100])
            out = v.wait_for("^converted ")
            self.assertNotIn("converting", out)
            v.kill()
            # A scan's level is a number in its units; a volume file's keeps atoi's rule.
            # Read as voxsurf-mesh reads LEVEL: decimal, and held by a double.
            for level in ("12abc", "0x20", "1e-400"):
                v = harness.Viewer(xvfb.display, [get_testdata_file("CT_small.dcm"), level])
                self.assertEqual(v.wait_exit(), 255)
                self.assertIn("the iso-value '%s' is not a number" % level, v.stderr)
        finally:
            xvfb.stop()

    def test_a_scans_refill_beyond_the_arrays_names_the_level_in_its_units(self):
        # A 53^3 checker of 100 and 200: nothing above 250, so the scan opens at
        # full size; at 150 its 1,687,296 triangles overflow the arrays.
        checker = (numpy.indices((53, 53, 53)).sum(axis=0) % 2 * 100 + 100).astype(numpy.uint8)
        path = self.path("checker.nii")
        nibabel.save(nibabel.Nifti1Image(checker, numpy.eye(4)), path)
        xvfb = harness.Xvfb()
        try:
            v = harness.Viewer(xvfb.display, [path, 250])
            out = v.wait_for(r"^done, ", timeout=120)
            self.assertNotIn("downsampled", out)
            v.type_keys("150i")
            out = v.wait_for(r"^done, ", count=2, timeout=300)
            self.assertIn(
                "WARNING: 61888 vertices did not fit in the arrays (room for 5000000); the "
                "picture is incomplete\n"
                "to see the whole surface, open the scan at this level, 150, which shows it "
                "downsampled to fit, or write it complete: voxsurf-mesh %s 150 OUT.stl\n" % path,
                out)
            v.quit()
        finally:
            xvfb.stop()

    def test_a_scans_level_is_in_its_units(self):
        # A CT series in HU: the viewer at 300 HU shows the surface the importer
        # gives for 300 HU, at the byte it names.
        folder = self.path("ct")
        r = run("/usr/bin/python3", MAKE_CT, folder, "--size", 48, 48, 24)
        self.assertEqual(r.returncode, 0, r.stderr)
        vol = self.path("ct.vol")
        r = run(IMPORT, "--iso", 300, folder, vol)
        self.assertEqual(r.returncode, 0, r.stderr)
        line = re.search(r"^iso-value: (300 HU is viewer iso-value (\d+) .*)$", r.stdout, re.M)
        self.assertIsNotNone(line, r.stdout)
        xvfb = harness.Xvfb()
        try:
            outs = []
            for source, level in ((folder, 300), (vol, line[2])):
                v = harness.Viewer(xvfb.display, [source, level])
                outs.append(v.wait_for(r"^done, ", timeout=120))
                if source == folder:
                    # The keys take bytes; each line that sets one says it in HU,
                    # in the start-up line's words: back at the start's byte,
                    # the same least value shown.
                    v.type_keys("][")
                    outs[0] = v.wait_for(r"^iso-value \d+ is ", count=2)
                    v.type_keys("255i")
                    outs[0] = v.wait_for(r"^iso-value 255 is ")
                else:
                    v.type_keys("]")
                    outs[1] = v.wait_for(r"^done, ", count=2, timeout=120)
                v.quit()
                v.wait_exit()
            self.assertIn(line[1] + "\nIso-value = %s\n" % line[2], outs[0])
            self.assertIn("Iso-value = %s\n" % line[2], outs[1])
            start = re.search(r"^300 HU is viewer iso-value (\d+) \(it shows the voxels from "
                              r"(\S+) HU up\)$", outs[0], re.M)
            mapping = re.search(r"mapping (\S+)\.\.(\S+) HU to 0\.\.255", outs[0])
            lo, hi = float(mapping[1]), float(mapping[2])
            up = int(start[1]) + 10
            self.assertIn("Setting isovalue to %d\niso-value %d is %.6g HU (it shows the voxels "
                          "from " % (up, up, lo + up * (hi - lo) / 255), outs[0])
            back = re.findall(r"^Setting isovalue to %s\niso-value %s is (\S+) HU \(it shows the "
                              r"voxels from (\S+) HU up\)$" % (start[1], start[1]), outs[0], re.M)
            self.assertEqual(len(back), 1, outs[0])
            # The byte 300 HU falls in: its value within half a step of 300.
            self.assertLessEqual(abs(float(back[0][0]) - 300), (hi - lo) / 255 / 2 + 1e-3)
            self.assertEqual(back[0][1], start[2])
            self.assertIn("Setting isovalue to 255\niso-value 255 is %.6g HU (it shows nothing)\n"
                          % hi, outs[0])
            # A volume file's bytes are its values: no such line.
            self.assertNotRegex(outs[1], r"(?m)^iso-value ")
            # A CT level by name: its HU, the same byte.
            v = harness.Viewer(xvfb.display, [folder, "bone"])
            out = v.wait_for(r"^Iso-value = ", timeout=120)
            v.quit()
            v.wait_exit()
            self.assertIn("\nbone (300 HU) is viewer iso-value %s (" % line[2], out)
            counts = [re.search(r"generated (\d+) triangles", out)[1] for out in outs]
            self.assertEqual(counts[0], counts[1])
            self.assertNotEqual(counts[0], "0")
        finally:
            xvfb.stop()

    def test_a_tilted_gantry_shows_as_imported(self):
        folder = self.path("tilted")
        r = run("/usr/bin/python3", MAKE_CT, folder, "--size", 40, 40, 16, "--spacing", 0.6, 0.6,
                1, "--tilt", 15)
        self.assertEqual(r.returncode, 0, r.stderr)
        r = run(IMPORT, folder, self.path("tilted.vol"))
        self.assertEqual(r.returncode, 0, r.stderr)
        dims = re.search(r"^wrote .*: (\d+ x \d+ x \d+) voxels", r.stdout, re.M)[1]
        xvfb = harness.Xvfb()
        try:
            v = harness.Viewer(xvfb.display, [folder, 300])
            out = v.wait_for(r"^done, ", timeout=120)
            v.quit()
            v.wait_exit()
            # The unsheared grid the importer makes, not the sheared one stored.
            self.assertIn("\n%s voxels\n" % dims, out)
            self.assertNotIn("\n40 x 40 x 16 voxels\n", out)
        finally:
            xvfb.stop()

    def test_an_empty_surface_says_why(self):
        one_slice = self.path("slice.nii")
        image = nibabel.Nifti1Image(numpy.arange(400, dtype=numpy.int16).reshape(20, 20, 1),
                                    numpy.eye(4))
        nibabel.save(image, one_slice)
        flat = harness.write_volume(self.dir, "flat.vol", 6, 6, 6, bytes(6 ** 3))
        xvfb = harness.Xvfb()
        try:
            for source, level, why in (
                    (one_slice, 200, "the surface is empty: the volume is one sample thick, and "
                                     "the viewer shows the cells between samples; to mesh it, "
                                     "run: voxsurf-mesh --close %s LEVEL OUT.stl\n" % one_slice),
                    (flat, 100, "generated 0 triangles\nthe surface is empty: no cell crosses "
                                "iso-value 100 (none has voxels on both sides of it)\n")):
                with self.subTest(source=source):
                    v = harness.Viewer(xvfb.display, [source, level])
                    out = v.wait_for(r"^done, ", timeout=120)
                    v.quit()
                    v.wait_exit()
                    self.assertIn(why, out)
            # And the advice holds: --close meshes the slice.
            r = run(harness.MESH, "--close", one_slice, 200, self.path("slice.stl"))
            self.assertEqual(r.returncode, 0, r.stderr)
        finally:
            xvfb.stop()


if __name__ == "__main__":
    harness.main()
