// What a pool of the shared storage must never show in the clear, for the tests that read a
// pool as its operator can (CephCluster::dump): a capability whole, each of its key fields in
// base32 and as the raw bytes they encode, and the capabilities found in a device's files.
#pragma once

#include "grid/base32.h"
#include "grid/capability.h"

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace cedar::testing {

// `cap` and its read-only form, with their key fields (in base32 and raw).
inline std::vector<std::string> secrets_of(const std::string& cap) {
    std::vector<std::string> secrets;
    auto fields_of = [&](const std::string& text) {
        secrets.push_back(text);
        std::size_t start = 0;
        while (start < text.size()) {
            auto end = std::min(text.find(':', start), text.size());
            auto field = text.substr(start, end - start);
            // Short fields are the kind and the share counts, not secrets.
            if (field.size() >= 20) {
                secrets.push_back(field);
                if (auto raw = grid::base32_decode(field)) {
                    secrets.push_back(*raw);
                }
            }
            start = end + 1;
        }
    };
    fields_of(cap);
    auto parsed = grid::Capability::from_string(cap);
    if (!parsed.is_readonly()) {
        fields_of(parsed.to_readonly().danger_real_capability_string());
    }
    return secrets;
}

// Every capability text in the files below `dir` (a device's configuration and state
// databases hold all of its folders' capabilities).
inline std::set<std::string> capabilities_in(const std::filesystem::path& dir) {
    static const std::regex cap(R"(URI:[A-Z0-9-]+(:[a-z2-7]+)+(:[0-9]+)*)");
    std::set<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
        if (!entry.is_regular_file()) {
            continue;
        }
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream bytes;
        bytes << in.rdbuf();
        auto text = bytes.str();
        for (std::sregex_iterator it(text.begin(), text.end(), cap), end; it != end; ++it) {
            try {
                grid::Capability::from_string(it->str());
                found.insert(it->str());
            } catch (const std::exception&) {
                // Text that only looks like a capability.
            }
        }
    }
    return found;
}

}  // namespace cedar::testing
