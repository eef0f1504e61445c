// libFuzzer target for reading a published snapshot: the snapshot directory's description
// and the metadata object's text, both written by another participant. Every input is either
// refused with the reader's own errors (a JSON shape error, an invalid capability, a value
// error, a bad signature) whose text shows none of the capabilities the input holds, or read
// as a snapshot that agrees with its metadata.
//
// Input: a mode byte, the description's JSON text, a NUL byte, the metadata text. Mode "s"
// first signs the input with a fixed key (its verify key put into the metadata's author), so
// that inputs get past the signature check to the author, parents and success paths; any
// other mode reads the input as it stands.
//
// Build and run with fuzz/run.sh metadata (see there for longer runs).
#include "snapshot/base64.h"
#include "snapshot/signature.h"
#include "snapshot/snapshot_reader.h"
#include "text/nfc.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using namespace cedar::snapshot;
using cedar::grid::Capability;
using ojson = nlohmann::ordered_json;

void check(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "metadata fuzz: %s\n", what);
        std::abort();
    }
}

const LocalAuthor& fuzz_author() {
    static const LocalAuthor author("fuzz", SigningKey::from_seed(std::string(SigningKey::seed_size, 'k')));
    return author;
}

std::optional<Capability> capability_or_null(const ojson& text) {
    if (!text.is_string()) return std::nullopt;
    try {
        return Capability::from_string(text.get<std::string>());
    } catch (const std::invalid_argument&) {
        return std::nullopt;
    }
}

// Puts the fixed author's verify key and a valid signature into the input, where its shape
// allows; whatever does not fit is left for the reader to refuse.
void sign(ojson& info, std::string& metadata_text) {
    auto metadata = ojson::parse(metadata_text, nullptr, false);
    if (!metadata.is_object() || !metadata.contains("relpath") || !metadata["relpath"].is_string()) return;
    if (metadata.contains("author") && metadata["author"].is_object()) {
        metadata["author"]["verify_key"] = base64_encode(fuzz_author().verify_key().bytes());
        metadata_text = metadata.dump();
    }
    if (!info.is_object() || !info.contains("children") || !info["children"].is_object()) return;
    auto& children = info["children"];
    if (!children.contains("metadata") || !children["metadata"].is_array() || children["metadata"].size() < 2 ||
        !children["metadata"][1].is_object()) {
        return;
    }
    auto metadata_cap = capability_or_null(children["metadata"][1]["ro_uri"]);
    if (!metadata_cap) return;
    std::optional<Capability> content_cap;
    if (children.contains("content") && children["content"].is_array() && children["content"].size() >= 2 &&
        children["content"][1].is_object() && children["content"][1].contains("ro_uri")) {
        content_cap = capability_or_null(children["content"][1]["ro_uri"]);
    }
    const auto relpath = metadata["relpath"].get<std::string>();
    children["metadata"][1]["metadata"]["cedar_folder"]["author_signature"] =
        base64_encode(sign_snapshot(fuzz_author(), relpath, content_cap, *metadata_cap));
}

// The capability texts the input holds as values (members' names are the peer's own words,
// which an error may quote), and all the names.
void collect(const ojson& value, std::vector<std::string>& capabilities, std::string& names) {
    if (value.is_string() && value.get_ref<const std::string&>().starts_with("URI:")) {
        capabilities.push_back(value.get<std::string>());
    } else if (value.is_object()) {
        for (const auto& [name, member] : value.items()) {
            names += name + '\n';
            collect(member, capabilities, names);
        }
    } else if (value.is_array()) {
        for (const auto& member : value) collect(member, capabilities, names);
    }
}

void check_error_text(const char* text, const ojson& info, const std::string& metadata_text) {
    std::vector<std::string> capabilities;
    std::string names;
    collect(info, capabilities, names);
    collect(ojson::parse(metadata_text, nullptr, false), capabilities, names);
    const std::string_view shown(text);
    for (const auto& capability : capabilities) {
        check(shown.find(capability) == std::string_view::npos || names.find(capability) != std::string::npos,
              "an error text shows a capability");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    const bool signing = data[0] == 's';
    const auto split = input.find('\0');
    if (split == std::string_view::npos) return 0;
    // The node client turns a description that is not JSON into its own error.
    auto info = ojson::parse(input.substr(0, split), nullptr, false);
    if (info.is_discarded()) return 0;
    std::string metadata_text(input.substr(split + 1));
    if (signing) {
        try {
            sign(info, metadata_text);
        } catch (const nlohmann::json::exception&) {
            // A member in the way of the signature: the input is read as it stands.
        }
    }

    static const auto snapshot_cap = Capability::from_string("URI:DIR2-LIT:");
    std::optional<RemoteSnapshot> snapshot;
    try {
        const auto directory = read_snapshot_directory(info);
        snapshot = read_remote_snapshot(snapshot_cap, directory, metadata_text);
    } catch (const nlohmann::json::exception& e) {
        check_error_text(e.what(), info, metadata_text);
        return 0;
    } catch (const std::invalid_argument& e) {
        check_error_text(e.what(), info, metadata_text);
        return 0;
    } catch (const BadSignatureError& e) {
        check_error_text(e.what(), info, metadata_text);
        return 0;
    }
    check(snapshot->capability == snapshot_cap, "the snapshot names another directory");
    check(snapshot->metadata.at("snapshot_version") == SNAPSHOT_VERSION, "another version was accepted");
    check(snapshot->metadata.at("relpath") == snapshot->relpath, "the relpath differs from the metadata's");
    check(snapshot->metadata.at("parents") == ojson(snapshot->parents_raw), "the parents differ from the metadata's");
    check(snapshot->author.name() == cedar::text::normalize_nfc(snapshot->author.name()), "the author's name is not NFC");
    verify_snapshot_signature(snapshot->author,
                              sign_snapshot(fuzz_author(), snapshot->relpath, snapshot->content_cap,
                                            snapshot->metadata_cap),
                              snapshot->content_cap, snapshot->metadata_cap, snapshot->relpath);
    return 0;
}
