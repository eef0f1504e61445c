// Capability vectors computed by tests/fixtures/capabilities/make_vectors.py with Python's
// hashlib and base64, independently of the code under test.
#pragma once

#include "support/paths.h"

#include <nlohmann/json.hpp>

#include <fstream>
#include <stdexcept>
#include <string>

namespace cedar::testing {

inline const nlohmann::json& vectors() {
    static const nlohmann::json data = [] {
        std::ifstream in(cedar::testing::fixtures_dir() / "capabilities" / "vectors.json");
        if (!in) {
            throw std::runtime_error("cannot open capabilities/vectors.json");
        }
        return nlohmann::json::parse(in);
    }();
    return data;
}

inline std::string unhex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    }
    return out;
}

}  // namespace cedar::testing
