/*
 * Builds a whole GLB in memory and then writes it out in one go. The binary buffer holds the
 * shared positions first, followed by each label's triangle indices, and every label adds its own
 * view, accessor, material, mesh and node that refer to each other by index. The model is
 * serialised to a string, whose size is reserved in the output before its bytes are written from
 * offset 0.
 */
#include "output/glb_file.h"

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <sstream>

#define TINYGLTF_NO_STB_IMAGE
#define TINYGLTF_NO_STB_IMAGE_WRITE
#define TINYGLTF_NO_EXTERNAL_IMAGE
#include <tiny_gltf.h>

#include "surface/placement.h"

namespace {

// Decodes an sRGB byte to linear light, which glTF expects in baseColorFactor. Bytes 0 to 10 take
// the straight segment, the rest the power curve: 128 gives about 0.216 and 255 gives 1.
double linear(uint8_t srgb) {
    const double c = srgb / 255.0;
    return c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
}

// The component types, buffer targets and primitive mode, by the numbers glTF gives them.
constexpr int kFloat = 5126, kUnsignedInt = 5125;
constexpr int kArrayBuffer = 34962, kElementArrayBuffer = 34963;
constexpr int kTriangles = 4;

}  // namespace

// For example, (100, 50, 200) mm becomes (-0.1, 0.2, 0.05) m; the division is done in double and
// only the result is narrowed to float.
void glb_position(const double ras_mm[3], float out[3]) {
    out[0] = static_cast<float>(-ras_mm[0] / 1000);
    out[1] = static_cast<float>(ras_mm[2] / 1000);
    out[2] = static_cast<float>(ras_mm[1] / 1000);
}

bool write_glb(output_writer &out, const label_meshes &meshes, const std::string &generator,
               int threads) {
    tinygltf::Model model;
    model.asset.version = "2.0";
    model.asset.generator = generator;
    tinygltf::Buffer buffer;
    // Both sizes come in units of 12 bytes: three 4-byte indices per triangle, three 4-byte floats
    // per point. So every offset below is a multiple of 4, as glTF requires of these component
    // types.
    size_t index_bytes = 0;
    for (const label_part &p : meshes.parts) index_bytes += 12 * p.triangles;
    const size_t position_bytes = 12 * meshes.points;
    buffer.data.resize(position_bytes + index_bytes);
    std::memcpy(buffer.data.data(), meshes.positions, position_bytes);
    model.buffers.push_back(std::move(buffer));

    tinygltf::BufferView positions;
    positions.buffer = 0;
    positions.byteOffset = 0;
    positions.byteLength = position_bytes;
    positions.byteStride = 12;
    positions.target = kArrayBuffer;
    model.bufferViews.push_back(positions);
    tinygltf::Accessor position;
    position.bufferView = 0;
    position.componentType = kFloat;
    position.count = meshes.points;
    position.type = TINYGLTF_TYPE_VEC3;
    // glTF requires the minimum and maximum on a POSITION accessor.
    const bounds box = bounding_box(meshes.positions, meshes.points);
    position.minValues.assign(box.lo, box.lo + 3);
    position.maxValues.assign(box.hi, box.hi + 3);
    model.accessors.push_back(position);

    tinygltf::Scene scene;
    // Running byte offset of the next label's indices; it must advance by the same sizes that were
    // summed into index_bytes, or the copies would leave the buffer.
    size_t at = position_bytes;
    for (const label_part &p : meshes.parts) {
        std::memcpy(model.buffers[0].data.data() + at, p.indices, 12 * p.triangles);
        tinygltf::BufferView view;
        view.buffer = 0;
        view.byteOffset = at;
        view.byteLength = 12 * p.triangles;
        view.target = kElementArrayBuffer;
        at += 12 * p.triangles;
        model.bufferViews.push_back(view);
        tinygltf::Accessor indices;
        // View and accessor 0 are the positions, so the first label gets number 1 of each, but
        // material, mesh and node 0.
        indices.bufferView = int(model.bufferViews.size() - 1);
        indices.componentType = kUnsignedInt;
        indices.count = 3 * p.triangles;
        indices.type = TINYGLTF_TYPE_SCALAR;
        model.accessors.push_back(indices);

        // JSON holds any name; spaces become underscores, as viewers list them.
        std::string name = p.name;
        for (char &c : name) {
            if (c == ' ' || c == '\t') c = '_';
        }
        tinygltf::Material material;
        material.name = name;
        material.pbrMetallicRoughness.baseColorFactor = {linear(p.rgb[0]), linear(p.rgb[1]),
                                                         linear(p.rgb[2]), 1.0};
        material.pbrMetallicRoughness.metallicFactor = 0;
        material.pbrMetallicRoughness.roughnessFactor = 0.6;
        model.materials.push_back(material);

        tinygltf::Primitive primitive;
        primitive.attributes["POSITION"] = 0;
        primitive.indices = int(model.accessors.size() - 1);
        primitive.material = int(model.materials.size() - 1);
        primitive.mode = kTriangles;
        tinygltf::Mesh mesh;
        mesh.name = name;
        mesh.primitives.push_back(primitive);
        model.meshes.push_back(mesh);
        tinygltf::Node node;
        node.name = name;
        node.mesh = int(model.meshes.size() - 1);
        model.nodes.push_back(node);
        scene.nodes.push_back(int(model.nodes.size() - 1));
    }
    model.scenes.push_back(scene);
    model.defaultScene = 0;

    std::ostringstream bytes;
    tinygltf::TinyGLTF gltf;
    // The flags mean no pretty-printing and binary output.
    if (!gltf.WriteGltfSceneToStream(&model, bytes, false, true)) {
        errno = EIO;
        return false;
    }
    // The stream already holds a full copy, so the model's buffer is released before the string is
    // taken and written.
    model = {};
    const std::string file = std::move(bytes).str();
    return out.reserve(file.size()) && write_bytes(out, 0, file.data(), file.size(), threads);
}
