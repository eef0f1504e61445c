// The driver bench/scan.sh times: a folder service's scan of a tree whose every file is
// already recorded, so that the scan finds nothing to do and costs only its walk.
//
//   bench-scan make DIR FILES          a tree of FILES small files in nested directories
//   bench-scan record DIR CONFIG       a configuration with one folder at DIR whose path
//                                      states are the files' present states (one transaction)
//   bench-scan scan CONFIG             one scan; prints "seconds peak_rss_kib changed"
//
// The folder service is never started and no node is contacted: a scan request runs whether or
// not the service has started, and an unchanged tree hands nothing to the upload side.
#include "async/clock.h"
#include "async/task_group.h"
#include "config/folder_config.h"
#include "config/global_config.h"
#include "engine/cedar_folder.h"
#include "fs/path_state.h"
#include "grid/capability.h"
#include "grid/grove_client.h"
#include "snapshot/author.h"
#include "status/status.h"

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

namespace {

using namespace cedar;

// Counts the files that the scan found changed; there should be none.
class QuietStatus final : public status::DiscardingStatus {
public:
    void upload_queued(const std::string&, const std::string&) override { ++changed; }
    void error_occurred(const status::OptionalFolder&, const std::string& m) override { std::cerr << m << "\n"; }

    int changed = 0;
};

// 100 files per directory, 10 directories per level.
void make_tree(const std::filesystem::path& root, int files) {
    for (int i = 0; i < files; ++i) {
        const int dir = i / 100;
        const auto path = root / std::to_string(dir / 100) / std::to_string(dir / 10 % 10) /
                          std::to_string(dir % 10) / ("file-" + std::to_string(i) + ".txt");
        if (i % 100 == 0) std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "content of file " << i << "\n";
    }
}

void record(const std::filesystem::path& root, const std::filesystem::path& config_dir) {
    // A node directory that no one reads: the scan never talks to a node.
    auto config = config::create_global_configuration(config_dir, "tcp:0", config_dir / "no-node", std::nullopt);
    const auto dircap = grid::make_mutable_capability(grid::MutableFormat::sdmf, std::string(16, 'k'),
                                                      std::string(32, 'f'), grid::Directory::yes);
    auto folder = config->create_cedar_folder(config::FolderSettings{
        "bench", root, snapshot::create_local_author("bench"), dircap, dircap, 60, std::nullopt});
    folder->database().with_cursor("record", [&](config::Cursor& cursor) {
        for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
            if (!entry.is_regular_file()) continue;
            folder->store_currentsnapshot_state(cursor, entry.path().lexically_relative(root).string(),
                                                fs::get_pathinfo(entry.path()).state);
        }
        return 0;
    });
}

int scan(const std::filesystem::path& config_dir) {
    asio::io_context io;
    async::RealClock clock(io.get_executor());
    auto config = config::load_global_configuration(config_dir);
    grid::GroveClient client(io.get_executor(), "http://127.0.0.1:9/");
    QuietStatus status;
    auto folder = engine::CedarFolder::from_config(io.get_executor(), clock, client, "bench", *config, status,
                                                   nullptr, engine::StartupCheck::skip);
    const auto started = std::chrono::steady_clock::now();
    async::TaskGroup tasks(io.get_executor());
    auto scanned = tasks.spawn(folder->scan_local());
    io.run();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    struct rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    std::printf("%.3f %ld %d\n", took.count(), usage.ru_maxrss, status.changed);
    scanned.result().get();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    try {
        if (mode == "make" && argc == 4) {
            make_tree(argv[2], std::stoi(argv[3]));
            return 0;
        }
        if (mode == "record" && argc == 4) {
            record(argv[2], argv[3]);
            return 0;
        }
        if (mode == "scan" && argc == 3) {
            return scan(argv[2]);
        }
    } catch (const std::exception& error) {
        std::cerr << "bench-scan: " << error.what() << "\n";
        return 1;
    }
    std::cerr << "usage: bench-scan make DIR FILES | record DIR CONFIG | scan CONFIG\n";
    return 2;
}
