// The peer a user would otherwise pick to turn a CT folder into a bone STL,
// as one whole process: VTK's DICOM reader, the origin from the first
// slice's ImagePositionPatient, flying edges at LEVEL in the scan's own
// units (the reader gives the rescaled values), normals, gradients and
// scalars off, and VTK's binary STL writer.  `vtk_dicom FOLDER LEVEL OUT.stl`.
#include <vtkDICOMImageReader.h>
#include <vtkFlyingEdges3D.h>
#include <vtkImageChangeInformation.h>
#include <vtkNew.h>
#include <vtkSTLWriter.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: vtk_dicom FOLDER LEVEL OUT.stl\n");
        return 2;
    }
    vtkNew<vtkDICOMImageReader> reader;
    reader->SetDirectoryName(argv[1]);
    reader->Update();
    const float *position = reader->GetImagePositionPatient();
    vtkNew<vtkImageChangeInformation> placed;
    placed->SetInputConnection(reader->GetOutputPort());
    placed->SetOutputOrigin(position[0], position[1], position[2]);
    vtkNew<vtkFlyingEdges3D> edges;
    edges->SetInputConnection(placed->GetOutputPort());
    edges->SetValue(0, std::atof(argv[2]));
    edges->ComputeNormalsOff();
    edges->ComputeGradientsOff();
    edges->ComputeScalarsOff();
    vtkNew<vtkSTLWriter> writer;
    writer->SetInputConnection(edges->GetOutputPort());
    writer->SetFileName(argv[3]);
    writer->SetFileTypeToBinary();
    return writer->Write() == 1 ? 0 : 1;
}
