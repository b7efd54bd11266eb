"""Writes the scan fuzzer's seed corpus into the folder given: real DICOM files
from Debian's pydicom, small NIfTI files written with nibabel, and truncated
and mutated copies of them (lengths that claim more than the file holds)."""
import gzip
import io
import os
import struct
import sys

out = sys.argv[1]
os.makedirs(out, exist_ok=True)
seeds = {}

try:
    from pydicom.data import get_testdata_file
    for name in ("CT_small.dcm", "MR_small.dcm", "MR_small_RLE.dcm", "MR_small_bigendian.dcm",
                 "MR_small_implicit.dcm", "MR_small_jpeg_ls_lossless.dcm",
                 "MR_small_jp2klossless.dcm", "rtdose.dcm", "liver_1frame.dcm",
                 "ExplVR_LitEndNoMeta.dcm", "SC_rgb_rle.dcm"):
        with open(get_testdata_file(name), "rb") as f:
            seeds[name] = f.read()
except ImportError:
    pass

try:
    import nibabel
    # A Siemens mosaic: its private CSA header is parsed too.
    with open(os.path.join(os.path.dirname(nibabel.__file__), "nicom", "tests", "data", "0.dcm"),
              "rb") as f:
        seeds["mosaic.dcm"] = f.read()
except (ImportError, OSError):
    pass

try:
    import nibabel
    import numpy
    data = numpy.arange(4 * 3 * 2, dtype=numpy.int16).reshape(4, 3, 2)
    las = numpy.diag([-2.0, 1, 1, 1])
    for name, image in (("u8.nii", nibabel.Nifti1Image(data.astype(numpy.uint8), numpy.eye(4))),
                        ("i16_las.nii", nibabel.Nifti1Image(data, las)),
                        ("f32_nifti2.nii", nibabel.Nifti2Image(data.astype(numpy.float32),
                                                               numpy.eye(4))),
                        # Sheared as a tilted gantry's, a little and by far: the
                        # far one's unsheared grid is more than a volume holds.
                        ("i16_tilted.nii", nibabel.Nifti1Image(data, numpy.array(
                            [[1, 0, 0, 0], [0, 1, 0.3, 0], [0, 0, 1, 0], [0, 0, 0, 1.0]]))),
                        ("i16_sheared_far.nii", nibabel.Nifti1Image(data, numpy.array(
                            [[1, 0, 0, 0], [0, 1, 1e25, 0], [0, 0, 1, 0], [0, 0, 0, 1.0]])))):
        seeds[name] = image.to_bytes()
except ImportError:
    pass

# NIfTI-2 counts in 64 bits: a slice count and a volume count near 2^62 (dims
# at byte 16, int64 each) must be refused, not multiplied.
if "f32_nifti2.nii" in seeds:
    huge = bytearray(seeds["f32_nifti2.nii"])
    struct.pack_into("<q", huge, 16 + 3 * 8, 1 << 62)
    seeds["huge_nz_nifti2.nii"] = bytes(huge)
    many = bytearray(seeds["f32_nifti2.nii"])
    struct.pack_into("<q", many, 16, 4)  # four dimensions,
    struct.pack_into("<q", many, 16 + 4 * 8, 1 << 62)  # the fourth of 2^62
    seeds["many_volumes_nifti2.nii"] = bytes(many)

# A header that claims a gigabyte the file does not hold (dims at byte 40,
# shorts): compressed too, it must be refused before that memory is asked for.
if "u8.nii" in seeds:
    big = bytearray(seeds["u8.nii"])
    struct.pack_into("<4h", big, 40, 3, 1024, 1024, 1024)
    seeds["gigabyte_u8.nii"] = bytes(big)
    # And as an ANALYZE header (no magic at byte 344) whose voxel offset (a
    # float at byte 108) is not a number: the voxels would start before the file.
    struct.pack_into("<f", big, 108, float("nan"))
    big[344:348] = bytes(4)
    seeds["gigabyte_nan_offset_u8.nii"] = bytes(big)

for name, data in list(seeds.items()):
    seeds["half_" + name] = data[:len(data) // 2]
    seeds["head_" + name] = data[:400]
    if name.endswith(".nii"):
        seeds[name + ".gz"] = gzip.compress(data)
    # The pixel data's length, or a fragment's, made to claim about 2 GB.
    at = data.rfind(b"\xe0\x7f\x10\x00")
    if at >= 0 and len(data) > at + 12:
        big = bytearray(data)
        struct.pack_into("<I", big, at + 8, 0x7ffffff0)
        seeds["biglength_" + name] = bytes(big)

for name, data in seeds.items():
    with open(os.path.join(out, name), "wb") as f:
        f.write(data)
print("%d seeds in %s" % (len(seeds), out))
