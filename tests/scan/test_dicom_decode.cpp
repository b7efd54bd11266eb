// The decode of compressed DICOM, against the uncompressed file.
#include <gdcmImageChangeTransferSyntax.h>
#include <gdcmImageReader.h>
#include <gdcmImageWriter.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "scan/scan_front_end.h"

namespace {

std::string TempPath(const std::string &name) { return ::testing::TempDir() + name; }

const char kPydicomFiles[] = "/usr/lib/python3/dist-packages/pydicom/data/test_files/";

// JPEG lossless (process 14) is the one common syntax no greyscale test file
// ships in: GDCM's own encoder writes MR_small in it, and the front end must
// read back the pixels of the uncompressed file.
TEST(DicomSyntax, JpegLosslessReadsAsTheUncompressedFile) {
    const std::string source = std::string(kPydicomFiles) + "MR_small.dcm";
    if (!std::ifstream(source)) GTEST_SKIP() << "python3-pydicom's test files are not installed";
    gdcm::ImageReader reader;
    reader.SetFileName(source.c_str());
    ASSERT_TRUE(reader.Read());
    gdcm::ImageChangeTransferSyntax change;
    change.SetTransferSyntax(gdcm::TransferSyntax::JPEGLosslessProcess14_1);
    change.SetInput(reader.GetImage());
    ASSERT_TRUE(change.Change());
    const std::string jpeg = TempPath("mr_jpeg_lossless.dcm");
    gdcm::ImageWriter writer;
    writer.SetFileName(jpeg.c_str());
    writer.SetFile(reader.GetFile());
    writer.SetImage(change.GetOutput());
    ASSERT_TRUE(writer.Write());

    scan_request request;
    request.inputs = {source};
    const converted_scan plain = read_scan(request);
    request.inputs = {jpeg};
    const converted_scan compressed = read_scan(request);
    EXPECT_NE(compressed.description.find("DICOM MR"), std::string::npos);
    EXPECT_EQ(compressed.voxels, plain.voxels);
    EXPECT_EQ(compressed.mapping.text(), plain.mapping.text());
}

// Native samples left in their file are read as the conversion maps them:
// the bytes are those of the samples read whole, and a file cut short since
// its header was read is refused in one line that names it.
TEST(DicomSyntax, NativeSamplesLeftInTheirFileAreReadWhenMapped) {
    const std::string source = std::string(kPydicomFiles) + "MR_small.dcm";
    if (!std::ifstream(source)) GTEST_SKIP() << "python3-pydicom's test files are not installed";
    const std::string copy = TempPath("mr_native.dcm");
    std::filesystem::copy_file(source, copy, std::filesystem::copy_options::overwrite_existing);
    scan_request request;
    request.inputs = {copy};
    const converted_scan whole = convert_scan(read_scan_image(request), request, copy);
    request.samples_in_files = true;
    scan_image unread = read_scan_image(request);
    EXPECT_TRUE(unread.bytes.empty());
    ASSERT_FALSE(unread.unread.empty());
    const scan_image kept = unread;
    const converted_scan mapped = convert_scan(std::move(unread), request, copy);
    EXPECT_EQ(mapped.voxels, whole.voxels);
    EXPECT_EQ(mapped.mapping.text(), whole.mapping.text());
    EXPECT_EQ(mapped.histogram, whole.histogram);

    ASSERT_EQ(::truncate(copy.c_str(), kept.unread.offsets[0] + 100), 0);
    try {
        convert_scan(kept, request, copy);
        ADD_FAILURE() << "a file cut short was read";
    } catch (const scan_error &e) {
        EXPECT_EQ(std::string(e.what()), "cannot read DICOM file '" + copy +
                                             "': its pixel data ends after 100 of " +
                                             std::to_string(kept.unread.slice_bytes) + " bytes");
    }
}

}  // namespace
