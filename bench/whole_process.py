"""Whole processes, as a user waits for them, in alternating runs, as medians
and their ratio: voxsurf-import of CT-like series against dcm2niix's
conversion of the same folder, and voxsurf-mesh of the volume files in DATA
against VTK's flying edges and writers (bench/vtk_export, when VTK was
found).  `whole_process.py BUILD DATA [RUNS]`."""
import os
import shutil
import statistics
import subprocess
import sys
import time

build, data = sys.argv[1], sys.argv[2]
runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
make_ct = os.path.join(root, "tests", "support", "make_ct_series.py")
sizes = [(256, 256, 150), (512, 512, 300), (1024, 1024, 600)]
if os.environ.get("VOXSURF_BENCH_SIZES"):
    sizes = [tuple(int(v) for v in s.split("x")) for s in os.environ["VOXSURF_BENCH_SIZES"].split()]


def timed(args):
    start = time.monotonic()
    subprocess.run(args, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return time.monotonic() - start


print("whole processes on %d cores, median of %d alternating runs (s):" % (os.cpu_count(), runs),
      file=sys.stderr)
print("  %-16s %-14s %8s %8s %7s" % ("series", "path", "voxsurf", "dcm2niix", "ratio"),
      file=sys.stderr)
for nx, ny, nz in sizes:
    name = "ct-%dx%dx%d" % (nx, ny, nz)
    folder = os.path.join(data, name)
    if not os.path.isdir(folder):
        # The seeded CT-like series: 0.5 x 0.5 x 1 mm, a ball of bone in soft tissue.
        subprocess.run(["/usr/bin/python3", make_ct, "--size", str(nx), str(ny), str(nz),
                        "--spacing", "0.5", "0.5", "1", folder + ".part"], check=True,
                       stdout=subprocess.DEVNULL)
        os.rename(folder + ".part", folder)
    out = os.path.join(data, name + ".vol")
    peer_out = os.path.join(data, name + "-dcm2niix")
    times = {"cubic": [], "--keep-spacing": [], "dcm2niix": []}
    for _ in range(runs):
        for path in ("cubic", "--keep-spacing", "dcm2niix"):
            if path == "dcm2niix":
                shutil.rmtree(peer_out, ignore_errors=True)
                os.makedirs(peer_out)
                args = ["dcm2niix", "-z", "n", "-b", "n", "-o", peer_out, "-f", name, folder]
            else:
                args = [os.path.join(build, "voxsurf-import"), "--force", folder, out]
                if path != "cubic":
                    args.insert(2, path)
            times[path].append(timed(args))
    peer = statistics.median(times["dcm2niix"])
    for path in ("cubic", "--keep-spacing"):
        ours = statistics.median(times[path])
        print("  %-16s %-14s %8.2f %8.2f %7.2f" % (name, path, ours, peer, ours / peer),
              file=sys.stderr)

peer_export = os.path.join(build, "bench", "vtk_export")
if os.access(peer_export, os.X_OK):
    print("voxsurf-mesh VOLUME 29 OUT against vtk_export VOLUME 29 OUT, median of %d (s):" % runs,
          file=sys.stderr)
    print("  %-16s %-6s %8s %8s %7s" % ("volume", "format", "voxsurf", "VTK", "ratio"),
          file=sys.stderr)
    for name in ("ch2", "ch2better"):
        volume = os.path.join(data, name + ".vol")
        if not os.path.exists(volume):
            continue
        for fmt in ("ply", "stl"):
            out = os.path.join(data, "export." + fmt)
            times = {"voxsurf": [], "vtk": []}
            for _ in range(runs):
                times["voxsurf"].append(timed([os.path.join(build, "voxsurf-mesh"), "--force",
                                               volume, "29", out]))
                times["vtk"].append(timed([peer_export, volume, "29", out]))
            ours, peer = statistics.median(times["voxsurf"]), statistics.median(times["vtk"])
            print("  %-16s %-6s %8.2f %8.2f %7.2f" % (name, fmt, ours, peer, ours / peer),
                  file=sys.stderr)
