// Prints the Khronos glTF validator's report of a .glb as JSON:
// `node validate_gltf.js FILE.glb` (NODE_PATH holding gltf-validator).
const fs = require('fs');
const validator = require('gltf-validator');

const bytes = new Uint8Array(fs.readFileSync(process.argv[2]));
validator.validateBytes(bytes, {maxIssues: 1000})
    .then((report) => {
        console.log(JSON.stringify(report));
    })
    .catch((error) => {
        console.error(String(error));
        process.exit(1);
    });
