// The decode of compressed DICOM, against the uncompressed file.
#include <gdcmImageChangeTransferSyntax.h>
#include <gdcmImageReader.h>
#include <gdcmImageWriter.h>
#include <gtest/gtest.h>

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

}  // namespace
