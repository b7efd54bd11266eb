"""The viewer as a user waits for it, under Xvfb with Mesa's software renderer,
in alternating processes, as medians: the frame time while it draws (and
orbits) at about 0.3, 1.0 and 1.65 million triangles, from its own frame-rate
read-out (`f`); the `]` key to the frame that shows the refill; and the first
frame of the demo, of a 1 GB volume file and of a 1 GB NIfTI, with the peak
memory of each.  With a second build, each row alternates the two.

`viewer_frames.py BUILD DATA [RUNS] [OTHER_BUILD]`"""
import os
import re
import statistics
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402  (the tests' driver of the real window)

build, data = sys.argv[1], sys.argv[2]
runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
builds = [("this build", build)]
if len(sys.argv) > 4:
    builds.append(("other build", sys.argv[4]))
MAKE_VOLUME = os.path.join(build, "make_volume")
DEMO = os.path.join(harness.TEMPLATES, "ch2bet.nii.gz")


def say(text):
    print(text, file=sys.stderr, flush=True)


def peak_mb(pid):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return 0


def frame_time(xvfb, program, volume, iso):
    """Seconds per frame from the viewer's read-out, the second period of 30."""
    v = harness.Viewer(xvfb.display, [volume, iso], program=program)
    try:
        v.wait_for(r"^done, ", timeout=600)
        v.type_keys("f")
        out = v.wait_for(r"fps \(", count=2, timeout=600)
        seconds = re.findall(r"fps \(([0-9.]+) secs for 30 frames\)", out)[1]
        return float(seconds) / 30
    finally:
        v.kill()


def key_to_frame(xvfb, program, volume, iso):
    """Seconds from a `]` press to the first frame of the refilled arrays."""
    v = harness.Viewer(xvfb.display, [volume, iso], program=program)
    try:
        v.wait_for(r"^done, ", timeout=600)
        watch = harness.FrameWatch(xvfb.display, v.window())
        start = time.monotonic()
        v.type_keys("]")
        v.wait_for(r"^done, ", count=2, timeout=600)
        watch.wait_frames(1, 600)
        seconds = time.monotonic() - start
        watch.close()
        return seconds
    finally:
        v.kill()


def first_frame(xvfb, program, volume, iso):
    """Seconds from the start to the first frame of the filled arrays, and the
    peak memory then (MiB)."""
    start = time.monotonic()
    v = harness.Viewer(xvfb.display, [volume, iso], program=program)
    try:
        watch = harness.FrameWatch(xvfb.display, v.window())
        v.wait_for(r"^done, ", timeout=600)
        # The frame after the fill's line: drawn once the arrays are full.
        watch.wait_frames(1, 600)
        seconds = time.monotonic() - start
        peak = peak_mb(v.proc.pid)
        watch.close()
        return seconds, peak
    finally:
        v.kill()


def alternate(measure, *args):
    """{build name: [results]} of `runs` rounds, the builds in turn."""
    results = {name: [] for name, _ in builds}
    for _ in range(runs):
        for name, path in builds:
            results[name].append(measure(xvfb, os.path.join(path, "voxsurf"), *args))
    return results


def row(label, results, unit="ms", scale=1000):
    cells = []
    for name, _ in builds:
        values = [r[0] if isinstance(r, tuple) else r for r in results[name]]
        cell = "%s %.0f %s" % (name, scale * statistics.median(values), unit)
        if isinstance(results[name][0], tuple):
            cell += ", peak %.0f MiB" % statistics.median(r[1] for r in results[name])
        cells.append(cell)
    if len(builds) == 2:
        first = statistics.median(r[0] if isinstance(r, tuple) else r for r in results[builds[0][0]])
        other = statistics.median(r[0] if isinstance(r, tuple) else r for r in results[builds[1][0]])
        cells.append("ratio %.2f" % (first / other))
    say("  %-34s %s" % (label, "; ".join(cells)))


# Spheres whose surfaces at 128 have about the triangles asked for (13.8 n^2).
spheres = []
for triangles in (300000, 1000000, 1650000):
    n = int((triangles / 13.8) ** 0.5)
    path = os.path.join(data, "sphere-%d.vol" % n)
    if not os.path.exists(path):
        subprocess.run([MAKE_VOLUME, "sphere", str(n), str(n), str(n), path], check=True,
                       stdout=subprocess.DEVNULL)
    spheres.append((triangles, path))
# A 1 GB head: ch2bet, nearest-neighbour at 5.2 times its resolution, as a
# NIfTI and as the volume file the importer makes of it.
big_nifti = os.path.join(data, "head-1g.nii")
big_volume = os.path.join(data, "head-1g.vol")
if not os.path.exists(big_nifti):
    subprocess.run(["/usr/bin/python3", "-c", """
import nibabel, numpy, sys
img = nibabel.load(sys.argv[1])
d = numpy.asanyarray(img.dataobj).astype(numpy.uint8)
f = 5.2
idx = [numpy.minimum((numpy.arange(int(n * f)) / f).astype(int), n - 1) for n in d.shape]
affine = img.affine.copy()
affine[:3, :3] /= f
nibabel.save(nibabel.Nifti1Image(numpy.asfortranarray(d[numpy.ix_(*idx)]), affine), sys.argv[2])
""", DEMO, big_nifti + ".part.nii"], check=True)
    os.rename(big_nifti + ".part.nii", big_nifti)
if not os.path.exists(big_volume):
    subprocess.run([os.path.join(build, "voxsurf-import"), "--keep-spacing", big_nifti,
                    big_volume], check=True, stdout=subprocess.DEVNULL)

xvfb = harness.Xvfb()
try:
    say("the viewer under Xvfb (Mesa llvmpipe), median of %d alternating processes:" % runs)
    for triangles, path in spheres:
        row("frame at %.2f M triangles" % (triangles / 1e6), alternate(frame_time, path, 128))
    row("] key to frame at %.2f M triangles" % (spheres[-1][0] / 1e6),
        alternate(key_to_frame, spheres[-1][1], 118))
    row("first frame, demo (ch2bet.nii.gz 20)", alternate(first_frame, DEMO, 20))
    row("first frame, 1 GB volume file at 20", alternate(first_frame, big_volume, 20))
    row("first frame, 1 GB NIfTI at 20", alternate(first_frame, big_nifti, 20))
finally:
    xvfb.stop()
