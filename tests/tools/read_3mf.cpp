// Reads a 3MF back with lib3mf and prints what it holds, one line each:
//   unit U
//   metadata KEY VALUE
//   object NAME vertices V triangles T oriented 0|1 colour R G B volume X
// `read_3mf FILE.3mf`; exit 1 when lib3mf cannot read it.
#include <Model/COM/NMR_DLLInterfaces.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace NMR;

// Prints the model-wide lines first, then one line per mesh object in the iterator's order. Exit
// status 2 means a wrong argument count and 1 a file that could not be read, so a calling script
// can tell them apart.
int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: read_3mf FILE.3mf\n");
        return 2;
    }
    PLib3MFModel *model = nullptr;
    PLib3MFModelReader *reader = nullptr;
    // Each step needs the one before it, and the first failure skips the rest. The reader can
    // therefore still be null in this branch, hence the test before asking it for its last error.
    if (lib3mf_createmodel(&model) != LIB3MF_OK ||
        lib3mf_model_queryreader(model, "3mf", &reader) != LIB3MF_OK ||
        lib3mf_reader_readfromfileutf8(reader, argv[1]) != LIB3MF_OK) {
        DWORD code = 0;
        LPCSTR message = nullptr;
        if (reader) lib3mf_getlasterror(reader, &code, &message);
        std::fprintf(stderr, "read_3mf: lib3mf cannot read %s: %s\n", argv[1],
                     message ? message : "?");
        return 1;
    }
    DWORD unit = 0;
    lib3mf_model_getunit(model, &unit);
    std::printf("unit %u\n", unsigned(unit));
    DWORD entries = 0;
    lib3mf_model_getmetadatacount(model, &entries);
    for (DWORD e = 0; e < entries; ++e) {
        ULONG needed = 0;
        // The return codes below are not looked at; the zero fill makes a call that writes nothing
        // print as an empty string.
        char key[256] = {0}, value[1024] = {0};
        lib3mf_model_getmetadatakeyutf8(model, e, key, sizeof key, &needed);
        lib3mf_model_getmetadatavalueutf8(model, e, value, sizeof value, &needed);
        std::printf("metadata %s %s\n", key, value);
    }
    PLib3MFModelResourceIterator *objects = nullptr;
    lib3mf_model_getmeshobjects(model, &objects);
    BOOL more = false;
    while (lib3mf_resourceiterator_movenext(objects, &more) == LIB3MF_OK && more) {
        PLib3MFModelResource *resource = nullptr;
        lib3mf_resourceiterator_getcurrent(objects, &resource);
        ULONG needed = 0;
        // The first call passes no buffer and only asks for the length; the second fills the name.
        // The extra zero byte keeps the name terminated for printf.
        lib3mf_object_getnameutf8(resource, nullptr, 0, &needed);
        std::vector<char> name(needed + 1, 0);
        lib3mf_object_getnameutf8(resource, name.data(), ULONG(name.size()), &needed);
        DWORD vertices = 0, triangles = 0;
        lib3mf_meshobject_getvertexcount(resource, &vertices);
        lib3mf_meshobject_gettrianglecount(resource, &triangles);
        BOOL oriented = false;
        lib3mf_meshobject_ismanifoldandoriented(resource, &oriented);
        std::vector<MODELMESHVERTEX> v(vertices);
        std::vector<MODELMESHTRIANGLE> t(triangles);
        lib3mf_meshobject_getvertices(resource, v.data(), vertices, nullptr);
        lib3mf_meshobject_gettriangleindices(resource, t.data(), triangles, nullptr);
        double volume = 0;
        for (const MODELMESHTRIANGLE &f : t) {
            const float *a = v[f.m_nIndices[0]].m_fPosition, *b = v[f.m_nIndices[1]].m_fPosition,
                        *c = v[f.m_nIndices[2]].m_fPosition;
            // Signed volume of the tetrahedron between the origin and this triangle, a . (b x c) /
            // 6. For (1,0,0), (0,1,0), (0,0,1) it is 1/6. Over a closed mesh the parts outside
            // cancel, so the sum is the enclosed volume, and it turns negative when the triangles
            // are wound inwards. Widening to double before multiplying avoids rounding each
            // product to float.
            volume += (double(a[0]) * (double(b[1]) * c[2] - double(b[2]) * c[1]) -
                       double(a[1]) * (double(b[0]) * c[2] - double(b[2]) * c[0]) +
                       double(a[2]) * (double(b[0]) * c[1] - double(b[1]) * c[0])) /
                      6;
        }
        // The object's colour: its default base material.
        unsigned r = 0, g = 0, b = 0;
        PLib3MFDefaultPropertyHandler *property = nullptr;
        DWORD group = 0, index = 0;
        // An object without a base material keeps r, g and b at 0 and prints as "colour 0 0 0",
        // the same as a black one.
        if (lib3mf_object_createdefaultpropertyhandler(resource, &property) == LIB3MF_OK &&
            lib3mf_defaultpropertyhandler_getbasematerial(property, &group, &index) == LIB3MF_OK) {
            PLib3MFModelBaseMaterial *materials = nullptr;
            if (lib3mf_model_getbasematerialbyid(model, group, &materials) == LIB3MF_OK) {
                BYTE cr = 0, cg = 0, cb = 0, ca = 0;
                lib3mf_basematerial_getdisplaycolor(materials, index, &cr, &cg, &cb, &ca);
                r = cr, g = cg, b = cb;
                lib3mf_release(materials);
            }
        }
        // Still null when the handler could not be created, so the release depends on it.
        if (property) lib3mf_release(property);
        std::printf("object %s vertices %u triangles %u oriented %d colour %u %u %u volume %.6f\n",
                    name.data(), unsigned(vertices), unsigned(triangles), oriented ? 1 : 0, r, g, b,
                    volume);
        // Every pass gets its own resource reference from the iterator, so it is given back here
        // and not after the loop.
        lib3mf_release(resource);
    }
    lib3mf_release(objects);
    lib3mf_release(reader);
    lib3mf_release(model);
    return 0;
}
