// The folder's upload queue against a real cedar-grove node: what one upload publishes and
// records, a failed upload that does not hold up the others, uploads that overlap, and a stop
// during an upload.
#include "engine/uploader.h"

#include "async/clock.h"
#include "config/folder_fixture.h"
#include "engine/local_snapshot_service.h"
#include "snapshot/remote_format.h"
#include "status/status_client.h"
#include "status/status_service.h"
#include "support/loop.h"
#include "support/node_suite.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>

namespace cedar::engine {
namespace {

using testing::GroveProcess;
using testing::run;

// Messages are kept in arrival order and nothing here clears them, so a match in client_saw may
// come from any moment since the client was connected.
struct RecordingClient final : status::IStatusClient {
    void send_text(std::string message) override { messages.push_back(std::move(message)); }
    std::vector<std::string> messages;
};

class UploaderTest : public testing::NodeSuite<testing::FolderTest> {
protected:
    // The node is reset before the uploader exists, and the client is connected before start(), so
    // whatever the service sends from then on is recorded.
    UploaderTest() {
        node_->control(io_, "reset");
        config_folder_ = folder();
        creator_ = std::make_unique<LocalSnapshotCreator>(*config_folder_, clock_);
        uploader_ = std::make_unique<UploaderService>(io_.get_executor(), *config_folder_,
                                                      status::FolderStatus("default", status_), grove_, clock_);
        status_.client_connected(client_);
        run(io_, uploader_->start());
    }
    // The body runs before the members are destroyed, so stop() still has the loop, the folder and
    // the node client to work with.
    ~UploaderTest() override { run(io_, uploader_->stop()); }

    // The temporary stream is flushed and closed at the end of its statement, so the file is
    // complete before the creator reads it.
    std::shared_ptr<snapshot::LocalSnapshot> snapshot_of(const std::string& name, const std::string& content) {
        std::ofstream(cedar_dir() / name, std::ios::binary) << content;
        return run(io_, creator_->create_local_snapshot(cedar_dir() / name));
    }

    bool client_saw(const std::string& text) const {
        for (const auto& message : client_->messages) {
            if (message.find(text) != std::string::npos) return true;
        }
        return false;
    }

    // Declaration order matters: io_ comes first because the clock and the node client are built
    // on it, and uploader_ comes last so that it is destroyed before the objects it was given.
    asio::io_context io_;
    async::ManualClock clock_{io_, 7000.5};
    status::EventsWebSocketStatusService status_{clock_};
    std::shared_ptr<RecordingClient> client_ = std::make_shared<RecordingClient>();
    grid::GroveClient grove_{io_.get_executor(), grid::read_node_url(node_->node_dir())};
    std::shared_ptr<config::CedarFolderConfig> config_folder_;
    std::unique_ptr<LocalSnapshotCreator> creator_;
    std::unique_ptr<UploaderService> uploader_;
};

TEST_F(UploaderTest, publishes_and_records_the_snapshot) {
    auto local = snapshot_of("a.txt", "hello");
    status_.upload_queued("default", "a.txt");
    auto remote = run(io_, uploader_->upload_snapshot(local).wait());

    EXPECT_EQ(remote.relpath, "a.txt");
    // The same capability must turn up in three places: the returned snapshot, the local snapshot
    // object and the folder's stored record.
    ASSERT_TRUE(local->remote_snapshot.has_value());
    EXPECT_EQ(local->remote_snapshot->capability, remote.capability);
    EXPECT_EQ(config_folder_->get_remotesnapshot("a.txt"), remote.capability);
    EXPECT_TRUE(client_saw(R"("kind": "upload-started")"));

    // What was published reads back, signature checked, with the content.
    auto read_back = run(io_, snapshot::create_snapshot_from_capability(remote.capability, grove_));
    ASSERT_TRUE(read_back.content_cap.has_value());
    EXPECT_EQ(run(io_, grove_.download_file(*read_back.content_cap)), "hello");
}

TEST_F(UploaderTest, a_chain_rebuilt_from_the_database_publishes_every_content) {
    // After a restart nothing is in memory: contents kept in the database are read from their
    // rows, the stashed one from its file.
    const std::vector<std::string> versions{"one", std::string(in_database_threshold + 1, '2'), ""};
    for (const auto& version : versions) snapshot_of("f", version);
    auto rebuilt = config_folder_->get_local_snapshot("f");
    // The older ones gave theirs up as their children were stored; the youngest's is
    // dropped as a restart would.
    rebuilt->content_bytes.reset();
    ASSERT_EQ(rebuilt->parents_local.size(), 1u);
    ASSERT_EQ(rebuilt->parents_local[0]->content_bytes, nullptr);
    auto remote = run(io_, uploader_->upload_snapshot(rebuilt).wait());

    std::vector<std::string> published;
    for (auto cap = std::optional(remote.capability); cap;) {
        auto read_back = run(io_, snapshot::create_snapshot_from_capability(*cap, grove_));
        ASSERT_TRUE(read_back.content_cap.has_value());
        published.insert(published.begin(), run(io_, grove_.download_file(*read_back.content_cap)));
        cap.reset();
        if (!read_back.parents_raw.empty()) cap = grid::Capability::from_string(read_back.parents_raw.front());
    }
    EXPECT_EQ(published, versions);
}

TEST_F(UploaderTest, a_failed_upload_fails_its_requester_only) {
    auto first = snapshot_of("one", "1");
    auto second = snapshot_of("two", "2");
    // The two uploads run side by side: whichever meets the one fault fails, the other is
    // published and recorded.
    node_->control(io_, "faults", R"({"count": 1, "status": 500})");
    auto one = uploader_->upload_snapshot(first);
    auto two = uploader_->upload_snapshot(second);
    ASSERT_TRUE(testing::until(io_, [&] { return one.done() && two.done(); }));
    ASSERT_NE(one.failed(), two.failed());
    const auto& [failed, published] = one.failed() ? std::pair("one", "two") : std::pair("two", "one");
    EXPECT_THROW(config_folder_->get_remotesnapshot(failed), config::NotFound);
    EXPECT_EQ((one.failed() ? two : one).get().relpath, published);
    EXPECT_NO_THROW(config_folder_->get_remotesnapshot(published));
}

TEST_F(UploaderTest, uploads_of_different_files_overlap) {
    std::vector<std::shared_ptr<snapshot::LocalSnapshot>> locals;
    for (const auto* name : {"a", "b", "c"}) locals.push_back(snapshot_of(name, name));
    node_->control(io_, "reset");
    node_->control(io_, "latency", R"({"seconds": 0.5})");
    // Queued as the file machines do, so that the status records each upload's start.
    for (const auto* name : {"a", "b", "c"}) status_.upload_queued("default", name);
    std::vector<async::Completion<snapshot::RemoteSnapshot>> uploads;
    for (const auto& local : locals) uploads.push_back(uploader_->upload_snapshot(local));
    // By the time three requests have reached the node, which holds each, all three uploads
    // have started: one at a time, the first would have made them all.
    ASSERT_TRUE(testing::until(io_, [&] { return node_->requests(io_).size() >= 3; }));
    const auto events = status_.full_state();
    for (const auto* name : {"a", "b", "c"}) {
        EXPECT_TRUE(std::any_of(events.begin(), events.end(), [&](const nlohmann::ordered_json& event) {
            return event.at("kind") == "upload-started" && event.value("relpath", "") == name;
        })) << name << " " << events.dump();
    }
    for (auto& upload : uploads) EXPECT_FALSE(upload.done());
    node_->control(io_, "reset");
    for (auto& upload : uploads) EXPECT_NO_THROW(run(io_, upload.wait()));
}

TEST_F(UploaderTest, stop_cancels_the_upload_in_progress) {
    auto local = snapshot_of("slow", "s");
    node_->control(io_, "reset");
    node_->control(io_, "latency", R"({"seconds": 5})");
    auto done = uploader_->upload_snapshot(local);
    // Until the first request has reached the node, which holds it (asking runs the loop).
    ASSERT_TRUE(testing::until(io_, [&] { return !node_->requests(io_).empty(); }, std::chrono::seconds(30)));
    ASSERT_FALSE(done.done());

    run(io_, uploader_->stop());
    ASSERT_TRUE(done.done());
    EXPECT_THROW(done.get(), async::Cancelled);
    EXPECT_THROW(config_folder_->get_remotesnapshot("slow"), config::NotFound);
    // The local snapshot stays stored for the next start.
    EXPECT_EQ(config_folder_->get_local_snapshot("slow").get(), local.get());
    node_->control(io_, "reset");
    run(io_, uploader_->start());
}

}  // namespace
}  // namespace cedar::engine
