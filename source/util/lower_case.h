// Names taken in any case: formats, frames, types, levels and extensions.
#pragma once

#include <cctype>
#include <string>

// `text` in lower case.
inline std::string lower_case(std::string text) {
    for (char &c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The extension of the last part of `path`, from its last dot, in lower case
// (".stl"); "" when it has none.
inline std::string lower_extension_of(const std::string &path) {
    const size_t dot = path.rfind('.');
    if (dot == std::string::npos || path.find('/', dot) != std::string::npos) return "";
    return lower_case(path.substr(dot));
}
