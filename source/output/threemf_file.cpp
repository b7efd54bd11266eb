/*
 * Builds a lib3mf model in memory from the label parts, then has lib3mf serialise it through two
 * callbacks that write into the output file. Each part becomes a material, a mesh with its own
 * renumbered points, and a build item. The callbacks share one sink, whose offset decides where
 * the next chunk lands. Model errors return at once with lib3mf's message; write errors stay in
 * the output writer and are looked at after serialising.
 */
#include "output/threemf_file.h"

#include <Model/COM/NMR_DLLInterfaces.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

using namespace NMR;

// Releases a lib3mf instance when it goes.
struct held {
    // May stay null: lib3mf fills it through its address, and a call that fails before that leaves
    // nothing to release. Locals go in reverse order, so the model, declared first, is released
    // after the handles taken from it.
    PLib3MFBase *p = nullptr;
    ~held() {
        if (p) lib3mf_release(p);
    }
};

struct sink {
    output_writer *out;
    // Where the next chunk goes: write_chunk moves it on, seek_to sets it.
    uint64_t at = 0;
};

// lib3mf's writer writes its zip in order but seeks back to mend headers.  A
// failed write is kept by the writer and said after: lib3mf turns a failure
// of its callback into an exception that ends the process.
uint32_t write_chunk(uint8_t *data, uint32_t bytes, void *user) {
    sink *s = static_cast<sink *>(user);
    s->out->write(data, bytes, s->at);
    // Moves on even after a failed write, so that lib3mf's idea of its position still holds.
    s->at += bytes;
    return 0;
}

uint32_t seek_to(uint64_t position, void *user) {
    static_cast<sink *>(user)->at = position;
    return 0;
}

}  // namespace

bool write_3mf(output_writer &out, const label_meshes &meshes, const std::string &description,
               const std::string &application, std::string *why) {
    // `instance` is the object whose call failed, since lib3mf keeps its last error per instance;
    // null when there is none to ask. The message is copied into *why before the caller's return
    // releases that instance.
    auto failed = [&](PLib3MFBase *instance, const char *what) {
        DWORD code = 0;
        LPCSTR message = nullptr;
        if (instance) lib3mf_getlasterror(instance, &code, &message);
        *why = std::string("lib3mf could not ") + what +
               (message && *message ? std::string(": ") + message : std::string());
        // An error the writer already holds is not covered up by EIO.
        if (out.error() == 0) errno = EIO;
        return false;
    };
    held model;
    if (lib3mf_createmodel(&model.p) != LIB3MF_OK) return failed(nullptr, "make a model");
    if (lib3mf_model_setunit(model.p, MODELUNIT_MILLIMETER) != LIB3MF_OK)
        return failed(model.p, "set the unit");
    if (lib3mf_model_addmetadatautf8(model.p, "Description", description.c_str()) != LIB3MF_OK ||
        lib3mf_model_addmetadatautf8(model.p, "Application", application.c_str()) != LIB3MF_OK)
        return failed(model.p, "add its metadata");
    held group;
    if (lib3mf_model_addbasematerialgroup(model.p, &group.p) != LIB3MF_OK)
        return failed(model.p, "add the materials");
    DWORD group_id = 0;
    lib3mf_basematerial_getresourceid(group.p, &group_id);
    // Maps a shared point to its number within the current label; UINT32_MAX means not met yet.
    // One array serves all labels, so each pass must leave it all UINT32_MAX. Every index must be
    // below meshes.points.
    std::vector<uint32_t> local(meshes.points, UINT32_MAX);
    for (const label_part &p : meshes.parts) {
        DWORD material = 0;
        if (lib3mf_basematerial_addmaterialutf8(group.p, p.name.c_str(), p.rgb[0], p.rgb[1],
                                                p.rgb[2], &material) != LIB3MF_OK)
            return failed(group.p, "add a material");
        // The label's own points, numbered in the order its triangles meet them.
        std::vector<MODELMESHVERTEX> vertices;
        std::vector<MODELMESHTRIANGLE> triangles(p.triangles);
        std::vector<uint32_t> used;
        // Triangles (7, 9, 4) and (9, 7, 2) number the points 7, 9, 4, 2 as 0 to 3 and become (0,
        // 1, 2) and (1, 0, 3).
        for (size_t t = 0; t < p.triangles; ++t) {
            for (int q = 0; q < 3; ++q) {
                const uint32_t v = p.indices[3 * t + size_t(q)];
                if (local[v] == UINT32_MAX) {
                    local[v] = uint32_t(vertices.size());
                    used.push_back(v);
                    MODELMESHVERTEX x;
                    for (int a = 0; a < 3; ++a)
                        x.m_fPosition[a] = meshes.positions[3 * size_t(v) + size_t(a)];
                    vertices.push_back(x);
                }
                triangles[t].m_nIndices[q] = local[v];
            }
        }
        // Resets just the entries this label touched, so a small label does not cost a pass over
        // all points. Without it the next label would take over numbers that point into this one's
        // vertices.
        for (const uint32_t v : used) local[v] = UINT32_MAX;
        held mesh;
        if (lib3mf_model_addmeshobject(model.p, &mesh.p) != LIB3MF_OK)
            return failed(model.p, "add an object");
        if (lib3mf_object_setnameutf8(mesh.p, p.name.c_str()) != LIB3MF_OK)
            return failed(mesh.p, "name an object");
        if (lib3mf_meshobject_setgeometry(mesh.p, vertices.data(), DWORD(vertices.size()),
                                          triangles.data(), DWORD(triangles.size())) != LIB3MF_OK)
            return failed(mesh.p, "set an object's triangles");
        // Ties the whole object to its label's material, by the group's id and the index got when
        // the material was added.
        held property;
        if (lib3mf_object_createdefaultpropertyhandler(mesh.p, &property.p) != LIB3MF_OK ||
            lib3mf_defaultpropertyhandler_setbasematerial(property.p, group_id, material) !=
                LIB3MF_OK)
            return failed(mesh.p, "colour an object");
        // 3MF prints the objects its build section lists, so each needs an item; null gives no
        // transform.
        held item;
        if (lib3mf_model_addbuilditem(model.p, mesh.p, nullptr, &item.p) != LIB3MF_OK)
            return failed(model.p, "add a build item");
    }
    held writer;
    if (lib3mf_model_querywriter(model.p, "3mf", &writer.p) != LIB3MF_OK)
        return failed(model.p, "make its writer");
    sink s{&out};
    // The casts hide the callbacks' types from the compiler: their signatures must stay exactly
    // what lib3mf calls.
    if (lib3mf_writer_writetocallback(writer.p, reinterpret_cast<void *>(&write_chunk),
                                      reinterpret_cast<void *>(&seek_to), &s) != LIB3MF_OK) {
        // A failed write is told by errno alone; *why is left as it was.
        if (out.error() != 0) {
            errno = out.error();
            return false;
        }
        return failed(writer.p, "write the file");
    }
    // write_chunk reports success to lib3mf whatever happens, so LIB3MF_OK does not mean the bytes
    // were written; the writer's own error decides.
    return out.error() == 0;
}
