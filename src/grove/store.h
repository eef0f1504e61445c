// GroveStore: the node's durable storage.
//
// Immutable objects (file content, and the serialised children of immutable directories) are
// files named by storage index, written through a temporary file that is flushed and renamed
// into place. Everything else (which immutable objects exist with which capability fields,
// mutable directories and their entries) lives in one SQLite database in WAL mode with full
// synchronisation, so that linking one entry is one small transaction however large the
// directory, and a crash leaves each directory either before or after an update. The database
// carries its schema version in `user_version` and is upgraded when opened.
//
// Used on the loop thread only.
#pragma once

#include "db/sqlite.h"
#include "fs/files.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace cedar::grove {

class GroveStore {
public:
    // The fields of an immutable object's capability that its key does not determine.
    struct Immutable {
        std::string uri_extension_hash;
        std::uint64_t needed_shares = 0;
        std::uint64_t total_shares = 0;
        std::uint64_t size = 0;
        bool directory = false;

        friend bool operator==(const Immutable&, const Immutable&) = default;
    };

    struct Entry {
        std::string name;
        std::string child;     // the capability text as linked
        std::string metadata;  // JSON object text
    };

    enum class LinkResult { created, replaced, refused_existing };
    // What linking does when the directory has an entry of that name already.
    enum class OnExisting { replace, refuse };

    // Opens (creating when needed) the store below `dir`, and removes temporary files that
    // an interrupted upload left behind. Throws db::DatabaseSchemaTooNew for a store written by
    // newer software.
    explicit GroveStore(const std::filesystem::path& dir);
    GroveStore(const GroveStore&) = delete;
    GroveStore& operator=(const GroveStore&) = delete;

    std::unique_ptr<fs::TempFile> new_temp_file() const;

    std::optional<Immutable> find_immutable(const std::string& storage_index);
    std::filesystem::path immutable_path(const std::string& storage_index) const;
    // Moves a finished upload into place; false (and the temporary file dropped) when an
    // object with this storage index exists already.
    bool add_immutable(const std::string& storage_index, const Immutable& fields, fs::TempFile& file);

    void add_mutable_directory(const std::string& storage_index, const std::string& fingerprint);
    std::optional<std::string> mutable_fingerprint(const std::string& storage_index);

    LinkResult link(const std::string& directory, const std::string& name, const std::string& child,
                    OnExisting on_existing, double now);
    std::vector<Entry> entries(const std::string& directory);

private:
    std::filesystem::path dir_;
    std::unique_ptr<db::Connection> db_;
};

}  // namespace cedar::grove
