# Sourced by the scripts: installs the Debian packages a step needs.

# ensure_packages PKG...: installs those of PKG that are not installed yet,
# through apt-get (with sudo unless root).
ensure_packages() {
    local missing=() pkg
    for pkg in "$@"; do
        if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
            missing+=("$pkg")
        fi
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    if ! command -v apt-get >/dev/null 2>&1; then
        echo "voxsurf needs these Debian packages: ${missing[*]}; install them and retry." >&2
        return 1
    fi
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    echo "Installing ${missing[*]} ..." >&2
    "${sudo[@]}" apt-get update -qq >&2
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -qq --no-install-recommends \
        "${missing[@]}" >&2
}

# What building the viewer needs.
# (libnifti2-dev and libgdcm-dev read scans, libpng-dev draws histograms,
# libmeshoptimizer-dev, libtinygltf-dev with nlohmann-json3-dev, and lib3mf-dev
# are for voxsurf-mesh; nlohmann-json3-dev, libblosc-dev and libzstd-dev read
# OME-Zarr; libopenmpi-dev, with openmpi-bin's mpirun, builds and runs
# voxsurf-mesh-mpi.)
BUILD_PACKAGES=(build-essential cmake pkg-config freeglut3-dev libglu1-mesa-dev libgl-dev
    libnifti2-dev zlib1g-dev libmeshoptimizer-dev libgdcm-dev libpng-dev libtinygltf-dev
    nlohmann-json3-dev lib3mf-dev libblosc-dev libzstd-dev libopenmpi-dev openmpi-bin)
# What running it without a display needs: a virtual X server with Mesa's
# software renderer, a key sender, screenshot tools, and the libraries the
# tests use to see frames reach the window (X Damage).
HEADLESS_PACKAGES=(xvfb xauth libgl1-mesa-dri xdotool x11-apps imagemagick libx11-6
    libxdamage1)
# What making the Debian package needs on top of the build: CPack reads the
# binaries' library dependencies with file and dpkg-shlibdeps.
PACKAGE_PACKAGES=(dpkg-dev file)
# What the test suite needs on top of all these (dcm2niix is the reference
# the DICOM tests compare against; VTK reads the label files back; zarr
# writes the OME-Zarr tests' images).  Node.js and npm,
# which fetch the glTF validator, come with the machine.
TEST_PACKAGES=(libgtest-dev python3 mricron-data clang libclang-rt-14-dev python3-pydicom
    python3-nibabel dcm2niix python3-vtk9 python3-zarr python3-numcodecs)
