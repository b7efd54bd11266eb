"""Installing voxsurf: the install rules, the Debian package, and configuring
without GoogleTest, each run as a user or packager runs them."""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

ROOT = os.path.abspath(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", ".."))
BUILD = os.environ.get("VOXSURF_BUILD_DIR", "")
VERSION = os.environ.get("VOXSURF_VERSION", "")
PROGRAMS = ("voxsurf", "voxsurf-import", "voxsurf-mesh", "make_volume", "voxsurf-mesh-mpi")
SKIP = 77


def run(*args, **kw):
    return subprocess.run(list(args), stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          **kw)


class Install(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="voxsurf-install-")
        self.addCleanup(shutil.rmtree, self.dir, ignore_errors=True)

    def test_install_puts_programs_manual_pages_and_documents_under_the_prefix(self):
        prefix = os.path.join(self.dir, "prefix")
        done = run("cmake", "--install", BUILD, "--prefix", prefix)
        self.assertEqual(done.returncode, 0, done.stdout)
        installed = sorted(os.path.relpath(os.path.join(d, f), prefix)
                           for d, _, files in os.walk(prefix) for f in files)
        modules = [f for f in installed if f.endswith("/voxsurf/libvoxsurf_dicom.so")]
        self.assertEqual(len(modules), 1, installed)
        self.assertEqual(installed, sorted(
            ["bin/%s" % p for p in PROGRAMS] + modules +
            ["share/man/man1/%s.1" % p for p in PROGRAMS] +
            ["share/doc/voxsurf/README.md", "share/doc/voxsurf/LICENSE"]))
        for tool in ("voxsurf-import", "voxsurf-mesh", "make_volume", "voxsurf-mesh-mpi"):
            out = run(os.path.join(prefix, "bin", tool), "--version")
            self.assertEqual(out.stdout, "%s (voxsurf) %s\n" % (tool, VERSION))
        # An installed program reads DICOM through the module installed with it.
        # (pydicom's CT_small, from python3-pydicom, which the tests install)
        dicom = "/usr/lib/python3/dist-packages/pydicom/data/test_files/CT_small.dcm"
        out = subprocess.run(
            [os.path.join(prefix, "bin", "voxsurf-import"), dicom, os.path.join(self.dir, "ct.vol")],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=dict(os.environ, LD_DEBUG="files"))
        self.assertEqual(out.returncode, 0, out.stdout + out.stderr)
        self.assertIn("file=%s " % os.path.join(prefix, modules[0]), out.stderr)
        # Without its module, it says so in one line and loads no other copy
        # (the build's own is still there).
        os.remove(os.path.join(prefix, modules[0]))
        out = subprocess.run(
            [os.path.join(prefix, "bin", "voxsurf-import"), dicom, os.path.join(self.dir, "no.vol")],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
            env=dict(os.environ, LD_DEBUG="files"))
        self.assertEqual(out.returncode, 1, out.stdout + out.stderr)
        said = [line for line in out.stderr.splitlines() if not re.match(r"^\s*\d+:", line)]
        self.assertEqual(len(said), 1, out.stderr)
        self.assertRegex(said[0], r"^voxsurf-import: cannot read DICOM: libvoxsurf_dicom\.so is "
                                  r"not installed with the program$")
        self.assertNotIn("libvoxsurf_dicom", "\n".join(
            line for line in out.stderr.splitlines() if "file=" in line))
        self.assertFalse(os.path.exists(os.path.join(self.dir, "no.vol")))
        for program in PROGRAMS:
            with open(os.path.join(prefix, "share/man/man1/%s.1" % program)) as page:
                text = page.read()
            self.assertIn('"voxsurf %s"' % VERSION, text.splitlines()[0])
            self.assertIn(".SH NAME\n%s \\-" % program, text)

    def test_each_manual_page_has_its_programs_options_and_names_the_others(self):
        for program in PROGRAMS:
            with self.subTest(program=program):
                with open(os.path.join(ROOT, "docs", "man", program + ".1.in")) as page:
                    text = page.read()
                # The viewer answers --help without a display.
                env = {k: v for k, v in os.environ.items() if k != "DISPLAY"}
                usage = run(os.path.join(BUILD, program), "--help", env=env)
                self.assertEqual(usage.returncode, 0, usage.stdout)
                options = set(re.findall(r"(?<![\w-])--[a-z][a-z-]*", usage.stdout))
                self.assertTrue(options, usage.stdout)
                missing = [o for o in sorted(options) if "\\-\\-" + o[2:] not in text]
                self.assertEqual(missing, [])
                see_also = text[text.index(".SH SEE ALSO"):]
                for other in PROGRAMS:
                    if other != program:
                        self.assertIn(".BR %s (1)" % other, see_also)
        with open(os.path.join(ROOT, "docs", "man", "voxsurf.1.in")) as page:
            files = page.read().split(".SH FILES")[1].split(".SH ")[0]
        self.assertIn("DICOM, NIfTI, OME-Zarr and raw scans", files)

    def test_the_debian_package_holds_the_programs_and_names_its_libraries(self):
        build = os.path.join(BUILD, "package")
        made = run(os.path.join(ROOT, "scripts", "package"),
                   env=dict(os.environ, VOXSURF_PACKAGE_BUILD=build), timeout=1200)
        self.assertEqual(made.returncode, 0, made.stdout)
        arch = run("dpkg", "--print-architecture").stdout.strip()
        deb = made.stdout.strip().splitlines()[-1]
        self.assertEqual(os.path.basename(deb), "voxsurf_%s_%s.deb" % (VERSION, arch))

        def field(name):
            return run("dpkg-deb", "--field", deb, name).stdout.strip()
        self.assertEqual(field("Package"), "voxsurf")
        self.assertEqual(field("Version"), VERSION)
        self.assertEqual(field("Architecture"), arch)
        depends = field("Depends")
        for library in ("libc6", "libstdc++6", "libglut3.12", "libglu1-mesa", "libnifti2-2",
                        "libznz3", "libmeshoptimizer2d", "libgdcm3.0", "libpng16-16",
                        "libopenmpi3"):
            self.assertIn(library, depends)
        self.assertNotIn("asan", depends)  # a build without sanitizers
        contents = run("dpkg-deb", "--contents", deb).stdout
        self.assertRegex(contents, r" \./usr/lib/[^ ]*voxsurf/libvoxsurf_dicom\.so\n")
        for path in (["./usr/bin/%s" % p for p in PROGRAMS] +
                     ["./usr/share/man/man1/%s.1" % p for p in PROGRAMS] +
                     ["./usr/share/doc/voxsurf/README.md"]):
            self.assertIn(" %s\n" % path, contents)
        self.assertIn("Package: voxsurf", run("dpkg-deb", "--info", deb).stdout)

    def test_configuring_without_googletest_names_the_package_and_the_way_out(self):
        for testing, status in (("ON", 1), ("OFF", 0)):
            with self.subTest(BUILD_TESTING=testing):
                out = run("cmake", "-S", ROOT, "-B", os.path.join(self.dir, testing),
                          "-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON", "-DBUILD_TESTING=" + testing)
                self.assertEqual(out.returncode, status, out.stdout)
                if status:
                    self.assertIn("install libgtest-dev", out.stdout)
                    self.assertIn("-DBUILD_TESTING=OFF", out.stdout)


if __name__ == "__main__":
    for tool in ("cmake", "cpack", "dpkg-deb"):
        if shutil.which(tool) is None:
            print("SKIP: missing " + tool, file=sys.stderr)
            sys.exit(SKIP)
    unittest.main(verbosity=2)
