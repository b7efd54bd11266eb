"""Makes the README's pictures with the real viewer under Xvfb:
    python3 docs/make_pictures.py BUILD_DIR
(BUILD_DIR holds voxsurf and voxsurf-import, e.g. build/)."""
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "e2e"))
os.environ["VOXSURF_BIN_DIR"] = os.path.abspath(sys.argv[1])
import harness  # noqa: E402

import nibabel  # noqa: E402
import numpy  # noqa: E402

DEMO = "/usr/share/mricron/templates/ch2bet.nii.gz"
IMPORT = os.path.join(os.environ["VOXSURF_BIN_DIR"], "voxsurf-import")


def save(image, path):
    ppm = b"P6 %d %d 255\n" % (image.width, image.height) + image.rgb
    subprocess.run(["/usr/bin/convert", "ppm:-", path], input=ppm, check=True)


def shots(xvfb, source, iso, keys_list):
    """Screenshots of the viewer on `source` at `iso`, one after each string of keys."""
    viewer = harness.Viewer(xvfb.display, [source, iso])
    viewer.wait_for(r"done, \d+ array")
    images = [viewer.screenshot()]
    fills = 1
    for keys in keys_list:
        # A key at a time: each that changes the picture refills with the next frame.
        for key in keys:
            viewer.type_keys(key)
            if not key.isdigit():
                fills += 1
                viewer.wait_for(r"done, \d+ array", count=fills)
        images.append(viewer.screenshot())
    viewer.quit()
    return images


def side_by_side(paths, out):
    subprocess.run(["/usr/bin/convert", *paths, "+append", out], check=True)
    for p in paths:
        os.remove(p)


def main():
    xvfb = harness.Xvfb()
    tmp = tempfile.mkdtemp()
    try:
        # The demo head: the surface at 20, then points and cubes at 120 +- 3 (white matter).
        surface, points, cubes = shots(xvfb, DEMO, 20, ["120i3ep", "c"])
        save(surface, os.path.join(HERE, "demo-surface.png"))
        save(points, os.path.join(HERE, "demo-points.png"))
        save(cubes, os.path.join(HERE, "demo-cubes.png"))

        # An anisotropic CT-like cylinder (0.7 x 0.7 x 2.5 mm): surface and cubes at
        # 100 +- 20, on the scan's own grid and as cubic voxels.
        nx, ny, nz = 48, 48, 16
        i, j, k = numpy.meshgrid(numpy.arange(nx), numpy.arange(ny), numpy.arange(nz),
                                 indexing="ij")
        r = numpy.hypot((i - nx / 2) * 0.7, (j - ny / 2) * 0.7)
        outside = numpy.maximum(r - 10, numpy.abs((k - nz / 2) * 2.5) - 12.5)
        data = numpy.clip(100 - 25 * outside, 0, 200).astype(numpy.int16)
        scan = os.path.join(tmp, "cylinder.nii.gz")
        nibabel.save(nibabel.Nifti1Image(data, numpy.diag([0.7, 0.7, 2.5, 1])), scan)
        for name, options in (("before", ["--keep-spacing"]), ("after", [])):
            vol = os.path.join(tmp, name + ".vol")
            subprocess.run([IMPORT, "--force", *options, scan, vol], check=True,
                           stdout=subprocess.DEVNULL)
            surf, cube = shots(xvfb, vol, 100, ["20ec"])
            parts = [os.path.join(tmp, name + "-s.png"), os.path.join(tmp, name + "-c.png")]
            save(surf, parts[0])
            save(cube, parts[1])
            side_by_side(parts, os.path.join(HERE, "anisotropic-%s.png" % name))
    finally:
        xvfb.stop()


if __name__ == "__main__":
    main()
