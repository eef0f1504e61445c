// The file state machine against a real folder database, the real snapshot queue and the real
// filesystem writer, with the grid behind fakes (uploads, the personal directory, downloads,
// ancestry) so that each test decides what the grid does and when. Time is a manual clock.
#include "engine/cedar_file.h"
#include "engine/cedar_file_factory.h"
#include "engine/cedar_file_table.h"
#include "engine/local_snapshot_service.h"
#include "engine/personal_dmd_agreement.h"

#include "async/cancelled.h"
#include "async/clock.h"
#include "async/completion.h"
#include "config/errors.h"
#include "config/folder_fixture.h"
#include "fs/beneath.h"
#include "fs/path_state.h"
#include "grid/grove_client.h"
#include "status/status.h"
#include "support/files.h"
#include "support/loop.h"
#include "recording_status.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <fstream>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>
#include <string>
#include <utility>
#include <vector>

namespace cedar::engine {
namespace {

using testing::read_file;
using testing::write_file;

using snapshot::LocalSnapshot;
using snapshot::RemoteSnapshot;
using testing::run;
using testing::run_ready;
using LocalPtr = std::shared_ptr<LocalSnapshot>;

using testing::RecordingStatus;

// Publishes as the real uploader does, without a grid: the stored local parents first (each
// leaves its child's parents_local once published), then the snapshot, recorded as the path's
// current one. In manual mode each request waits until the test completes or fails it.
class FakeUploader final : public ISnapshotUploader {
public:
    FakeUploader(asio::io_context& io, config::CedarFolderConfig& config) : io_(io), config_(config) {}

    // Each request is recorded before its outcome is chosen, so `requests` counts failed attempts
    // too. fail_with wins over fail_all, and both win over manual. With none of them set the
    // snapshot is published before this returns, and the caller gets a completion that already has
    // its value.
    async::Completion<RemoteSnapshot> upload_snapshot(LocalPtr snapshot) override {
        async::Completion<RemoteSnapshot> done(io_.get_executor());
        requests.push_back(snapshot);
        if (fail_with) {
            done.set_exception(fail_with);
        } else if (fail_all) {
            done.set_exception(std::make_exception_ptr(std::runtime_error("node unreachable")));
        } else if (manual) {
            // The queue keeps a copy of the completion whose other copy goes to the caller, so
            // setting the queued one later wakes whoever waits on the returned one.
            pending.emplace_back(snapshot, done);
        } else {
            done.set_value(publish(snapshot));
        }
        return done;
    }

    // Answers the oldest waiting request. There must be one, since front() on an empty deque is
    // undefined. The entry leaves `pending` before the completion is set, so whatever runs in
    // answer finds a queue without it.
    void complete_next() {
        auto [snapshot, done] = pending.front();
        pending.pop_front();
        done.set_value(publish(snapshot));
    }
    // Takes the oldest request as complete_next does, but publishes nothing: the snapshot keeps
    // its local parents, no capability number is used and the database is untouched.
    void fail_next(std::exception_ptr error) {
        auto [snapshot, done] = pending.front();
        pending.pop_front();
        done.set_exception(error);
    }

    // Recurses through the local parents first, so an ancestor always gets a lower number than its
    // child. For a fresh uploader and a stored chain one, two, three with just three requested,
    // the recursion ends at one, which becomes 41, then two becomes 42 and three 43.
    RemoteSnapshot publish(const LocalPtr& snapshot) {
        // The real uploader streams the stash file.
        if (snapshot->content_path && !std::filesystem::exists(*snapshot->content_path)) {
            throw std::system_error(ENOENT, std::generic_category(), "cannot open stashed content");
        }
        std::vector<std::string> parents;
        for (const auto& p : snapshot->parents_remote) parents.push_back(p.danger_real_capability_string());
        // Iterates over a copy because the loop erases from the snapshot's own list, which would
        // invalidate the iterators of a loop over that list.
        auto local_parents = snapshot->parents_local;
        for (const auto& parent : local_parents) {
            parents.push_back(publish(parent).capability.danger_real_capability_string());
            // Erased after the parent's own publication has returned. If that throws, the parent
            // is still listed and the next attempt begins with it again, while parents already
            // published are not repeated.
            std::erase(snapshot->parents_local, parent);
        }
        // Taken after the parents have theirs. Each publication uses the three seeds 3n, 3n+1 and
        // 3n+2, for example 123, 124 and 125 for n = 41, so no two publications share a
        // capability.
        int n = ++published_;
        RemoteSnapshot remote{snapshot->relpath,
                              snapshot->author.to_remote_author(),
                              {{"modification_time", snapshot->metadata.at("mtime")}, {"parents", parents}},
                              testing::chk_cap(3 * n, 1000 + n, grid::Directory::yes),
                              parents,
                              snapshot->is_delete() ? std::nullopt
                                                    : std::optional<grid::Capability>(testing::chk_cap(3 * n + 1, 10)),
                              testing::chk_cap(3 * n + 2, 20)};
        // Publishing the same snapshot twice overwrites this with the newer result. The tests for
        // snapshots lost by the node depend on it to see which publication was linked in the end.
        snapshot->remote_snapshot = remote;
        config_.store_uploaded_snapshot(snapshot->relpath, remote, 1.0);
        return remote;
    }

    // Takes effect when neither failure below is set. Requests then stay in `pending` and their
    // machines stay in the uploading state until the test answers.
    bool manual = false;
    bool fail_all = false;
    // Stays in force for every request until the test clears it, unlike FakeWriter's failures,
    // which count down.
    std::exception_ptr fail_with;
    std::vector<LocalPtr> requests;
    std::deque<std::pair<LocalPtr, async::Completion<RemoteSnapshot>>> pending;

private:
    asio::io_context& io_;
    config::CedarFolderConfig& config_;
    // Starting here gives the first upload the seeds 123 to 125. Remote snapshots made by the
    // fixture count from 1, and the fortieth still ends at 122, so the two sides stay apart in
    // tests of that size.
    int published_ = 40;
};

// The personal directory: relpath -> capability, with scripted failures.
class FakeWriter final : public IWriteableParticipant {
public:
    asio::awaitable<void> update_snapshot(const std::string& relpath, const grid::Capability& capability) override {
        // Counted before the scripted failure, so `calls` includes refused attempts. A refused
        // attempt leaves `entries` as it was.
        ++calls;
        if (failures > 0) {
            --failures;
            if (failure) std::rethrow_exception(failure);
            throw std::runtime_error("write refused");
        }
        entries.insert_or_assign(relpath, capability);
        co_return;
    }
    std::map<std::string, grid::Capability> entries;
    // How many of the next calls fail, whichever exception they throw. `failure` has no effect
    // while this is zero, so a test may leave it set.
    int failures = 0;
    std::exception_ptr failure;  // instead of "write refused"
    int calls = 0;
};

// Ancestry from the parents the snapshots name.
class FakeAncestry final : public ISnapshotAncestry {
public:
    asio::awaitable<bool> is_ancestor_of(grid::Capability target, grid::Capability child) override {
        // Equal capabilities count as ancestor and descendant, because reaches() compares before
        // it follows any parent.
        co_return reaches(target.danger_real_capability_string(), child.danger_real_capability_string());
    }
    void record_snapshot(const RemoteSnapshot& snapshot) override { add(snapshot); }
    void add(const RemoteSnapshot& snapshot) {
        parents[snapshot.capability.danger_real_capability_string()] = snapshot.parents_raw;
    }

    std::map<std::string, std::vector<std::string>> parents;

private:
    // Depth-first walk from the child back through its parents. A snapshot nobody recorded gets an
    // empty parent list from operator[] and so ends its branch. That insertion may happen while an
    // outer call still iterates a list in the same map, which is fine because std::map keeps
    // references valid. The recorded links must not form a cycle, or the recursion would not end.
    bool reaches(const std::string& target, const std::string& child) {
        if (target == child) return true;
        for (const auto& p : parents[child]) {
            if (reaches(target, p)) return true;
        }
        return false;
    }
};

// The real writer for everything in the folder; downloads "fetch" the content the test
// registered for the capability, optionally failing or waiting for a gate first.
class FakeFilesystem final : public ICedarFolderFilesystem {
public:
    FakeFilesystem(asio::io_context& io, std::filesystem::path cedar, std::filesystem::path staging)
        : io_(io), real_(io.get_executor(), std::move(cedar), std::move(staging)) {}

    // Runs in the order count, gate, counted failures, lasting failure, write. A gated download
    // that is due to fail therefore fails when its gate is opened, not before.
    asio::awaitable<std::filesystem::path> download_content_to_staging(std::string relpath, grid::Capability file_cap,
                                                                       grid::GroveClient&) override {
        ++attempts;
        ++active;
        max_active = std::max(max_active, active);
        // Gives the place in `active` back on every way out of the coroutine, thrown failures
        // included. Without that a failed attempt would count as running for the rest of the test.
        struct Leave {
            int& active;
            ~Leave() { --active; }
        } leave{active};
        if (gated) {
            async::Completion<void> gate(io_.get_executor());
            gates.push_back(gate);
            co_await gate.wait();
        }
        if (download_failures > 0) {
            --download_failures;
            throw std::runtime_error("connection lost");
        }
        if (download_error) std::rethrow_exception(download_error);
        // The name comes from the capability and the path through staging_name, and the file goes
        // where the real writer expects staged content, so the later placement works on an
        // ordinary staged file.
        auto staged = real_.staging_path() / staging_name(file_cap, relpath);
        // at() throws for a capability the fixture's remote() did not register, so a request for
        // the wrong content fails instead of staging an empty file.
        write_file(staged, contents.at(file_cap.danger_real_capability_string()));
        co_return staged;
    }
    asio::awaitable<fs::PathState> mark_overwrite(std::string relpath, std::int64_t mtime,
                                                  std::filesystem::path staged,
                                                  std::optional<fs::PathState> prior) override {
        // Runs after the machine has decided to overwrite and before the real writer compares the
        // file with `prior`. A test that writes the file here lands a local change exactly between
        // those two steps.
        if (before_overwrite) before_overwrite();
        // Thrown before the real writer is called, so the folder stays as it was.
        if (overwrite_error) std::rethrow_exception(overwrite_error);
        auto placed = co_await real_.mark_overwrite(relpath, mtime, staged, prior);
        if (hold_once_placed) {
            // In place, not yet recorded: where a scan can see the new file.
            async::Completion<void> gate(io_.get_executor());
            placed_gates.push_back(gate);
            co_await gate.wait();
        }
        co_return placed;
    }
    asio::awaitable<void> mark_conflict(std::string relpath, std::string conflict_path,
                                        std::filesystem::path staged) override {
        return real_.mark_conflict(relpath, conflict_path, staged);
    }
    // The hook has the same place as before_overwrite: the decision to delete is made, and the
    // real writer has not yet looked at the file.
    asio::awaitable<void> mark_delete(std::string relpath, std::optional<fs::PathState> prior) override {
        if (before_delete) before_delete();
        co_await real_.mark_delete(relpath, prior);
    }

    // The list is emptied before any gate is opened. A download that starts in answer to this adds
    // its gate to the new list and waits for the next call, since `gated` stays set. Tests with
    // queued downloads therefore call this in a loop.
    void open_gates() {
        for (auto& g : std::exchange(gates, {})) g.set_value();
    }

    std::map<std::string, std::string> contents;
    int attempts = 0;
    // Used up one per attempt, so a value of 1 fails the first attempt and lets the retry through.
    int download_failures = 0;
    std::exception_ptr download_error;  // every attempt
    int active = 0;
    // The highest value `active` has reached, which shows a limit was kept at every moment and not
    // just when the test looked.
    int max_active = 0;
    bool gated = false;
    std::vector<async::Completion<void>> gates;
    std::function<void()> before_overwrite;
    bool hold_once_placed = false;
    std::vector<async::Completion<void>> placed_gates;
    std::function<void()> before_delete;
    std::exception_ptr overwrite_error;

private:
    asio::io_context& io_;
    LocalCedarFolderFilesystem real_;
};

// A participant whose directory listing is whatever the test puts into `listed`. All instances are
// built with the same directory capability argument, so tests tell them apart by name and by
// is_self().
class FakeParticipant final : public IParticipant {
public:
    FakeParticipant(std::string name, bool self = false)
        : name_(std::move(name)), dircap_(testing::mutable_dircap(5)), self_(self) {}
    const std::string& name() const override { return name_; }
    const grid::Capability& dircap() const override { return dircap_; }
    bool is_self() const override { return self_; }
    asio::awaitable<ParticipantFiles> files() override { co_return listed; }
    asio::awaitable<ReadableFiles> readable_files() override { co_return ReadableFiles{listed, {}}; }

    ParticipantFiles listed;

private:
    std::string name_;
    grid::Capability dircap_;
    bool self_;
};

// Wires the real database, snapshot service, machine factory and filesystem writer to the fakes. A
// test changes the folder or hands a machine a remote snapshot, lets the loop run dry with
// settle(), and then reads the folder, the database, the fake directory and the status log. Delays
// pass solely when the test advances the clock.
class CedarFileTest : public testing::FolderTest {
protected:
    // The order matters: the creator and the service take references to the folder configuration,
    // and the factory takes references to the service, so each is made once what it refers to
    // exists.
    CedarFileTest() {
        config_folder_ = folder();
        std::filesystem::create_directories(config_folder_->stash_path());
        creator_ = std::make_unique<LocalSnapshotCreator>(*config_folder_, clock_);
        snapshots_ = std::make_unique<LocalSnapshotService>(io_.get_executor(), *config_folder_, *creator_);
        run(io_, snapshots_->start());
        make_factory();
    }
    // The factory stops first because its machines ask the snapshot service for work. Each stop is
    // run to its end on the loop here, while the members it uses are still alive.
    ~CedarFileTest() override {
        run(io_, factory_->stop());
        run(io_, snapshots_->stop());
    }

    // Also used in the middle of a test, after stopping the old factory, to act out a restart: the
    // new one has no machines and no memory of failed paths, and what it knows comes from the
    // database. The lambda fixes the random part of the retry delays at 0.5, which makes them
    // exact.
    void make_factory() {
        factory_ = std::make_unique<CedarFileFactory>(
            io_.get_executor(),
            CedarFileParts{clock_, *config_folder_, grove_, status::FolderStatus("default", status_), *snapshots_,
                           uploader_, writer_, ancestry_, filesystem_, [] { return 0.5; }});
    }

    // A machine that is idle and held by nobody is forgotten, so two calls return the same object
    // just while someone keeps the pointer or the machine is working.
    std::shared_ptr<CedarFile> file(const std::string& relpath) {
        return factory_->cedar_file_for(cedar_dir() / relpath);
    }

    // The loop runs until nothing is ready; the manual clock does not move.
    void settle() { run_ready(io_); }

    template <class T>
    T get(const async::Completion<T>& c) {
        // Runs everything that is ready, not merely the work behind `c`. After
        // get(create_update()) with a fake that answers at once, the upload and the link are
        // finished as well.
        settle();
        EXPECT_TRUE(c.done());
        // Throws the stored exception if the operation failed, so a test that expects a failure
        // checks failed() instead of calling this helper.
        return c.get();
    }

    // A remote snapshot of `relpath` by "bob" with `content` (null: a deletion), naming
    // `parents`; its ancestry is known to the fake cache.
    RemoteSnapshot remote(const std::string& relpath, std::optional<std::string> content,
                          std::vector<grid::Capability> parents = {}) {
        // Gives each remote snapshot its own three seeds, as the fake uploader does: 3, 4 and 5
        // for the first, 6, 7 and 8 for the second.
        int n = ++remotes_;
        std::vector<std::string> raw;
        for (const auto& p : parents) raw.push_back(p.danger_real_capability_string());
        std::optional<grid::Capability> content_cap;
        if (content) {
            // The second argument follows the content's length. The test of the download slots
            // depends on this to get both streamed and small downloads.
            content_cap = testing::chk_cap(3 * n + 1, content->size() + 1);
            filesystem_.contents[content_cap->danger_real_capability_string()] = *content;
        }
        RemoteSnapshot r{relpath,
                         bob_.to_remote_author(),
                         {{"modification_time", 1700000000}, {"parents", raw}},
                         testing::chk_cap(3 * n, 500 + n, grid::Directory::yes),
                         raw,
                         content_cap,
                         testing::chk_cap(3 * n + 2, 600 + n)};
        // Recorded before the snapshot reaches any machine, so the first ancestry question about
        // it already finds its parents.
        ancestry_.add(r);
        return r;
    }

    // A file of ours, uploaded and linked: the path's current snapshot.
    RemoteSnapshot ours(const std::string& relpath, const std::string& content) {
        // Expects a path that is neither conflicted nor failed: in those states create_update
        // yields null, and the dereference at the end would have nothing to work on.
        write_file(cedar_dir() / relpath, content);
        auto made = file(relpath)->create_update();
        settle();
        EXPECT_TRUE(file(relpath)->idle());
        EXPECT_TRUE(made.done() && !made.failed());
        // Drops the reports of this upload, so the calling test compares just the reports of what
        // it does next.
        status_.take();
        return *made.get()->remote_snapshot;
    }

    // The agreement's publication of a lost snapshot: the fake uploader's, counted.
    PublishAgain publish_again() {
        // Calls publish() directly, so these publications show up in published_again_ and not in
        // the uploader's `requests`.
        return [this](LocalPtr snapshot) -> asio::awaitable<RemoteSnapshot> {
            ++published_again_;
            co_return uploader_.publish(snapshot);
        };
    }

    // Turns just the NotFound error into false. Any other database error leaves the helper and
    // fails the test instead of looking like an absent snapshot.
    bool stored_locally(const std::string& relpath) {
        try {
            config_folder_->get_local_snapshot(relpath);
            return true;
        } catch (const config::NotFound&) {
            return false;
        }
    }

    // Declared before everything that uses the loop, so it is destroyed after all of it.
    asio::io_context io_;
    async::ManualClock clock_{io_, 5000.0};
    // Handed through to the download call, where FakeFilesystem ignores it.
    grid::GroveClient grove_{io_.get_executor(), "http://127.0.0.1:9/"};
    RecordingStatus status_;
    std::shared_ptr<config::CedarFolderConfig> config_folder_;
    std::unique_ptr<LocalSnapshotCreator> creator_;
    std::unique_ptr<LocalSnapshotService> snapshots_;
    // Asks folder() directly because config_folder_ is still null while the members are being
    // initialised. It is assigned later, in the constructor's body.
    FakeUploader uploader_{io_, *folder()};
    FakeWriter writer_;
    FakeAncestry ancestry_;
    FakeFilesystem filesystem_{io_, cedar_dir(), dir_ / "staging"};
    std::shared_ptr<FakeParticipant> bob_participant_ = std::make_shared<FakeParticipant>("bob");
    snapshot::LocalAuthor bob_ = snapshot::create_local_author("bob");
    int remotes_ = 0;
    int published_again_ = 0;
    // Declared last, so it is destroyed before the fakes, the clock and the services its machines
    // hold references to.
    std::unique_ptr<CedarFileFactory> factory_;
};

// The table.

TEST(CedarFileTableTest, has_one_row_per_state_and_input_and_refuses_the_notable_pairs) {
    std::set<std::pair<FileState, FileInput>> seen;
    for (const auto& row : transition_table()) {
        // insert() reports false for a pair already seen, so a second row for the same state and
        // input fails with both names printed.
        EXPECT_TRUE(seen.insert({row.state, row.input}).second)
            << to_string(row.state) << " " << to_string(row.input);
        // Work begins exactly on leaving up_to_date or conflicted for a working state, and
        // every row entering an idle state from a working one ends the work (as does a
        // failure while a conflict is recorded, the one time `conflicted` holds the working
        // signal).
        bool starts = std::count(row.outputs.begin(), row.outputs.end(), FileOutput::working) > 0;
        // `failed` is not in this list, so a row that starts from it and signals `working` breaks
        // the check below: a failed machine takes up no new work.
        bool leaves_idle = row.state == FileState::up_to_date || row.state == FileState::conflicted;
        EXPECT_EQ(starts, leaves_idle && !is_idle(row.next)) << to_string(row.state) << " " << to_string(row.input);
        bool ends = std::count(row.outputs.begin(), row.outputs.end(), FileOutput::done_working) > 0;
        bool recording_conflict = row.state == FileState::conflicted && row.input == FileInput::error;
        EXPECT_EQ(ends, (!is_idle(row.state) && is_idle(row.next)) || recording_conflict)
            << to_string(row.state) << " " << to_string(row.input);
    }
    const std::vector<std::pair<FileState, FileInput>> refused = {
        {FileState::download_checking_ancestor, FileInput::local_update},
        {FileState::download_checking_local, FileInput::local_update},
        {FileState::checking_for_local_work, FileInput::local_update},
        {FileState::download_checking_local, FileInput::remote_update},
        {FileState::checking_for_remote_work, FileInput::remote_update},
        {FileState::uploading, FileInput::existing_local_snapshot},
        {FileState::conflicted, FileInput::existing_conflict},
        {FileState::up_to_date, FileInput::cancel},
        {FileState::creating_snapshot, FileInput::cancel},
    };
    // A refused pair has no row at all, and a null lookup is how that shows. The test on the
    // last-minute check below shows what a caller sees then: a TransitionRefused in the returned
    // completion.
    for (const auto& [state, input] : refused) {
        EXPECT_EQ(find_transition(state, input), nullptr) << to_string(state) << " " << to_string(input);
    }
}

// Uploads.

TEST_F(CedarFileTest, a_new_local_file_is_snapshotted_uploaded_and_linked) {
    // The plain path through the machine: the file is stored as a local snapshot, published,
    // linked in the personal directory, and then removed from the local store.
    write_file(cedar_dir() / "a.txt", "hello");
    auto f = file("a.txt");
    auto made = f->create_update();
    auto snapshot = get(made);
    ASSERT_NE(snapshot, nullptr);

    EXPECT_EQ(status_.take(), (std::vector<std::string>{"upload_queued a.txt", "upload_finished a.txt"}));
    ASSERT_TRUE(snapshot->remote_snapshot);
    EXPECT_EQ(writer_.entries.at("a.txt"), snapshot->remote_snapshot->capability);
    EXPECT_FALSE(stored_locally("a.txt"));
    EXPECT_EQ(f->state(), FileState::up_to_date);
    EXPECT_TRUE(f->idle());
    // The path is normalised before the lookup, and `sub` was never created. The same machine can
    // come back because `f` still holds it.
    EXPECT_EQ(factory_->cedar_file_for(cedar_dir() / "sub" / ".." / "a.txt"), f);
}

TEST_F(CedarFileTest, changes_during_an_upload_are_stored_at_once_and_uploaded_in_order) {
    uploader_.manual = true;
    auto f = file("a.txt");
    write_file(cedar_dir() / "a.txt", "one");
    // In manual mode this returns once the snapshot is stored, while its upload still waits. The
    // next two changes therefore meet a machine that is uploading.
    auto first = get(f->create_update());
    write_file(cedar_dir() / "a.txt", "two");
    auto second = get(f->create_update());
    write_file(cedar_dir() / "a.txt", "three");
    auto third = get(f->create_update());
    EXPECT_EQ(f->state(), FileState::uploading);
    // The first version is still in the store, so the second names it as a local parent. The third
    // names just the second, which makes a chain and not a fan.
    EXPECT_EQ(second->parents_local, std::vector<LocalPtr>{first});
    EXPECT_EQ(third->parents_local, std::vector<LocalPtr>{second});

    uploader_.complete_next();
    settle();
    ASSERT_EQ(uploader_.requests.size(), 2u);
    EXPECT_EQ(uploader_.requests[1], second);
    // The first left the store; the second names its published version instead.
    EXPECT_TRUE(second->parents_local.empty());
    // The fake uploader edits just the snapshot it publishes, here the first. Exchanging the local
    // parent for the published one in the second is the work of the code under test.
    EXPECT_EQ(second->parents_remote, std::vector<grid::Capability>{first->remote_snapshot->capability});

    uploader_.complete_next();
    settle();
    ASSERT_EQ(uploader_.requests.size(), 3u);
    EXPECT_EQ(third->parents_remote, std::vector<grid::Capability>{second->remote_snapshot->capability});
    uploader_.complete_next();
    settle();
    EXPECT_TRUE(f->idle());
    EXPECT_FALSE(stored_locally("a.txt"));
    EXPECT_EQ(writer_.entries.at("a.txt"), third->remote_snapshot->capability);
}

TEST_F(CedarFileTest, failing_uploads_wait_the_growing_delays_until_cancelled) {
    uploader_.fail_all = true;
    write_file(cedar_dir() / "a.txt", "hello");
    auto f = file("a.txt");
    get(f->create_update());
    ASSERT_EQ(uploader_.requests.size(), 1u);
    EXPECT_EQ(status_.errors(), std::vector<std::string>{"Error uploading a.txt: node unreachable"});

    // Random part fixed at 0.5.
    const std::vector<double> delays = {1.5, 2.0, 2.75, 3.875, 5.5625, 8.09375, 10.5, 10.5};
    // The delays follow from a base of 1 second that grows by half each time and stops at 10, plus
    // the fixed 0.5. The bases are 1, 1.5, 2.25, 3.375, 5.0625 and 7.59375; the next would be
    // about 11.39 and is held at 10, giving 10.5 from then on.
    for (std::size_t i = 0; i < delays.size(); ++i) {
        // Stops a quarter of a second short first, which shows the retry does not come early. The
        // second step then reaches the delay exactly.
        clock_.advance(delays[i] - 0.25);
        EXPECT_EQ(uploader_.requests.size(), i + 1) << i;
        clock_.advance(0.25);
        EXPECT_EQ(uploader_.requests.size(), i + 2) << i;
    }
    EXPECT_EQ(factory_->pending_retry_waits(), 1u);

    status_.take();
    // The machine is waiting for its next retry here, so the cancel ends that wait at once and
    // does not need the clock to move.
    auto cancelled = testing::start(io_, factory_->cancel());
    settle();
    EXPECT_TRUE(cancelled.done());
    EXPECT_EQ(status_.take(), (std::vector<std::string>{"error: Cancelled: a.txt", "upload_finished a.txt"}));
    EXPECT_EQ(f->state(), FileState::failed);
    EXPECT_TRUE(stored_locally("a.txt"));  // for the next start
    write_file(cedar_dir() / "a.txt", "later");
    // A failed machine accepts the call and answers null. No snapshot is made of the new content.
    EXPECT_EQ(get(f->create_update()), nullptr);
}

TEST_F(CedarFileTest, an_upload_failing_after_cancel_starts_no_wait) {
    uploader_.manual = true;
    write_file(cedar_dir() / "a.txt", "hello");
    auto f = file("a.txt");
    get(f->create_update());
    auto cancelled = testing::start(io_, factory_->cancel());
    // The upload has been requested and not answered, and the cancel stays open until that answer
    // arrives.
    EXPECT_FALSE(cancelled.done());

    uploader_.fail_next(std::make_exception_ptr(std::runtime_error("node went away")));
    settle();
    // The same failure without a cancel would start a retry wait, as in the test above. Once
    // cancelled, the machine goes to `failed` instead and the cancel completes.
    EXPECT_EQ(factory_->pending_retry_waits(), 0u);
    EXPECT_TRUE(cancelled.done());
    EXPECT_EQ(f->state(), FileState::failed);
    EXPECT_EQ(status_.errors().back(), "Cancelled: a.txt");
}

TEST_F(CedarFileTest, the_personal_directory_update_is_retried_after_a_failure) {
    writer_.failures = 1;
    write_file(cedar_dir() / "a.txt", "hello");
    auto f = file("a.txt");
    auto snapshot = get(f->create_update());
    EXPECT_EQ(status_.errors(), std::vector<std::string>{"Error updating personal DMD: write refused"});
    // The upload is done and only the link is missing, so the machine stays in this state through
    // the delay and then repeats the link.
    EXPECT_EQ(f->state(), FileState::updating_personal_dmd_upload);
    clock_.advance(1.5);
    EXPECT_TRUE(f->idle());
    EXPECT_EQ(writer_.calls, 2);
    EXPECT_FALSE(stored_locally("a.txt"));
}

TEST_F(CedarFileTest, a_link_of_a_snapshot_the_node_lost_uploads_it_again) {
    // The node answered the upload, then lost the object before anything linked it.
    writer_.failures = 1;
    // This error says the object to be linked is gone from the node. Repeating the link alone
    // could not succeed, so the machine goes back to the upload.
    writer_.failure = std::make_exception_ptr(grid::LinkedObjectNotStored("a.txt", grid::GroveAPIError(409, "lost")));
    write_file(cedar_dir() / "a.txt", "hello");
    auto f = file("a.txt");
    auto snapshot = get(f->create_update());
    clock_.advance(1.5);
    EXPECT_TRUE(f->idle());
    EXPECT_EQ(f->state(), FileState::up_to_date);
    ASSERT_EQ(uploader_.requests.size(), 2u);
    EXPECT_EQ(uploader_.requests[1], snapshot);
    // The snapshot was published twice, as 41 and then as 42, and the second result replaced the
    // first. The entry must carry the newer capability, not the lost one.
    EXPECT_EQ(writer_.entries.at("a.txt"), snapshot->remote_snapshot->capability);
    EXPECT_FALSE(stored_locally("a.txt"));

    // Lost again right after the new upload: the file fails instead of uploading for ever.
    writer_.failures = 2;
    write_file(cedar_dir() / "a.txt", "again");
    get(f->create_update());
    clock_.advance(1.5);
    EXPECT_TRUE(f->idle());
    EXPECT_EQ(f->state(), FileState::failed);
    EXPECT_EQ(factory_->pending_retry_waits(), 0u);
}

TEST_F(CedarFileTest, refusals_by_the_node_fail_the_file_after_one_report) {
    struct Case {
        std::string name;
        std::function<void()> refuse;  // makes the grid refuse
        bool upload;                                // else a download of bob's snapshot
        std::string report;
    };
    // Builds the node's refusal for a status code. Unlike the "node unreachable" error above, such
    // an answer is not expected to change, so the machine must not wait and retry.
    auto refused = [](unsigned code) { return std::make_exception_ptr(grid::GroveAPIError(code, "refused")); };
    const std::vector<Case> cases = {
        {"download 400", [&] { filesystem_.download_error = refused(400); }, false,
         "Failed to download snapshot for 'a.txt'."},
        {"download 403", [&] { filesystem_.download_error = refused(403); }, false,
         "Failed to download snapshot for 'a.txt'."},
        {"download 404", [&] { filesystem_.download_error = refused(404); }, false,
         "Failed to download snapshot for 'a.txt'."},
        {"upload 400", [&] { uploader_.fail_with = refused(400); }, true,
         "Error uploading a.txt: Grove API error 400"},
        {"link 403",
         [&] {
             writer_.failures = 1;
             writer_.failure = std::make_exception_ptr(
                 grid::CannotAddDirectoryEntryError("a.txt", grid::GroveAPIError(403, "read-only")));
         },
         true, "Error updating personal DMD: Couldn't add a.txt to directory. Error code 403"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every case uses the same path, and a factory remembers which paths failed. A new one
        // lets each case begin with a machine that has not failed.
        run(io_, factory_->stop());
        remotes_ = 0;
        make_factory();
        status_.take();
        c.refuse();
        auto f = file("a.txt");
        if (c.upload) {
            write_file(cedar_dir() / "a.txt", "hello");
            get(f->create_update());
        } else {
            f->found_new_remote(remote("a.txt", "theirs"), bob_participant_);
            settle();
        }
        // Exactly one report and no pending wait are expected, without the clock having moved.
        EXPECT_EQ(status_.errors(), std::vector<std::string>{c.report});
        EXPECT_EQ(f->state(), FileState::failed);
        EXPECT_TRUE(f->idle());
        EXPECT_EQ(factory_->pending_retry_waits(), 0u);
        filesystem_.download_error = nullptr;
        uploader_.fail_with = nullptr;
        // Enough to disarm the writer: the exception stored in `failure` is not thrown while the
        // count is zero.
        writer_.failures = 0;
    }
}

// Memory: what the factory holds.

TEST_F(CedarFileTest, idle_machines_are_forgotten_and_a_failed_path_stays_failed) {
    write_file(cedar_dir() / "a.txt", "mine");
    // Keeps the completion and not the machine. The temporary pointer is gone after this
    // statement, so the factory is free to forget the machine once it is idle.
    auto uploaded = file("a.txt")->create_update();
    settle();
    EXPECT_TRUE(writer_.entries.contains("a.txt"));
    EXPECT_EQ(factory_->size(), 0u) << "an idle machine held by no one is forgotten";

    uploader_.fail_with = std::make_exception_ptr(grid::GroveAPIError(400, "refused"));
    write_file(cedar_dir() / "b.txt", "refused");
    auto refused = file("b.txt")->create_update();
    settle();
    // A failed machine is forgotten like any other idle one. What survives is the factory's
    // knowledge that the path failed.
    EXPECT_EQ(factory_->size(), 0u);
    uploader_.fail_with = nullptr;

    // The machine made again for the path knows it failed: later changes are ignored.
    auto again = file("b.txt");
    EXPECT_EQ(again->state(), FileState::failed);
    write_file(cedar_dir() / "b.txt", "changed");
    EXPECT_EQ(get(again->create_update()), nullptr);
    // One request for each file's first version. The change to b.txt after its failure added none.
    EXPECT_EQ(uploader_.requests.size(), 2u);
    EXPECT_EQ(file("a.txt")->state(), FileState::up_to_date);
}

TEST_F(CedarFileTest, at_most_the_flight_limit_of_files_are_worked_on_at_once) {
    // Unanswered uploads keep the machines at work, so the slots stay taken until the test frees
    // them one at a time.
    uploader_.manual = true;
    const auto limit = CedarFileFactory::files_in_flight;
    std::vector<async::Completion<LocalPtr>> made;
    for (std::size_t i = 0; i < limit + 3; ++i) {
        const auto name = fmt::format("f{}.txt", i);
        write_file(cedar_dir() / name, name);
        made.push_back(file(name)->create_update());
    }
    settle();
    // All files were offered before the loop ran, and the three beyond the limit have not reached
    // the uploader.
    EXPECT_EQ(uploader_.requests.size(), limit);
    EXPECT_EQ(factory_->in_flight(), limit);
    // The files beyond the limit wait before their snapshot is made, and their askers with them.
    EXPECT_FALSE(made[limit].done());
    EXPECT_FALSE(stored_locally(fmt::format("f{}.txt", limit)));

    // A change meanwhile shares the snapshot still to come rather than queueing another.
    auto again = file(fmt::format("f{}.txt", limit))->create_update();

    // A slot comes back only when its machine is idle again, then the next file goes.
    uploader_.complete_next();
    settle();
    EXPECT_EQ(uploader_.requests.size(), limit + 1);
    ASSERT_TRUE(made[limit].done());
    ASSERT_TRUE(again.done());
    // Both askers get the same snapshot object, although the second asked while the first was
    // still waiting for a slot.
    EXPECT_EQ(again.get(), made[limit].get());
    // Each answer frees a slot and may add a request, so the loop goes on until the three late
    // files have passed through as well.
    while (!uploader_.pending.empty()) {
        uploader_.complete_next();
        settle();
    }
    EXPECT_EQ(uploader_.requests.size(), limit + 3);
    EXPECT_EQ(factory_->in_flight(), 0u);
    EXPECT_EQ(factory_->size(), 0u);
    EXPECT_EQ(writer_.entries.size(), limit + 3);
}

// Downloads.

TEST_F(CedarFileTest, a_descendant_of_ours_replaces_the_unchanged_file) {
    auto mine = ours("a.txt", "mine");
    // Naming our current snapshot as the parent makes this a newer version of ours, so it may
    // replace the file without a conflict.
    auto theirs = remote("a.txt", "theirs", {mine.capability});
    auto f = file("a.txt");
    // The returned completion is done when the machine is idle again, not when the snapshot has
    // been accepted.
    auto idle = f->found_new_remote(theirs, bob_participant_);
    settle();
    ASSERT_TRUE(idle.done());

    EXPECT_EQ(read_file(cedar_dir() / "a.txt"), "theirs");
    EXPECT_EQ(fs::get_pathinfo(cedar_dir() / "a.txt").state->mtime_ns, fs::seconds_to_ns(std::int64_t{1700000000}));
    EXPECT_EQ(config_folder_->get_remotesnapshot("a.txt"), theirs.capability);
    // The recorded state has to match the file exactly as placed. If it did not, the next scan
    // would take the download for a local change.
    EXPECT_EQ(config_folder_->get_currentsnapshot_pathstate("a.txt"), fs::get_pathinfo(cedar_dir() / "a.txt").state);
    // Taking a version from someone else also links it in our own personal directory.
    EXPECT_EQ(writer_.entries.at("a.txt"), theirs.capability);
    EXPECT_EQ(status_.take(), (std::vector<std::string>{"download_queued a.txt", "download_started a.txt",
                                                        "download_finished a.txt"}));
    EXPECT_EQ(f->state(), FileState::up_to_date);
}

TEST_F(CedarFileTest, an_ancestor_of_ours_is_dropped) {
    auto older = remote("a.txt", "old");
    write_file(cedar_dir() / "a.txt", "x");
    // Our current snapshot descends from `older`.
    config_folder_->store_downloaded_snapshot("a.txt", older, fs::get_pathinfo(cedar_dir() / "a.txt").state);
    // With `older` recorded as the current snapshot of the path, the upload made here names it as
    // its parent. That is what makes it an ancestor.
    auto mine = ours("a.txt", "mine");
    ASSERT_EQ(mine.parents_raw, std::vector<std::string>{older.capability.danger_real_capability_string()});

    auto f = file("a.txt");
    f->found_new_remote(older, bob_participant_);
    settle();
    EXPECT_EQ(read_file(cedar_dir() / "a.txt"), "mine");
    EXPECT_EQ(config_folder_->get_remotesnapshot("a.txt"), mine.capability);
    // The reports are those of a normal download although nothing is placed: the content is
    // fetched first, and the snapshot is dropped afterwards.
    EXPECT_EQ(status_.take(), (std::vector<std::string>{"download_queued a.txt", "download_started a.txt",
                                                        "download_finished a.txt"}));
    EXPECT_EQ(f->state(), FileState::up_to_date);
    EXPECT_TRUE(f->idle());
}

TEST_F(CedarFileTest, a_diverged_history_is_a_conflict_that_lasts_across_a_restart) {
    ours("a.txt", "mine");
    // Names no parents, so neither version descends from the other and neither may replace the
    // other.
    auto theirs = remote("a.txt", "theirs");
    auto f = file("a.txt");
    f->found_new_remote(theirs, bob_participant_);
    settle();

    EXPECT_EQ(read_file(cedar_dir() / "a.txt"), "mine");
    EXPECT_EQ(read_file(cedar_dir() / "a.txt.conflict-bob"), "theirs");
    EXPECT_EQ(config_folder_->list_conflicts_for("a.txt").size(), 1u);
    EXPECT_EQ(f->state(), FileState::conflicted);
    EXPECT_TRUE(f->idle());
    EXPECT_EQ(status_.take().back(), "download_finished a.txt");

    // Later changes are accepted and ignored.
    write_file(cedar_dir() / "a.txt", "again");
    EXPECT_EQ(get(f->create_update()), nullptr);
    EXPECT_FALSE(stored_locally("a.txt"));

    run(io_, factory_->stop());
    make_factory();
    // The new factory has never seen this path at work, so the state must come from the conflict
    // stored in the database.
    EXPECT_EQ(file("a.txt")->state(), FileState::conflicted);
}

TEST_F(CedarFileTest, a_local_change_since_the_last_scan_makes_the_download_a_conflict) {
    auto mine = ours("a.txt", "mine");
    // The ancestry alone would allow the overwrite. The conflict comes from the file no longer
    // matching the state recorded with our snapshot.
    write_file(cedar_dir() / "a.txt", "changed locally, not scanned");
    auto f = file("a.txt");
    f->found_new_remote(remote("a.txt", "theirs", {mine.capability}), bob_participant_);
    settle();
    EXPECT_EQ(read_file(cedar_dir() / "a.txt"), "changed locally, not scanned");
    EXPECT_EQ(read_file(cedar_dir() / "a.txt.conflict-bob"), "theirs");
    EXPECT_EQ(f->state(), FileState::conflicted);
}

TEST_F(CedarFileTest, a_change_between_the_check_and_the_overwrite_keeps_the_local_content_as_the_conflict) {
    auto mine = ours("a.txt", "mine");
    // The content has another length than "mine", so the file's state differs even where the two
    // writes get the same timestamp.
    filesystem_.before_overwrite = [&] { write_file(cedar_dir() / "a.txt", "a longer local change"); };
    auto f = file("a.txt");
    f->found_new_remote(remote("a.txt", "theirs", {mine.capability}), bob_participant_);
    settle();
    // Here the download has already won the path, so the roles are swapped: the local content is
    // kept under the conflict name, where other conflicts put the remote one.
    EXPECT_EQ(read_file(cedar_dir() / "a.txt"), "theirs");
    EXPECT_EQ(read_file(cedar_dir() / "a.txt.conflict-bob"), "a longer local change");
    EXPECT_TRUE(config_folder_->get_pending_placements().empty());
    ASSERT_EQ(status_.errors().size(), 1u);
    // rfind with position 0 tests for a prefix. The rest of the message is left open.
    EXPECT_EQ(status_.errors()[0].rfind("Unexpected content in 'a.txt': Local backup ", 0), 0u);
    EXPECT_EQ(f->state(), FileState::conflicted);
    EXPECT_TRUE(f->idle());
}

TEST_F(CedarFileTest, a_remote_deletion_removes_the_file_and_a_later_recreation_is_downloaded) {
    auto mine = ours("a.txt", "mine");
    auto deletion = remote("a.txt", std::nullopt, {mine.capability});
    auto f = file("a.txt");
    f->found_new_remote(deletion, bob_participant_);
    settle();
    EXPECT_FALSE(std::filesystem::exists(cedar_dir() / "a.txt"));
    // An empty state is what gets recorded for a path that has no file. The recreation below is
    // then compared with "absent" and placed without a conflict.
    EXPECT_EQ(config_folder_->get_currentsnapshot_pathstate("a.txt"), fs::PathState{});
    // A deletion makes no download-started report.
    EXPECT_EQ(status_.take(), (std::vector<std::string>{"download_queued a.txt", "download_finished a.txt"}));

    f->found_new_remote(remote("a.txt", "back", {deletion.capability}), bob_participant_);
    settle();
    EXPECT_EQ(read_file(cedar_dir() / "a.txt"), "back");
    EXPECT_EQ(f->state(), FileState::up_to_date);
}

TEST_F(CedarFileTest, a_local_change_during_a_download_older_than_ours_is_uploaded) {
    auto older = remote("a.txt", "old");
    write_file(cedar_dir() / "a.txt", "x");
    config_folder_->store_downloaded_snapshot("a.txt", older, fs::get_pathinfo(cedar_dir() / "a.txt").state);
    ours("a.txt", "mine");
    // Holds the download of the older snapshot, so that the local change arrives while the machine
    // is downloading.
    filesystem_.gated = true;
    auto f = file("a.txt");
    f->found_new_remote(older, bob_participant_);
    settle();
    write_file(cedar_dir() / "a.txt", "changed during the download");
    // The snapshot is stored at once and its upload waits. After the older snapshot is dropped,
    // the machine goes on to that upload instead of going idle.
    auto local = get(f->create_update());
    ASSERT_NE(local, nullptr);
    filesystem_.open_gates();
    settle();

    EXPECT_TRUE(f->idle());
    EXPECT_EQ(f->state(), FileState::up_to_date);
    EXPECT_EQ(uploader_.requests.back(), local);
    ASSERT_TRUE(local->remote_snapshot);
    EXPECT_EQ(writer_.entries.at("a.txt"), local->remote_snapshot->capability);
    EXPECT_FALSE(stored_locally("a.txt"));
}

// A scan that runs while a download is in place but not yet recorded sees the new file as a
// change; that is the download itself, not a version of ours, or the other side would get a
// conflict with its own content. A real edit in that moment is still a change.
TEST_F(CedarFileTest, a_change_seen_while_a_download_is_placed_is_a_snapshot_only_if_the_file_differs) {
    for (bool edited : {false, true}) {
        SCOPED_TRACE(edited ? "edited meanwhile" : "the download itself");
        const std::string name = edited ? "edited.txt" : "placed.txt";
        filesystem_.hold_once_placed = true;
        auto f = file(name);
        auto theirs = remote(name, "from bob");
        f->found_new_remote(theirs, bob_participant_);
        // Runs the loop just to the moment when the file is in the folder and the machine has not
        // yet heard of it.
        ASSERT_TRUE(testing::until(io_, [&] { return !filesystem_.placed_gates.empty(); }));
        ASSERT_EQ(read_file(cedar_dir() / name), "from bob");
        if (edited) write_file(cedar_dir() / name, "edited at once");
        auto seen = f->create_update();
        // Cleared before the gates open, so that no later placement in this round is held.
        filesystem_.hold_once_placed = false;
        for (auto& gate : std::exchange(filesystem_.placed_gates, {})) gate.set_value();
        auto local = get(seen);
        settle();

        EXPECT_TRUE(f->idle());
        EXPECT_EQ(f->state(), FileState::up_to_date);
        if (edited) {
            ASSERT_NE(local, nullptr);
            ASSERT_TRUE(local->remote_snapshot);
            EXPECT_EQ(writer_.entries.at(name), local->remote_snapshot->capability);
            EXPECT_EQ(read_file(cedar_dir() / name), "edited at once");
        } else {
            // The file is exactly what the download placed, so the asker gets null and bob's
            // snapshot stays the linked one.
            EXPECT_EQ(local, nullptr);
            EXPECT_EQ(writer_.entries.at(name), theirs.capability);
        }
        EXPECT_FALSE(stored_locally(name));
    }
}

TEST_F(CedarFileTest, an_upload_of_a_snapshot_no_longer_stored_is_skipped) {
    write_file(cedar_dir() / "a.txt", "hello");
    auto f = file("a.txt");
    auto published = get(f->create_update());
    ASSERT_FALSE(stored_locally("a.txt"));
    status_.take();

    auto requests = uploader_.requests.size();
    // Offers a snapshot that has already been published, linked and removed from the store. The
    // machine must notice that it is gone and finish without another request to the uploader.
    auto done = f->local_snapshot_exists(published);
    settle();
    EXPECT_TRUE(done.done());
    EXPECT_TRUE(f->idle());
    EXPECT_EQ(f->state(), FileState::up_to_date);
    EXPECT_EQ(uploader_.requests.size(), requests);
    EXPECT_EQ(status_.errors(), std::vector<std::string>{});
    EXPECT_EQ(factory_->pending_retry_waits(), 0u);
}

TEST_F(CedarFileTest, a_remote_deletion_keeps_a_file_saved_after_the_check_and_records_a_conflict) {
    auto mine = ours("a.txt", "mine");
    filesystem_.before_delete = [&] { write_file(cedar_dir() / "a.txt", "saved a moment ago"); };
    auto f = file("a.txt");
    f->found_new_remote(remote("a.txt", std::nullopt, {mine.capability}), bob_participant_);
    settle();
    EXPECT_EQ(read_file(cedar_dir() / "a.txt"), "saved a moment ago");
    // A deletion has no content to place beside the file.
    EXPECT_FALSE(std::filesystem::exists(cedar_dir() / "a.txt.conflict-bob"));
    EXPECT_EQ(config_folder_->list_conflicts_for("a.txt").size(), 1u);
    // Our version stays the current one. Recording the deletion as current would make the saved
    // file look like a change made after it.
    EXPECT_EQ(config_folder_->get_remotesnapshot("a.txt"), mine.capability);
    ASSERT_EQ(status_.errors().size(), 1u);
    EXPECT_EQ(status_.errors()[0].rfind("Unexpected content in 'a.txt': Local backup ", 0), 0u);
    EXPECT_EQ(f->state(), FileState::conflicted);
    EXPECT_TRUE(f->idle());
}

TEST_F(CedarFileTest, a_download_is_recorded_as_pending_while_the_folder_is_changed) {
    auto mine = ours("a.txt", "mine");
    auto theirs = remote("a.txt", "theirs", {mine.capability});
    // A child of `theirs`, so that after the first download it counts as the next version and is
    // carried out rather than recorded as a conflict.
    auto deletion = remote("a.txt", std::nullopt, {theirs.capability});
    std::vector<config::PendingPlacement> seen;
    // Reads the database from inside the placement step, which shows that the pending record is
    // written before the folder is touched. The second download overwrites `seen` through the
    // copied hook.
    filesystem_.before_overwrite = [&] { seen = config_folder_->get_pending_placements(); };
    filesystem_.before_delete = filesystem_.before_overwrite;
    auto f = file("a.txt");

    f->found_new_remote(theirs, bob_participant_);
    settle();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].relpath, "a.txt");
    EXPECT_EQ(seen[0].caps.snapshot_cap, theirs.capability);
    EXPECT_EQ(seen[0].caps.content_cap, theirs.content_cap);
    // Six bytes for "theirs", and the snapshot's modification time of 1700000000 seconds turned
    // into nanoseconds. The state is thus known before the file is in place.
    EXPECT_EQ(seen[0].placed_state, (fs::PathState{6, std::int64_t{1700000000} * 1'000'000'000, std::nullopt}));
    EXPECT_TRUE(config_folder_->get_pending_placements().empty());
    EXPECT_EQ(config_folder_->get_remotesnapshot("a.txt"), theirs.capability);

    f->found_new_remote(deletion, bob_participant_);
    settle();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].caps.snapshot_cap, deletion.capability);
    // A deletion leaves no file, so there is no state to expect.
    EXPECT_EQ(seen[0].placed_state, std::nullopt);
    EXPECT_TRUE(config_folder_->get_pending_placements().empty());
    EXPECT_EQ(f->state(), FileState::up_to_date);
}

TEST_F(CedarFileTest, a_failed_download_is_attempted_once_more_after_the_first_delay) {
    filesystem_.download_failures = 1;
    auto f = file("a.txt");
    f->found_new_remote(remote("a.txt", "theirs"), bob_participant_);
    settle();
    EXPECT_EQ(filesystem_.attempts, 1);
    EXPECT_EQ(status_.errors(), std::vector<std::string>{"Failed to download snapshot for 'a.txt'."});
    clock_.advance(1.5);
    EXPECT_EQ(filesystem_.attempts, 2);
    EXPECT_EQ(read_file(cedar_dir() / "a.txt"), "theirs");
    EXPECT_TRUE(f->idle());
}

TEST_F(CedarFileTest, a_local_change_during_the_last_minute_check_is_refused) {
    auto f = file("a.txt");
    f->found_new_remote(remote("a.txt", "theirs"), bob_participant_);
    // Steps the loop one handler at a time, because settle() would run straight through this
    // short-lived state. run_one() returns 0 when there is no work left, which ends the test
    // instead of looping for ever.
    while (f->state() != FileState::download_checking_local) {
        ASSERT_GT(io_.run_one(), 0u);
    }
    write_file(cedar_dir() / "a.txt", "local");
    auto made = f->create_update();
    // The refusal is in the completion as soon as the call returns, without running the loop. The
    // machine keeps its state and queues nothing, so the download can go on.
    ASSERT_TRUE(made.failed());
    EXPECT_THROW(made.get(), TransitionRefused);
    EXPECT_EQ(f->state(), FileState::download_checking_local);
    EXPECT_EQ(f->queued_local_updates(), 0u);
}

TEST_F(CedarFileTest, at_most_download_slot_count_streamed_downloads_run_at_once_and_small_ones_take_no_slot) {
    constexpr int slots = static_cast<int>(CedarFileFactory::download_slot_count);
    constexpr int small = 3;
    // One byte above what the client reads in a batch, the smallest content that is streamed and
    // so needs a slot.
    const std::string streamed(grid::GroveClient::max_batched_read + 1, 's');
    filesystem_.gated = true;
    std::vector<std::shared_ptr<CedarFile>> files;
    for (int i = 0; i < slots + 2 + small; ++i) {
        auto name = "f" + std::to_string(i);
        files.push_back(file(name));
        files.back()->found_new_remote(remote(name, i < slots + 2 ? streamed : std::string("small")), bob_participant_);
    }
    settle();
    // The small files after the streamed ones do not wait behind them.
    EXPECT_EQ(filesystem_.active, slots + small);
    // The first round frees the running downloads and the two waiting ones then stop at gates of
    // their own, so more than one round is needed. The bound keeps a stuck machine from hanging
    // the test.
    for (int i = 0; i < 5 && !filesystem_.gates.empty(); ++i) {
        filesystem_.open_gates();
        settle();
    }
    EXPECT_EQ(filesystem_.max_active, slots + small);
    EXPECT_EQ(filesystem_.attempts, slots + 2 + small);
    for (const auto& f : files) EXPECT_TRUE(f->idle());
}

TEST_F(CedarFileTest, equal_remote_snapshots_are_queued_once) {
    filesystem_.gated = true;
    auto f = file("a.txt");
    auto first = remote("a.txt", "one");
    auto second = remote("a.txt", "two", {first.capability});
    f->found_new_remote(first, bob_participant_);
    f->found_new_remote(second, bob_participant_);
    f->found_new_remote(second, bob_participant_);
    settle();
    // The first snapshot is being downloaded and no longer counts as queued. The second was
    // offered twice and waits once.
    EXPECT_EQ(f->queued_remote_updates(), 1u);
    for (int i = 0; i < 5 && !f->idle(); ++i) {
        filesystem_.open_gates();
        settle();
    }
    EXPECT_TRUE(f->idle());
    // One download for each distinct snapshot.
    EXPECT_EQ(filesystem_.attempts, 2);
    EXPECT_EQ(read_file(cedar_dir() / "a.txt"), "two");
}

// Resolving conflicts.

TEST_F(CedarFileTest, each_way_of_resolving_publishes_a_merge_of_both_versions_and_ends_the_conflict) {
    struct Case {
        KeepVersion keep;
        const char* local_after;
        bool conflict_file_stays;
    };
    const Case cases[] = {
        {KeepVersion::mine, "mine", false},
        {KeepVersion::theirs, "theirs", false},
        {KeepVersion::both, "mine", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.keep));
        const std::string relpath = fmt::format("f{}.txt", ++n);
        auto mine = ours(relpath, "mine");
        auto theirs = remote(relpath, "theirs");
        auto f = file(relpath);
        f->found_new_remote(theirs, bob_participant_);
        settle();
        ASSERT_EQ(f->state(), FileState::conflicted);
        // A second conflict file of bob's (a newer version of his, say) goes with the first.
        write_file(cedar_dir() / (relpath + ".conflict-bob-2"), "older of bob");
        status_.take();

        // Keeping theirs needs the remote snapshot itself. The other two ways pass none, as the
        // local file already has the content to publish.
        auto made = get(f->resolve_conflict(Resolution{c.keep, c.keep == KeepVersion::theirs
                                                                   ? std::optional(theirs)
                                                                   : std::nullopt}));
        ASSERT_NE(made, nullptr);
        settle();
        EXPECT_EQ(f->state(), FileState::up_to_date);
        EXPECT_TRUE(f->idle());
        EXPECT_TRUE(config_folder_->list_conflicts_for(relpath).empty());
        EXPECT_EQ(read_file(cedar_dir() / relpath), c.local_after);
        // Keeping both leaves the conflict files as ordinary files in the folder. The other two
        // ways remove them, including the second one, which the test wrote by hand.
        EXPECT_EQ(std::filesystem::exists(cedar_dir() / (relpath + ".conflict-bob")), c.conflict_file_stays);
        EXPECT_EQ(std::filesystem::exists(cedar_dir() / (relpath + ".conflict-bob-2")), c.conflict_file_stays);
        // Published and linked with both versions as parents.
        ASSERT_TRUE(made->remote_snapshot);
        // Naming both versions makes the merge a descendant of each, so a participant holding
        // either one can take it without a new conflict. Ours comes first.
        EXPECT_EQ(made->remote_snapshot->parents_raw,
                  (std::vector<std::string>{mine.capability.danger_real_capability_string(),
                                            theirs.capability.danger_real_capability_string()}));
        EXPECT_EQ(writer_.entries.at(relpath), made->remote_snapshot->capability);
        EXPECT_EQ(status_.take(), (std::vector<std::string>{"upload_queued " + relpath, "upload_finished " + relpath}));

        // It works as before: the next change is uploaded as a child of the merge.
        write_file(cedar_dir() / relpath, "next");
        auto next = get(f->create_update());
        settle();
        ASSERT_TRUE(next && next->remote_snapshot);
        // The merge is now the one current snapshot, so neither of the old versions is named
        // again.
        EXPECT_EQ(next->remote_snapshot->parents_raw,
                  std::vector<std::string>{made->remote_snapshot->capability.danger_real_capability_string()});
    }
}

TEST_F(CedarFileTest, a_resolution_is_refused_without_a_conflict_and_while_the_machine_works) {
    ours("a.txt", "mine");
    auto f = file("a.txt");
    auto refused = f->resolve_conflict(Resolution{});
    settle();
    ASSERT_TRUE(refused.failed());
    EXPECT_THROW(refused.get(), TransitionRefused);
    EXPECT_EQ(f->state(), FileState::up_to_date);

    // Conflicted, then busy with a newer version of bob's: refused until that work is done.
    f->found_new_remote(remote("a.txt", "theirs"), bob_participant_);
    settle();
    filesystem_.gated = true;
    // Names no parents, so it diverges from ours as well, and the gate holds the machine in the
    // download.
    f->found_new_remote(remote("a.txt", "newer of bob"), bob_participant_);
    settle();
    EXPECT_EQ(f->state(), FileState::downloading);
    auto busy = f->resolve_conflict(Resolution{});
    settle();
    EXPECT_TRUE(busy.failed());
    filesystem_.open_gates();
    settle();
    EXPECT_EQ(f->state(), FileState::conflicted);
    // The first conflict file still holds the earlier version and is not overwritten. The newer
    // one gets the next free name.
    EXPECT_EQ(read_file(cedar_dir() / "a.txt.conflict-bob-2"), "newer of bob");
}

TEST_F(CedarFileTest, a_resolution_made_elsewhere_is_taken_and_ends_the_conflict_here) {
    auto mine = ours("a.txt", "mine");
    auto theirs = remote("a.txt", "theirs");
    auto f = file("a.txt");
    f->found_new_remote(theirs, bob_participant_);
    settle();
    ASSERT_EQ(f->state(), FileState::conflicted);

    // The conflicting version itself, offered again by every poll, is not downloaded again;
    // an older one is dropped, and the conflict stays.
    const auto attempts = filesystem_.attempts;
    f->found_new_remote(theirs, bob_participant_);
    settle();
    EXPECT_EQ(filesystem_.attempts, attempts);
    auto before = remote("a.txt", "older");
    // Rewrites the recorded history so that the conflicting version descends from `before`. An
    // ancestor of a version already recorded as a conflict brings nothing new.
    ancestry_.parents[theirs.capability.danger_real_capability_string()] = {
        before.capability.danger_real_capability_string()};
    f->found_new_remote(before, bob_participant_);
    settle();
    EXPECT_EQ(f->state(), FileState::conflicted);
    EXPECT_EQ(config_folder_->list_conflicts_for("a.txt").size(), 1u);

    // Bob's merge of both versions ends it.
    auto merge = remote("a.txt", "merged", {theirs.capability, mine.capability});
    f->found_new_remote(merge, bob_participant_);
    settle();
    EXPECT_EQ(f->state(), FileState::up_to_date);
    EXPECT_TRUE(f->idle());
    EXPECT_EQ(read_file(cedar_dir() / "a.txt"), "merged");
    EXPECT_FALSE(std::filesystem::exists(cedar_dir() / "a.txt.conflict-bob"));
    EXPECT_TRUE(config_folder_->list_conflicts_for("a.txt").empty());
    EXPECT_EQ(config_folder_->get_remotesnapshot("a.txt"), merge.capability);
}

// The situations the design leaves open. Each ends idle, in a state that takes the next change.

TEST_F(CedarFileTest, open_a_failed_snapshot_goes_to_the_caller_and_the_machine_goes_on) {
    // There is no such file and no earlier snapshot of the path, so there is nothing to make a
    // snapshot or a deletion from.
    auto f = file("never-existed.txt");
    auto made = f->create_update();
    settle();
    ASSERT_TRUE(made.failed());
    EXPECT_THROW(made.get(), std::runtime_error);
    EXPECT_TRUE(f->idle());
    EXPECT_EQ(f->state(), FileState::up_to_date);
    // The queued report still gets its finished report, so an observer does not see work that
    // never ends.
    EXPECT_EQ(status_.take(), (std::vector<std::string>{"upload_queued never-existed.txt",
                                                        "upload_finished never-existed.txt"}));

    write_file(cedar_dir() / "never-existed.txt", "now it does");
    EXPECT_NE(get(f->create_update()), nullptr);
    EXPECT_TRUE(f->idle());
}

TEST_F(CedarFileTest, open_a_failed_queued_update_is_skipped_for_the_next) {
    uploader_.manual = true;
    auto path = cedar_dir() / "a.txt";
    write_file(path, "one");
    auto f = file("a.txt");
    get(f->create_update());
    std::filesystem::remove(path);
    // A directory in the file's place makes the snapshot fail while the first upload is still
    // waiting for its answer.
    std::filesystem::create_directory(path);
    auto refused = f->create_update();
    settle();
    ASSERT_TRUE(refused.failed());
    std::filesystem::remove(path);
    write_file(path, "two");
    auto second = get(f->create_update());

    uploader_.complete_next();
    settle();
    ASSERT_EQ(uploader_.requests.size(), 2u);
    // The failed update left nothing to upload, so the request after the first is the one for
    // "two".
    EXPECT_EQ(uploader_.requests[1], second);
    uploader_.complete_next();
    settle();
    EXPECT_TRUE(f->idle());
    EXPECT_EQ(f->state(), FileState::up_to_date);
    EXPECT_NE(get(f->create_update()), nullptr);
}

TEST_F(CedarFileTest, open_a_local_snapshot_stored_during_a_download_makes_a_conflict) {
    auto mine = ours("a.txt", "mine");
    filesystem_.gated = true;
    auto f = file("a.txt");
    // A child of ours, so it would have replaced the file. The change stored during the download
    // is a newer version of ours that bob's does not descend from, and that makes the histories
    // diverge.
    f->found_new_remote(remote("a.txt", "theirs", {mine.capability}), bob_participant_);
    settle();
    write_file(cedar_dir() / "a.txt", "local change");
    auto local = get(f->create_update());
    ASSERT_NE(local, nullptr);
    filesystem_.open_gates();
    settle();

    EXPECT_EQ(f->state(), FileState::conflicted);
    EXPECT_TRUE(f->idle());
    EXPECT_EQ(read_file(cedar_dir() / "a.txt"), "local change");
    EXPECT_EQ(read_file(cedar_dir() / "a.txt.conflict-bob"), "theirs");
    // The local snapshot is kept and not uploaded while the conflict lasts.
    EXPECT_TRUE(stored_locally("a.txt"));
    EXPECT_EQ(get(f->create_update()), nullptr);
}

TEST_F(CedarFileTest, open_a_conflicting_remote_deletion_is_recorded_without_placing_anything) {
    ours("a.txt", "mine");
    auto f = file("a.txt");
    f->found_new_remote(remote("a.txt", std::nullopt), bob_participant_);
    settle();
    EXPECT_EQ(f->state(), FileState::conflicted);
    EXPECT_TRUE(f->idle());
    EXPECT_EQ(read_file(cedar_dir() / "a.txt"), "mine");
    EXPECT_FALSE(std::filesystem::exists(cedar_dir() / "a.txt.conflict-bob"));
    EXPECT_EQ(config_folder_->list_conflicts_for("a.txt").size(), 1u);
    EXPECT_EQ(status_.take(), (std::vector<std::string>{"download_queued a.txt", "download_finished a.txt"}));
    // A newer diverged version from bob takes the place of his conflict.
    auto more = remote("a.txt", "more");
    f->found_new_remote(more, bob_participant_);
    settle();
    EXPECT_EQ(f->state(), FileState::conflicted);
    EXPECT_TRUE(f->idle());
    EXPECT_EQ(read_file(cedar_dir() / "a.txt.conflict-bob"), "more");
    // There is one conflict for each participant. The capability of the deletion is gone from the
    // list, and the new one stands in its place.
    EXPECT_EQ(config_folder_->list_conflicts_for("a.txt"), (std::vector<config::Conflict>{{more.capability, "bob"}}));
}

TEST_F(CedarFileTest, open_an_error_without_a_failure_path_ends_the_machine_failed) {
    // An error from the placement itself, for which there is no retry and no conflict. The machine
    // must still report it, finish its work and become idle.
    filesystem_.overwrite_error = std::make_exception_ptr(fs::NotADirectoryError("/x"));
    auto f = file("a.txt");
    auto idle = f->found_new_remote(remote("a.txt", "theirs"), bob_participant_);
    settle();
    EXPECT_TRUE(idle.done());
    EXPECT_EQ(f->state(), FileState::failed);
    EXPECT_EQ(status_.errors(),
              std::vector<std::string>{
                  "Error processing 'a.txt': Wanted to write a subdir of /x but it's not a directory"});
    EXPECT_EQ(status_.take().back(), "download_finished a.txt");
    write_file(cedar_dir() / "a.txt", "local");
    EXPECT_EQ(get(f->create_update()), nullptr);
}

TEST_F(CedarFileTest, open_stored_ancestors_published_with_the_youngest_all_leave_the_store) {
    // One content kept in the database, one stashed: both go with the store's rows.
    write_file(cedar_dir() / "a.txt", "one");
    // Goes to the snapshot service directly, past the machine, so that two versions pile up in the
    // store with no upload started.
    auto first = run(io_, snapshots_->add_file(cedar_dir() / "a.txt").wait());
    // One byte over the threshold, so this content goes to a stash file, while the first one stays
    // in the database.
    write_file(cedar_dir() / "a.txt", std::string(in_database_threshold + 1, '2'));
    auto second = run(io_, snapshots_->add_file(cedar_dir() / "a.txt").wait());
    ASSERT_TRUE(second->content_path);
    ASSERT_EQ(second->parents_local, std::vector<LocalPtr>{first});

    auto f = file("a.txt");
    // Just the youngest is handed over. The uploader publishes its parent along the way, so the
    // machine has to clear the store of a snapshot it never asked to upload.
    auto uploaded = f->local_snapshot_exists(config_folder_->get_local_snapshot("a.txt"));
    settle();
    EXPECT_TRUE(uploaded.done());
    EXPECT_TRUE(f->idle());
    EXPECT_FALSE(stored_locally("a.txt"));
    EXPECT_TRUE(std::filesystem::is_empty(config_folder_->stash_path()));
    EXPECT_EQ(writer_.entries.at("a.txt"), second->remote_snapshot->capability);

    write_file(cedar_dir() / "a.txt", "three");
    auto third = get(f->create_update());
    EXPECT_EQ(third->parents_remote, std::vector<grid::Capability>{second->remote_snapshot->capability});
    EXPECT_TRUE(f->idle());
}

// The start-up agreement.

TEST_F(CedarFileTest, the_personal_directory_is_brought_in_line_retrying_every_five_seconds) {
    auto a = ours("a.txt", "a");
    auto b = ours("b.txt", "b");
    auto me = std::make_shared<FakeParticipant>("alice", true);
    me->listed.insert_or_assign("a.txt", SnapshotEntry{a.capability, {}});
    // Lists the wrong snapshot for b.txt on purpose, while a.txt above is already correct.
    me->listed.insert_or_assign("b.txt", SnapshotEntry{a.capability, {}});
    // Removes the links made by the two uploads, so what the map holds at the end was written by
    // the agreement.
    writer_.entries.clear();
    int asked = 0;
    auto agreement = testing::start(
        io_, maybe_update_personal_dmd_to_local(clock_, *config_folder_, [&]() -> asio::awaitable<PersonalDirectory> {
            // The first two requests for the directory fail. The first is made at once and the
            // others five seconds apart, so the third succeeds at ten seconds.
            if (++asked < 3) throw std::runtime_error("node unreachable");
            co_return PersonalDirectory{me, &writer_};
        }, publish_again()));
    EXPECT_EQ(asked, 1);
    clock_.advance(4.5);
    EXPECT_EQ(asked, 1);
    clock_.advance(0.5);
    EXPECT_EQ(asked, 2);
    EXPECT_FALSE(agreement.done());
    clock_.advance(5.0);
    EXPECT_TRUE(agreement.done());
    // a.txt already agreed and was not written again. Just the differing entry was corrected.
    EXPECT_EQ(writer_.entries, (std::map<std::string, grid::Capability>{{"b.txt", b.capability}}));
}

TEST_F(CedarFileTest, the_agreement_publishes_again_a_snapshot_the_node_lost_and_links_it) {
    write_file(cedar_dir() / "a.txt", "a");
    auto stored = run(io_, snapshots_->add_file(cedar_dir() / "a.txt").wait());
    // Published past the machine: the snapshot is recorded as current, yet it has no link and its
    // row stays in the store.
    uploader_.publish(stored);  // answered and recorded, then lost by the node before any link
    writer_.failures = 1;
    writer_.failure = std::make_exception_ptr(grid::LinkedObjectNotStored("a.txt", grid::GroveAPIError(409, "lost")));
    // Its listing is empty, so a.txt counts as missing from the personal directory and the
    // agreement tries to link it.
    auto me = std::make_shared<FakeParticipant>("alice", true);
    auto agreement = testing::start(
        io_, maybe_update_personal_dmd_to_local(
                 clock_, *config_folder_,
                 [&]() -> asio::awaitable<PersonalDirectory> { co_return PersonalDirectory{me, &writer_}; },
                 publish_again()));
    settle();
    EXPECT_TRUE(agreement.done());
    EXPECT_EQ(published_again_, 1);
    // The link carries the capability of the second publication, and the database below agrees
    // with it. The first one, which the node lost, is referred to nowhere.
    EXPECT_EQ(writer_.entries.at("a.txt"), stored->remote_snapshot->capability);
    EXPECT_EQ(config_folder_->get_remotesnapshot("a.txt"), stored->remote_snapshot->capability);
    // Still stored: the file's machine uploads it again and removes it once the folder runs.
    EXPECT_TRUE(stored_locally("a.txt"));
}

}  // namespace
}  // namespace cedar::engine
