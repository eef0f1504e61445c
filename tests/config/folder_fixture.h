// A configuration directory with one synchronised directory, and makers of capabilities and
// snapshots for folder tests.
#pragma once

#include "async/clock.h"
#include "config/folder_config.h"
#include "config/global_config.h"
#include "snapshot/author.h"
#include "snapshot/live_snapshots.h"
#include "snapshot/snapshot.h"

#include "temp_dir.h"

#include <gtest/gtest.h>

namespace cedar::testing {

// Distinct, valid capabilities; `n` picks the keys.
inline grid::Capability mutable_dircap(int n) {
    // Zero gives sixteen 'a' bytes and thirty-two 'A' bytes, one gives 'b' and 'B', so the two
    // capabilities in settings() differ in both strings.
    return grid::make_mutable_capability(grid::MutableFormat::sdmf, std::string(16, static_cast<char>('a' + n)),
                                         std::string(32, static_cast<char>('A' + n)), grid::Directory::yes);
}
// The low byte of `n` fills both strings, so values 256 apart would give the same keys. Keep `n`
// small where capabilities must differ.
inline grid::Capability chk_cap(int n, std::uint64_t size, grid::Directory directory = grid::Directory::no) {
    return grid::make_chk_capability(std::string(16, static_cast<char>(n)), std::string(32, static_cast<char>(n)), 1,
                                     1, size, directory);
}

// Each `n` takes three neighbouring key numbers: 1 uses 3, 4 and 5, and 2 uses 6, 7 and 8, so
// snapshots with different small numbers share no capability. The author is created here from the
// name and is not the fixture's `author_`.
inline snapshot::RemoteSnapshot remote_snapshot(const std::string& relpath, const std::string& author, int n,
                                                bool deletion = false) {
    auto local = snapshot::create_local_author(author);
    std::optional<grid::Capability> content;
    // A deletion has no content, so the optional stays empty; its other two capabilities are made
    // as usual.
    if (!deletion) content = chk_cap(n * 3 + 1, 100 + n);
    return snapshot::RemoteSnapshot{relpath,
                                    local.to_remote_author(),
                                    nlohmann::ordered_json::object(),
                                    chk_cap(n * 3, 300 + n, grid::Directory::yes),
                                    {},
                                    content,
                                    chk_cap(n * 3 + 2, 200 + n)};
}

// Members are destroyed in reverse order of declaration, so `dir_` comes first to outlive the
// databases opened beneath it.
class FolderTest : public ::testing::Test {
protected:
    FolderTest() {
        // The "config" directory is left for this call to make, because it refuses one that
        // already exists.
        config_ = config::create_global_configuration(dir_ / "config", "tcp:0", dir_ / "node", std::nullopt);
        std::filesystem::create_directories(cedar_dir());
    }

    std::filesystem::path cedar_dir() const { return dir_ / "cedar"; }

    // Only the name varies: settings made for two names share the directory, the author and both
    // capabilities.
    config::FolderSettings settings(std::string name = "default") {
        return config::FolderSettings{std::move(name), cedar_dir(), author_, mutable_dircap(0), mutable_dircap(1),
                                      60, 600};
    }

    // The folder "default", with a clock the test sets (`set_now`).
    std::shared_ptr<config::CedarFolderConfig> folder() {
        // The folder is made on first use and then kept, so later calls neither create "default"
        // again nor reset a clock put in by set_now().
        if (!folder_) {
            config_->create_cedar_folder(settings());
            folder_ = config_->get_cedar_folder("default");
            folder_->set_clock(*folder_clock_);
        }
        return folder_;
    }

    // The result exists in memory only, until a test stores it. The default metadata has two keys,
    // which become two rows once stored, and the default content path names a file that is not
    // created here. Pass std::nullopt as content for a deletion.
    std::shared_ptr<snapshot::LocalSnapshot> local(const std::string& relpath,
                                                   std::vector<std::shared_ptr<snapshot::LocalSnapshot>> parents = {},
                                                   std::vector<grid::Capability> remote_parents = {},
                                                   std::optional<std::filesystem::path> content = "stash/snapA") {
        // Registered, as snapshot creation does.
        auto snapshot = std::make_shared<snapshot::LocalSnapshot>(
            relpath, author_, nlohmann::ordered_json{{"mtime", 10}, {"ctime", 20}}, std::move(content),
            std::move(parents), std::move(remote_parents));
        snapshot::register_live_snapshot(snapshot);
        return snapshot;
    }

    // Dates what the folder records from now on. Each call makes a new clock, so that a test
    // may also go back in time.
    void set_now(double seconds) {
        // The new clock is installed before the old one is destroyed; the other order would leave
        // the folder pointing at a dead clock for a moment.
        auto clock = std::make_unique<async::ManualClock>(clock_io_, seconds);
        folder()->set_clock(*clock);
        folder_clock_ = std::move(clock);
    }

    // Reads the first column of the first row, so `sql` must yield a row with an integer there.
    // The folder "default" must already exist, since this does not go through folder().
    std::int64_t count(std::string_view sql) {
        auto s = config_->get_cedar_folder("default")->database().with_cursor("count", [&](config::Cursor& c) {
            auto statement = c.prepare(sql);
            statement.step();
            return statement.int64(0);
        });
        return s;
    }

    TempDir dir_;
    std::unique_ptr<config::GlobalConfigDatabase> config_;
    snapshot::LocalAuthor author_ = snapshot::create_local_author("alice");
    // Declared before the folder, which points to the clock until it goes.
    asio::io_context clock_io_;
    // Gives the time 1000 until set_now() replaces it. It is built on `clock_io_`, which therefore
    // has to be declared earlier.
    std::unique_ptr<async::ManualClock> folder_clock_ = std::make_unique<async::ManualClock>(clock_io_, 1000.0);
    std::shared_ptr<config::CedarFolderConfig> folder_;
};

}  // namespace cedar::testing
