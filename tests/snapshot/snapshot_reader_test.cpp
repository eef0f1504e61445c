// Reading another participant's snapshot from the node's description of it: what the "content"
// entry may name. The snapshots here are signed by their author, so only the kind of the
// content capability decides.
#include "snapshot/snapshot_reader.h"

#include "snapshot/author.h"
#include "snapshot/base64.h"
#include "snapshot/remote_format.h"
#include "snapshot/signature.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace cedar::snapshot {
namespace {

using grid::Capability;
using ojson = nlohmann::ordered_json;

// The two inputs that read_remote_snapshot takes besides the snapshot's own capability; they
// belong together, because the signature in the directory covers the metadata capability.
struct Signed {
    SnapshotDirectory directory;
    std::string metadata_text;
};

// A snapshot of "f.txt" whose content entry names `content_cap`, honestly signed.
Signed signed_snapshot(const LocalAuthor& author, const Capability& content_cap) {
    auto metadata_text = snapshot_metadata_text(ojson{{"snapshot_version", 1},
                                                      {"relpath", "f.txt"},
                                                      {"author", author.to_remote_author().to_json()},
                                                      {"modification_time", 1'700'000'000},
                                                      {"parents", ojson::array()}});
    // The key and hash are made up and only the size comes from the text. That is enough here,
    // since the text is handed to the reader directly and nothing is downloaded.
    auto metadata_cap = grid::make_chk_capability(std::string(16, 'm'), std::string(32, 'M'), 1, 1,
                                                  metadata_text.size());
    auto signature = base64_encode(sign_snapshot(author, "f.txt", content_cap, metadata_cap));
    // format_filenode returns a pair of the word filenode and an object; at(1) takes the object,
    // which is the form the directory description holds.
    return {SnapshotDirectory{metadata_cap, signature, format_filenode(content_cap, ojson::object()).at(1)},
            metadata_text};
}

TEST(SnapshotReader, content_must_be_an_immutable_file) {
    const auto author = create_local_author("mallory");
    const auto snapshot_cap = grid::make_chk_capability(std::string(16, 's'), std::string(32, 'S'), 1, 1, 300,
                                                        grid::Directory::yes);
    const std::string key(16, 'k');
    const std::string hash(32, 'h');

    // A literal capability holds its bytes within itself and a CHK one points to stored data, but
    // both name a file that can't change.
    for (const auto& file : {grid::make_chk_capability(key, hash, 1, 1, 5000), grid::make_lit_capability("tiny")}) {
        auto s = signed_snapshot(author, file);
        auto read = read_remote_snapshot(snapshot_cap, s.directory, s.metadata_text);
        EXPECT_EQ(read.content_cap, file);
    }

    struct Case {
        const char* what;
        Capability content_cap;
    };
    // Each entry departs from an immutable, readable file in some way: by being a directory, by
    // being mutable, or, for the verifier, by allowing checks of the stored data but not reading
    // it. The read-only case shows that giving up write access doesn't make a mutable directory
    // acceptable.
    const std::vector<Case> refused{
        {"a literal directory", grid::make_lit_capability("x", grid::Directory::yes)},
        {"an immutable directory", grid::make_chk_capability(key, hash, 1, 1, 5000, grid::Directory::yes)},
        {"a mutable directory", grid::make_mutable_capability(grid::MutableFormat::sdmf, key, hash, grid::Directory::yes)},
        {"a read-only mutable directory",
         grid::make_mutable_capability(grid::MutableFormat::sdmf, key, hash, grid::Directory::yes).to_readonly()},
        {"a mutable file", grid::make_mutable_capability(grid::MutableFormat::mdmf, key, hash)},
        {"a verifier of an immutable file", grid::make_chk_capability(key, hash, 1, 1, 5000).to_verifier()},
    };
    for (const auto& c : refused) {
        // Signing anew for each capability keeps the signature valid, so a refusal can't come from
        // a mismatch there.
        auto s = signed_snapshot(author, c.content_cap);
        try {
            read_remote_snapshot(snapshot_cap, s.directory, s.metadata_text);
            ADD_FAILURE() << "accepted " << c.what;
        } catch (const std::invalid_argument& error) {
            // The text is compared because other faults in the input could raise the same
            // exception type.
            EXPECT_STREQ(error.what(), "Snapshot content is not an immutable file") << c.what;
        }
    }
}

}  // namespace
}  // namespace cedar::snapshot
