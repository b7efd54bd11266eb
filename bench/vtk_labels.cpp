// The peer for a label map's surfaces, as one whole process: a Slicer-like
// pipeline.  VTK's NIfTI reader, discrete flying edges over every label
// present with the labels as scalars, windowed-sinc smoothing (20
// iterations, pass band 0.01, non-manifold smoothing and coordinate
// normalising on, boundary and feature-edge smoothing off), and VTK's binary
// PLY writer.  `vtk_labels LABELS.nii[.gz] OUT.ply`.
#include <vtkDiscreteFlyingEdges3D.h>
#include <vtkImageData.h>
#include <vtkNIFTIImageReader.h>
#include <vtkNew.h>
#include <vtkPLYWriter.h>
#include <vtkPointData.h>
#include <vtkWindowedSincPolyDataFilter.h>

#include <cstdio>
#include <set>

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: vtk_labels LABELS.nii[.gz] OUT.ply\n");
        return 2;
    }
    vtkNew<vtkNIFTIImageReader> reader;
    reader->SetFileName(argv[1]);
    reader->Update();
    vtkImageData *image = reader->GetOutput();
    vtkDataArray *scalars = image->GetPointData()->GetScalars();
    if (scalars == nullptr) {
        std::fprintf(stderr, "vtk_labels: cannot read '%s'\n", argv[1]);
        return 1;
    }
    std::set<double> labels;
    for (vtkIdType i = 0; i < scalars->GetNumberOfTuples(); ++i) {
        const double v = scalars->GetComponent(i, 0);
        if (v != 0) labels.insert(v);
    }
    vtkNew<vtkDiscreteFlyingEdges3D> edges;
    edges->SetInputData(image);
    int n = 0;
    for (const double v : labels) edges->SetValue(n++, v);
    edges->ComputeNormalsOff();
    edges->ComputeGradientsOff();
    edges->ComputeScalarsOn();
    vtkNew<vtkWindowedSincPolyDataFilter> smooth;
    smooth->SetInputConnection(edges->GetOutputPort());
    smooth->SetNumberOfIterations(20);
    smooth->SetPassBand(0.01);
    smooth->NonManifoldSmoothingOn();
    smooth->NormalizeCoordinatesOn();
    smooth->BoundarySmoothingOff();
    smooth->FeatureEdgeSmoothingOff();
    vtkNew<vtkPLYWriter> writer;
    writer->SetInputConnection(smooth->GetOutputPort());
    writer->SetFileName(argv[2]);
    writer->SetFileTypeToBinary();
    return writer->Write() == 1 ? 0 : 1;
}
