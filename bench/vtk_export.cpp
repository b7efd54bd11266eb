// The peer a user would otherwise pick for a mesh of a volume file, as one
// whole process: VTK's flying edges at LEVEL + 0.5 (the voxels above LEVEL),
// normals, gradients and scalars off, written with VTK's binary PLY or STL
// writer at VTK's default threads.  `vtk_export VOLUME LEVEL OUT.ply|OUT.stl`.
#include <vtkFlyingEdges3D.h>
#include <vtkImageData.h>
#include <vtkNew.h>
#include <vtkPLYWriter.h>
#include <vtkPointData.h>
#include <vtkSTLWriter.h>
#include <vtkUnsignedCharArray.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: vtk_export VOLUME LEVEL OUT.ply|OUT.stl\n");
        return 2;
    }
    // The volume file's bytes, read here: its text lines, then nx*ny*nz voxels.
    std::ifstream in(argv[1], std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    int nx = 0, ny = 0, nz = 0;
    double size[3] = {1, 1, 1};
    std::istringstream lines(file);
    for (std::string line; std::getline(lines, line) && (nx == 0 || line.rfind("voxelsize", 0));) {
        std::sscanf(line.c_str(), "dimensions %d %d %d", &nx, &ny, &nz);
        std::sscanf(line.c_str(), "voxelsize %lf %lf %lf", &size[0], &size[1], &size[2]);
    }
    const size_t count = static_cast<size_t>(nx) * ny * nz;
    if (count == 0 || file.size() < count) {
        std::fprintf(stderr, "vtk_export: '%s' is not a volume file\n", argv[1]);
        return 1;
    }
    vtkNew<vtkUnsignedCharArray> voxels;
    voxels->SetArray(
        reinterpret_cast<unsigned char *>(const_cast<char *>(file.data())) + (file.size() - count),
        static_cast<vtkIdType>(count), 1);
    vtkNew<vtkImageData> image;
    image->SetDimensions(nx, ny, nz);
    image->SetSpacing(size);
    image->GetPointData()->SetScalars(voxels);

    vtkNew<vtkFlyingEdges3D> edges;
    edges->SetInputData(image);
    edges->SetValue(0, std::atof(argv[2]) + 0.5);
    edges->ComputeNormalsOff();
    edges->ComputeGradientsOff();
    edges->ComputeScalarsOff();
    const std::string out = argv[3];
    const bool ply = out.size() > 4 && out.compare(out.size() - 4, 4, ".ply") == 0;
    if (ply) {
        vtkNew<vtkPLYWriter> writer;
        writer->SetInputConnection(edges->GetOutputPort());
        writer->SetFileName(out.c_str());
        writer->SetFileTypeToBinary();
        return writer->Write() == 1 ? 0 : 1;
    }
    vtkNew<vtkSTLWriter> writer;
    writer->SetInputConnection(edges->GetOutputPort());
    writer->SetFileName(out.c_str());
    writer->SetFileTypeToBinary();
    return writer->Write() == 1 ? 0 : 1;
}
