"""Whole processes, as a user waits for them, in alternating runs, as medians
and their ratios, each writing a file that did not exist:

- voxsurf-import of CT-like series (cubic and --keep-spacing) against
  dcm2niix's conversion of the same folder, with voxsurf-import's phases;
- a CT folder to a bone STL at 300 HU against VTK's DICOM reader, flying edges
  and STL writer (bench/vtk_dicom, when VTK was found);
- voxsurf-mesh of ch2 and ch2better at 29 against VTK's flying edges and
  writers (bench/vtk_export);
- time per input voxel at the largest series against 512 x 512 x 300;
- the viewer's "converted ... in memory" line, from its start, against the
  importer's whole process (under Xvfb, when it is there);
- the start-up the DICOM module saves: voxsurf-mesh --version against the
  same program with GDCM linked in (bench/voxsurf_mesh_gdcm);
- a label map's smoothed surfaces, voxsurf-mesh --labels --smooth ATLAS
  OUT.ply, against a Slicer-like VTK pipeline (bench/vtk_labels) on
  mricron-data's AAL (116 labels) and inia19-NeuroMaps (724), on all cores
  and pinned to two.  VOXSURF_BENCH_ONLY=labels runs only these rows;
- a sphere's STL from a volume file of 0.25 GB and of 2.0 GB, read cold: the
  time per voxel at each size; and the 2.0 GB one's STL and PLY in a 1 GiB
  memory cgroup (made under this process's own, where it may be) against no
  limit, and a 2048 x 2048 x 600 OME-Zarr sphere's likewise.
  VOXSURF_BENCH_ONLY=scale runs only these;
- the same 2.0 GB sphere's STL and PLY by mpirun -n 4 voxsurf-mesh-mpi
  --threads 3 against voxsurf-mesh --threads 12, and whether the bytes are
  the same.  VOXSURF_BENCH_ONLY=mpi runs only these;

The importer and the CT folder to STL rows run on all cores and pinned to two
(both sides), with CPU seconds (user + system) and the importer's peak memory
beside the wall time;
VOXSURF_BENCH_ONLY=dicom runs only those.

`whole_process.py BUILD DATA [RUNS]`; VOXSURF_BENCH_SIZES="256x256x150 ..."
chooses the series.  VOXSURF_BENCH_OTHER=BUILD_DIR alternates every row with
that build's tools too, and gives each ratio to the peer for both builds."""
import filecmp
import os
import re
import shutil
import statistics
import subprocess
import sys
import time

build, data = sys.argv[1], sys.argv[2]
runs = int(sys.argv[3]) if len(sys.argv) > 3 else 5
root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(root, "tests", "e2e"))
import harness  # noqa: E402  (the tests' virtual X server)
make_ct = os.path.join(root, "tests", "support", "make_ct_series.py")
sizes = [(256, 256, 150), (512, 512, 300), (1024, 1024, 600)]
if os.environ.get("VOXSURF_BENCH_SIZES"):
    sizes = [tuple(int(v) for v in s.split("x")) for s in os.environ["VOXSURF_BENCH_SIZES"].split()]
IMPORT = os.path.join(build, "voxsurf-import")
MESH = os.path.join(build, "voxsurf-mesh")
VIEWER = os.path.join(build, "voxsurf")
VTK_EXPORT = os.path.join(build, "bench", "vtk_export")
VTK_DICOM = os.path.join(build, "bench", "vtk_dicom")
VTK_LABELS = os.path.join(build, "bench", "vtk_labels")
MESH_GDCM = os.path.join(build, "bench", "voxsurf_mesh_gdcm")
PHASE = re.compile(r"phase (.+) at ([0-9.]+)$")
OTHER = os.environ.get("VOXSURF_BENCH_OTHER", "")


def with_other(paths):
    """`paths` and, with another build, each of voxsurf's paths run by that
    build's tools ("other NAME"), writing an output of its own."""
    if not OTHER:
        return paths
    both = dict(paths)
    for name, (args, output) in paths.items():
        # The tool may follow a pinning command (taskset -c CPUS).
        at = 3 if args[0] == "taskset" else 0
        if not args[at].startswith(build + os.sep) or "bench" in os.path.relpath(args[at], build):
            continue  # a peer's tool, built for the bench
        tool = os.path.join(OTHER, os.path.relpath(args[at], build))
        stem, extension = os.path.splitext(output)
        other_output = stem + "-other" + extension
        both["other " + name] = (args[:at] + [tool] + [other_output if a == output else a
                                                       for a in args[at + 1:]], other_output)
    return both


def other_column(times, path, peer):
    """The other build's median and ratio to the peer, as a row's tail."""
    if not OTHER:
        return ""
    theirs = median(times["other " + path][0])
    return "   other build %8.2f, ratio %5.2f" % (theirs, theirs / peer)


def say(text=""):
    print(text, file=sys.stderr, flush=True)


def fresh(path):
    path = path.rstrip(os.sep)
    if os.path.isdir(path):
        shutil.rmtree(path)
    elif os.path.lexists(path):
        os.remove(path)


def timed(args, output):
    """Seconds of one whole process writing `output` afresh, and the phases it
    said (voxsurf's tools, with VOXSURF_PHASE_TIMES), each from the end of the
    one before, the first from the start."""
    fresh(output)
    if output.endswith(os.sep):  # a folder the program writes into
        os.makedirs(output)
    env = dict(os.environ, VOXSURF_PHASE_TIMES="1")
    start = time.monotonic()
    p = subprocess.Popen(args, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                         env=env)
    stderr = p.stderr.read()
    # This child's own usage: its CPU seconds and its peak resident memory.
    _, status, usage = os.wait4(p.pid, 0)
    seconds = time.monotonic() - start
    p.returncode = os.waitstatus_to_exitcode(status)
    cpu_seconds.append(usage.ru_utime + usage.ru_stime)
    peak_bytes.append(usage.ru_maxrss * 1024)
    if p.returncode != 0:
        sys.exit("%s failed:\n%s" % (" ".join(args), stderr))
    phases, last = {}, start
    for line in stderr.splitlines():
        m = PHASE.match(line)
        if m:
            at = float(m.group(2))
            phases[m.group(1)] = at - last
            last = at
    if phases:
        phases["the rest, to the exit"] = start + seconds - last
    return seconds, phases


# The CPU seconds (user and system) and peak resident bytes of each process
# timed, in turn.
cpu_seconds = []
peak_bytes = []


def alternate(paths):
    """{name: ([seconds], [phases], [CPU seconds], [peak bytes])} of `runs`
    rounds, each path once a round."""
    times = {name: ([], [], [], []) for name in paths}
    for _ in range(runs):
        for name, (args, output) in paths.items():
            seconds, phases = timed(args, output)
            times[name][0].append(seconds)
            times[name][1].append(phases)
            times[name][2].append(cpu_seconds[-1])
            times[name][3].append(peak_bytes[-1])
    return times


def median(values):
    return statistics.median(values)


def phase_line(phases):
    names = list(phases[0])
    return ", ".join("%s %.3f" % (n, median([p.get(n, 0) for p in phases])) for n in names)


def series(nx, ny, nz):
    name = "ct-%dx%dx%d" % (nx, ny, nz)
    folder = os.path.join(data, name)
    if not os.path.isdir(folder):
        # The seeded CT-like series: 0.5 x 0.5 x 1 mm, a ball of bone in soft tissue.
        fresh(folder + ".part")
        subprocess.run(["/usr/bin/python3", make_ct, "--size", str(nx), str(ny), str(nz),
                        "--spacing", "0.5", "0.5", "1", folder + ".part"], check=True,
                       stdout=subprocess.DEVNULL)
        os.rename(folder + ".part", folder)
    return name, folder


def viewer_line(display, folder):
    """Seconds from the viewer's start to its "converted ... in memory" line."""
    start = time.monotonic()
    p = subprocess.Popen(["stdbuf", "-oL", VIEWER, folder, "300"], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, text=True, env=dict(os.environ, DISPLAY=display))
    seconds = None
    for line in p.stdout:
        if line.startswith("converted ") and " in memory" in line:
            seconds = time.monotonic() - start
            break
    p.kill()
    p.wait()
    return seconds


cores = len(os.sched_getaffinity(0))
say("whole processes on %d cores, median of %d alternating runs (s)" % (cores, runs))
# On every core, and pinned to two (both sides): a laptop's, a CI runner's.
two = sorted(os.sched_getaffinity(0))[:2]
pins = [[], ["taskset", "-c", ",".join(map(str, two))]]
ONLY = os.environ.get("VOXSURF_BENCH_ONLY", "")

if os.access(VTK_LABELS, os.X_OK) and ONLY in ("", "labels"):
    say("voxsurf-mesh --labels --smooth ATLAS OUT.ply against vtk_labels ATLAS OUT.ply "
        "(discrete flying edges, windowed sinc, PLY):")
    say("  %-26s %-8s %8s %8s %7s" % ("atlas", "cores", "voxsurf", "VTK", "ratio"))
    for atlas in ("aal.nii.gz", "inia19-NeuroMaps.nii.gz"):
        source = os.path.join(harness.TEMPLATES, atlas)
        if not os.path.exists(source):
            continue
        for pin in pins:
            out, peer_out = os.path.join(data, "labels.ply"), os.path.join(data, "labels-vtk.ply")
            times = alternate(with_other({
                "voxsurf": (pin + [MESH, "--labels", "--smooth", source, out], out),
                "vtk": (pin + [VTK_LABELS, source, peer_out], peer_out)}))
            ours, peer = median(times["voxsurf"][0]), median(times["vtk"][0])
            say("  %-26s %-8s %8.2f %8.2f %7.2f%s   (%s)" % (
                atlas, "2" if pin else str(cores), ours, peer, ours / peer,
                other_column(times, "voxsurf", peer), phase_line(times["voxsurf"][1])))
            fresh(out)
            fresh(peer_out)
if ONLY == "labels":
    sys.exit(0)


def drop_cached(path):
    """The file's pages out of the page cache, as on a first run."""
    fd = os.open(path, os.O_RDONLY)
    try:
        os.fsync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
    finally:
        os.close(fd)


if ONLY in ("", "scale"):
    # The STL of a sphere's volume file, read cold, at two sizes: its time
    # per voxel should not grow with the volume.
    say("voxsurf-mesh SPHERE.vol 128 OUT.stl, the input's pages dropped before each run "
        "(median s of %d):" % runs)
    say("  %-22s %6s %6s %8s %13s" % ("volume", "GB", "cores", "seconds", "ns per voxel"))
    per = {}
    for nx, ny, nz in ((600, 600, 700), (1200, 1200, 1400)):
        name = "sphere-%dx%dx%d" % (nx, ny, nz)
        volume = os.path.join(data, name + ".vol")
        if not os.path.exists(volume):
            subprocess.run([os.path.join(build, "make_volume"), "sphere", str(nx), str(ny),
                            str(nz), volume + ".part"], check=True, stdout=subprocess.DEVNULL)
            os.rename(volume + ".part", volume)
        out = os.path.join(data, name + ".stl")
        for pin in pins:
            seconds = []
            for _ in range(runs):
                drop_cached(volume)
                seconds.append(timed(pin + [MESH, volume, "128", out], out)[0])
            voxels = nx * ny * nz
            per[(name, bool(pin))] = median(seconds) / voxels
            say("  %-22s %6.2f %6s %8.2f %13.2f" % (name, voxels / 1e9, "2" if pin else cores,
                                                    median(seconds), 1e9 * per[(name, bool(pin))]))
        fresh(out)
    for pin in (False, True):
        say("  per voxel, 1200x1200x1400 over 600x600x700, on %s cores: %.2f" % (
            "2" if pin else cores, per[("sphere-1200x1200x1400", pin)] /
            per[("sphere-600x600x700", pin)]))


def memory_cgroup(limit):
    """A new memory cgroup of `limit` bytes under this process's own, as a
    cluster's job gets, and the words that run a command in it; (None, why)
    where none can be made here."""
    try:
        with open("/proc/self/cgroup") as f:
            lines = [line.rstrip("\n").split(":", 2) for line in f]
    except OSError as e:
        return None, str(e)
    for _, controllers, path in lines:
        if "memory" in controllers.split(","):  # version 1
            base, limit_file = os.path.join("/sys/fs/cgroup/memory", path.lstrip("/")), \
                "memory.limit_in_bytes"
            break
    else:
        path = next((p for h, c, p in lines if h == "0"), None)
        if path is None:
            return None, "no memory controller"
        base, limit_file = os.path.join("/sys/fs/cgroup", path.lstrip("/")), "memory.max"
    group = os.path.join(base, "voxsurf-bench-%d" % os.getpid())
    try:
        os.mkdir(group)
        with open(os.path.join(group, limit_file), "w") as f:
            f.write(str(limit))
    except OSError as e:
        try:
            os.rmdir(group)
        except OSError:
            pass
        return None, "cannot make one under %s (%s)" % (base, e.strerror)
    enter = ["sh", "-c", 'echo $$ > "%s/cgroup.procs" && exec "$@"' % group, "sh"]
    return (group, enter), ""


def in_one_gib(source, cold):
    """voxsurf-mesh SOURCE 128 OUT, STL and PLY, in a 1 GiB memory cgroup, as
    a cluster's job gets, against no limit, alternating: the walk holds a
    band of the volume at a time, so it should take little longer than with
    no limit, and write the same bytes.  `cold`: the input's pages dropped
    before each run."""
    name = os.path.basename(source)
    made, why = memory_cgroup(1 << 30)
    if made is None:
        say("voxsurf-mesh %s in a 1 GiB memory cgroup: skipped, %s" % (name, why))
        return
    group, enter = made
    say("voxsurf-mesh %s 128 OUT in a 1 GiB memory cgroup against no limit%s (median s of %d, "
        "alternating; peak MB of the limited runs):" %
        (name, ", the input's pages dropped before each run" if cold else "", runs))
    say("  %-8s %10s %10s %7s %8s %11s" % ("format", "no limit", "1 GiB", "ratio", "peak MB",
                                          "same bytes"))
    for ext in ("stl", "ply"):
        free, held = os.path.join(data, "free." + ext), os.path.join(data, "held." + ext)
        seconds, peaks = {False: [], True: []}, []
        for _ in range(runs):
            for limited in (False, True):
                if cold:
                    drop_cached(source)
                out = held if limited else free
                seconds[limited].append(
                    timed((enter if limited else []) + [MESH, source, "128", out], out)[0])
                if limited:
                    peaks.append(peak_bytes[-1])
                if cold:
                    drop_cached(out)
        # In pieces: held whole, they would stay in this process's memory,
        # which every child forked after starts with (its peak column).
        same = filecmp.cmp(free, held, shallow=False)
        a, b = median(seconds[False]), median(seconds[True])
        say("  %-8s %10.2f %10.2f %7.2f %8.0f %11s" % (ext, a, b, b / a, max(peaks) / 2**20,
                                                      "yes" if same else "NO"))
        fresh(free)
        fresh(held)
    os.rmdir(group)


# An OME-Zarr sphere of 2048 x 2048 x 600 (2.5 G voxels, past a volume file's
# limit; its chunks of 100 x 256 x 256 wholly outside left out), written by
# python3-zarr, meshed in 1 GiB against no limit: read as it is walked.
ZARR_SPHERE = r"""
import sys, numpy, zarr, numcodecs
nz, ny, nx = 600, 2048, 2048
g = zarr.open_group(sys.argv[1], mode="w")
a = g.create_dataset("0", shape=(nz, ny, nx), chunks=(100, 256, 256), dtype="u1",
                     compressor=numcodecs.Blosc(cname="zstd"), write_empty_chunks=False)
y, x = numpy.mgrid[0:ny, 0:nx].astype(numpy.float32)
for z0 in range(0, nz, 100):
    z = numpy.arange(z0, z0 + 100, dtype=numpy.float32)[:, None, None]
    r = numpy.sqrt((x - 1023.5) ** 2 + (y - 1023.5) ** 2 + (z - 299.5) ** 2)
    a[z0:z0 + 100] = numpy.clip(128 + 16 * (250 - r), 0, 255).astype(numpy.uint8)
g.attrs["multiscales"] = [{"version": "0.4", "axes": [
    {"name": n, "type": "space", "unit": "millimeter"} for n in "zyx"],
    "datasets": [{"path": "0", "coordinateTransformations": [{"type": "scale", "scale": [1] * 3}]}]}]
"""
if ONLY in ("", "scale"):
    in_one_gib(os.path.join(data, "sphere-1200x1200x1400.vol"), True)
    image = os.path.join(data, "sphere-2048x2048x600.zarr")
    if not os.path.isdir(image):
        subprocess.run(["/usr/bin/python3", "-c", ZARR_SPHERE, image + ".part"], check=True)
        os.rename(image + ".part", image)
    in_one_gib(image, False)
if ONLY == "scale":
    sys.exit(0)

MESH_MPI = os.path.join(build, "voxsurf-mesh-mpi")
if ONLY in ("", "mpi") and os.access(MESH_MPI, os.X_OK) and shutil.which("mpirun"):
    # Split over four ranks of three threads on this one machine, against one
    # process of twelve: the ranks' own start and their count pass are what
    # a split costs.  Ranks on one machine talk through shared memory (ob1,
    # vader); as root, as the tests run here, mpirun must be told it may.
    name = "sphere-1200x1200x1400"
    volume = os.path.join(data, name + ".vol")
    env = {"OMPI_MCA_pml": "ob1", "OMPI_MCA_btl": "self,vader",
           "OMPI_MCA_rmaps_base_oversubscribe": "1"}
    if os.geteuid() == 0:
        env.update({"OMPI_ALLOW_RUN_AS_ROOT": "1", "OMPI_ALLOW_RUN_AS_ROOT_CONFIRM": "1"})
    os.environ.update(env)
    say("mpirun -n 4 voxsurf-mesh-mpi --threads 3 %s.vol 128 OUT against voxsurf-mesh "
        "--threads 12 (median s of %d, alternating, the input in the page cache):" % (name, runs))
    say("  %-8s %12s %12s %7s %11s" % ("format", "1 x 12", "4 x 3", "ratio", "same bytes"))
    for ext in ("stl", "ply"):
        one, split = os.path.join(data, name + "-one." + ext), \
            os.path.join(data, name + "-split." + ext)
        times = alternate({
            "one": ([MESH, "--threads", "12", volume, "128", one], one),
            "split": (["mpirun", "-n", "4", MESH_MPI, "--threads", "3", volume, "128", split],
                      split)})
        a, b = median(times["one"][0]), median(times["split"][0])
        same = filecmp.cmp(one, split, shallow=False)
        say("  %-8s %12.2f %12.2f %7.2f %11s" % (ext, a, b, b / a, "yes" if same else "NO"))
        fresh(one)
        fresh(split)
if ONLY == "mpi":
    sys.exit(0)
per_voxel = {}
viewer_rows = []
say("voxsurf-import FOLDER OUT.vol against dcm2niix -z n -b n -o OUT -f NAME FOLDER "
    "(wall s, and CPU s: user + system):")
say("  %-17s %-15s %-5s %8s %6s %8s %6s %7s %7s %8s %6s" % (
    "series", "path", "cores", "voxsurf", "CPU", "dcm2niix", "CPU", "ratio", "CPU", "peak MB",
    "x out"))
phase_rows = []
for nx, ny, nz in sizes:
    name, folder = series(nx, ny, nz)
    out = os.path.join(data, name + ".vol")
    peer_folder = os.path.join(data, name + "-dcm2niix", "")
    for pin in pins:
        kept = os.path.join(data, name + "-kept.vol")
        paths = {
            "cubic": (pin + [IMPORT, folder, out], out),
            "--keep-spacing": (pin + [IMPORT, "--keep-spacing", folder, kept], kept),
            "dcm2niix": (pin + ["dcm2niix", "-z", "n", "-b", "n", "-o", peer_folder, "-f", name,
                                folder], peer_folder),
        }
        times = alternate(with_other(paths))
        peer, peer_cpu = median(times["dcm2niix"][0]), median(times["dcm2niix"][2])
        for path in ("cubic", "--keep-spacing"):
            ours, cpu = median(times[path][0]), median(times[path][2])
            if not pin:
                per_voxel[("import " + path, (nx, ny, nz))] = ours / (nx * ny * nz)
            # The most memory any run held, against the volume it wrote.
            most, written = max(times[path][3]), os.path.getsize(paths[path][1])
            say("  %-17s %-15s %-5s %8.2f %6.2f %8.2f %6.2f %7.2f %7.2f %8.0f %6.2f%s" % (
                name, path, "2" if pin else str(cores), ours, cpu, peer, peer_cpu, ours / peer,
                cpu / peer_cpu, most / 2**20, most / written, other_column(times, path, peer)))
            phase_rows.append("  %s %s, %s cores: %s" % (name, path, "2" if pin else str(cores),
                                                         phase_line(times[path][1])))
    if (nx, ny, nz) == (512, 512, 300) and os.access(VIEWER, os.X_OK):
        if shutil.which("Xvfb") is not None:
            # A server of the bench's own, started once: its start is not the
            # viewer's.  Alternating with the importer, as the other rows do.
            xvfb = harness.Xvfb()
            line, importer = [], []
            for _ in range(runs):
                line.append(viewer_line(xvfb.display, folder))
                importer.append(timed([IMPORT, folder, out], out)[0])
            xvfb.stop()
            if None not in line:
                viewer_rows.append((name, median(line), median(importer)))
say("phases of voxsurf-import (median s, each from the end of the one before):")
for row in phase_rows:
    say(row)

if os.access(VTK_DICOM, os.X_OK):
    say("a CT folder to a bone STL: voxsurf-mesh FOLDER 300 OUT.stl against "
        "vtk_dicom FOLDER 300 OUT.stl:")
    say("  %-17s %-5s %8s %6s %8s %6s %7s" % ("series", "cores", "voxsurf", "CPU", "VTK", "CPU",
                                              "ratio"))
    phase_rows = []
    for nx, ny, nz in sizes:
        name, folder = series(nx, ny, nz)
        for pin in pins:
            stl, peer_stl = os.path.join(data, "bone.stl"), os.path.join(data, "bone-vtk.stl")
            times = alternate(with_other({
                "voxsurf": (pin + [MESH, folder, "300", stl], stl),
                "vtk": (pin + [VTK_DICOM, folder, "300", peer_stl], peer_stl)}))
            ours, peer = median(times["voxsurf"][0]), median(times["vtk"][0])
            if not pin:
                per_voxel[("CT folder to STL", (nx, ny, nz))] = ours / (nx * ny * nz)
            say("  %-17s %-5s %8.2f %6.2f %8.2f %6.2f %7.2f%s" % (
                name, "2" if pin else str(cores), ours, median(times["voxsurf"][2]), peer,
                median(times["vtk"][2]), ours / peer, other_column(times, "voxsurf", peer)))
            phase_rows.append("  %s, %s cores: %s" % (name, "2" if pin else str(cores),
                                                      phase_line(times["voxsurf"][1])))
            fresh(stl)
            fresh(peer_stl)
    say("phases of voxsurf-mesh (median s):")
    for row in phase_rows:
        say(row)
if ONLY == "dicom":
    sys.exit(0)

if os.access(VTK_EXPORT, os.X_OK):
    say("voxsurf-mesh VOLUME 29 OUT against vtk_export VOLUME 29 OUT:")
    say("  %-17s %-6s %8s %8s %7s" % ("volume", "format", "voxsurf", "VTK", "ratio"))
    for name in ("ch2", "ch2better"):
        volume = os.path.join(data, name + ".vol")
        if not os.path.exists(volume):
            continue
        for fmt in ("ply", "stl"):
            out, peer_out = os.path.join(data, "export." + fmt), os.path.join(data, "vtk." + fmt)
            times = alternate(with_other({"voxsurf": ([MESH, volume, "29", out], out),
                                          "vtk": ([VTK_EXPORT, volume, "29", peer_out],
                                                  peer_out)}))
            ours, peer = median(times["voxsurf"][0]), median(times["vtk"][0])
            say("  %-17s %-6s %8.2f %8.2f %7.2f%s   (%s)" % (
                name, fmt, ours, peer, ours / peer, other_column(times, "voxsurf", peer),
                phase_line(times["voxsurf"][1])))
            fresh(out)
            fresh(peer_out)

largest = max(sizes, key=lambda s: s[0] * s[1] * s[2])
if (512, 512, 300) in sizes and largest != (512, 512, 300):
    say("time per input voxel at %dx%dx%d over that at 512x512x300:" % largest)
    for what in ("import cubic", "import --keep-spacing", "CT folder to STL"):
        if (what, largest) in per_voxel:
            say("  %-22s %5.2f" % (what, per_voxel[(what, largest)] /
                                   per_voxel[(what, (512, 512, 300))]))

for name, line, importer in viewer_rows:
    say("the viewer's \"converted ... in memory\" line for %s, from its start: %.2f s; "
        "voxsurf-import's whole process: %.2f s; difference %.2f s" %
        (name, line, importer, line - importer))

if os.access(MESH_GDCM, os.X_OK):
    starts = {"module": [], "linked": []}
    for _ in range(4 * runs):
        for name, tool in (("module", MESH), ("linked", MESH_GDCM)):
            start = time.monotonic()
            subprocess.run([tool, "--version"], stdout=subprocess.DEVNULL, check=True)
            starts[name].append(time.monotonic() - start)
    module, linked = median(starts["module"]), median(starts["linked"])
    say("voxsurf-mesh --version, median of %d alternating runs: %.1f ms with the DICOM module, "
        "%.1f ms with GDCM linked in: the module saves %.1f ms of every start" %
        (4 * runs, 1000 * module, 1000 * linked, 1000 * (linked - module)))
