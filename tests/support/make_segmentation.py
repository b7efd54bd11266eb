"""Writes DICOM Segmentation objects (SEG) with pydicom, for the tests.

segmentation(path, masks, ...) writes one frame per slice that holds any of
each segment's voxels; masks maps a segment number to (label, CIELab or None,
a boolean array indexed [column, row, slice]).  The frames lie on planes
z = slice (LPS, millimetres), rows along +y and columns along +x, with
1 mm pixels, unless told otherwise.
"""
import random

import numpy
import pydicom
from pydicom.dataset import Dataset, FileDataset, FileMetaDataset
from pydicom.sequence import Sequence
from pydicom.uid import ExplicitVRLittleEndian, generate_uid

SEGMENTATION = "1.2.840.10008.5.1.4.1.1.66.4"


def item(**values):
    d = Dataset()
    for k, v in values.items():
        setattr(d, k, v)
    return d


def segmentation(path, masks, fractional=False, shuffle=False, spacing=(1.0, 1.0), step=1.0,
                 extra_frame_segment=None, moved_frame=None):
    """moved_frame=(index, (dx, dy, dz)) moves that frame's plane position."""
    first = next(iter(masks.values()))[2]
    columns, rows, slices = first.shape
    meta = FileMetaDataset()
    meta.MediaStorageSOPClassUID = SEGMENTATION
    meta.MediaStorageSOPInstanceUID = generate_uid()
    meta.TransferSyntaxUID = ExplicitVRLittleEndian
    ds = FileDataset(path, {}, file_meta=meta, preamble=b"\0" * 128)
    ds.SOPClassUID = SEGMENTATION
    ds.SOPInstanceUID = meta.MediaStorageSOPInstanceUID
    ds.SeriesInstanceUID = generate_uid()
    ds.StudyInstanceUID = generate_uid()
    ds.Modality = "SEG"
    ds.Rows, ds.Columns = rows, columns
    ds.SamplesPerPixel = 1
    ds.PhotometricInterpretation = "MONOCHROME2"
    ds.PixelRepresentation = 0
    ds.BitsAllocated = ds.BitsStored = 8 if fractional else 1
    ds.HighBit = 7 if fractional else 0
    ds.SegmentationType = "FRACTIONAL" if fractional else "BINARY"
    if fractional:
        ds.SegmentationFractionalType = "PROBABILITY"
        ds.MaximumFractionalValue = 255
    segments = []
    for number, (label, lab, _) in masks.items():
        s = item(SegmentNumber=number, SegmentLabel=label, SegmentAlgorithmType="MANUAL")
        if lab is not None:
            s.RecommendedDisplayCIELabValue = list(lab)
        segments.append(s)
    ds.SegmentSequence = Sequence(segments)
    ds.SharedFunctionalGroupsSequence = Sequence([item(
        PlaneOrientationSequence=Sequence([item(ImageOrientationPatient=[1, 0, 0, 0, 1, 0])]),
        PixelMeasuresSequence=Sequence([item(PixelSpacing=list(spacing), SliceThickness=step,
                                             SpacingBetweenSlices=step)]))])
    frames = []
    for number, (_, _, mask) in masks.items():
        for k in range(slices):
            if mask[:, :, k].any():
                frames.append((number, k, mask[:, :, k].T))  # [row, column]
    if extra_frame_segment is not None:
        frames.append((extra_frame_segment, 0, numpy.ones((rows, columns), bool)))
    if shuffle:
        random.Random(7).shuffle(frames)
    groups, pixels = [], []
    for index, (number, k, frame) in enumerate(frames):
        position = [0.0, 0.0, k * step]
        if moved_frame is not None and moved_frame[0] == index:
            position = [p + d for p, d in zip(position, moved_frame[1])]
        groups.append(item(
            PlanePositionSequence=Sequence([item(ImagePositionPatient=position)]),
            SegmentIdentificationSequence=Sequence([item(ReferencedSegmentNumber=number)])))
        if fractional:
            pixels.append(frame.astype(numpy.uint8).ravel())
        else:
            pixels.append(frame.astype(bool).ravel())
    ds.PerFrameFunctionalGroupsSequence = Sequence(groups)
    ds.NumberOfFrames = len(frames)
    data = numpy.concatenate(pixels)
    ds.PixelData = data.tobytes() if fractional else numpy.packbits(data, bitorder="little").tobytes()
    ds.save_as(path, write_like_original=False)
