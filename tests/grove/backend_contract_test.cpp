// The storage backend's contract (grove/backend.h) as one table of cases, each run against the
// local store and against a pool of a real throwaway storage cluster (support/ceph_cluster.h).
// A second gateway on the same storage is a second backend on the same pool (for the local
// store, the same backend: it has no other gateway).
#include "config/temp_dir.h"
#include "fs/files.h"
#include "grid/base32.h"
#include "grid/hashutil.h"
#include "grove/backend.h"
#include "grove/local_backend.h"
#include "grove/rados_backend.h"
#include "grove/sealed.h"
#include "support/ceph_cluster.h"
#include "support/loop.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace cedar::grove {
namespace contract {
namespace {

using cedar::testing::run;
using LinkResult = Backend::LinkResult;
using OnExisting = Backend::OnExisting;

enum class Kind { local, rados };

std::string random_bytes(std::size_t n) {
    std::string bytes(n, '\0');
    randombytes_buf(bytes.data(), n);
    return bytes;
}

// The storage index is derived from the key, so the two belong together, and a fresh random key
// names an object that no other case has stored.
ImmutableRef new_immutable() {
    auto key = random_bytes(16);
    return {grid::storage_index_from_key(key), key};
}

// The enabler is kept apart from the ref because reading needs only the ref, while a change needs
// both; tests can then pair a valid ref with a wrong enabler.
struct Directory {
    DirectoryRef ref;
    std::string enabler;
};

// Derives everything from one random write key: the read key comes from it, the storage index from
// the read key, and the enabler from the write key again. The fingerprint is simply 32 random
// bytes, which is enough because the backend only has to compare it.
Directory new_directory() {
    auto writekey = random_bytes(16);
    auto readkey = grid::readkey_from_writekey(writekey);
    return {{grid::storage_index_from_readkey(readkey), random_bytes(32), readkey}, write_enabler(writekey)};
}

// Only the size varies. Callers pass the length of the content they store with it, such as 5 for
// "hello".
ImmutableFields fields_of(std::size_t size) { return {std::string(32, 'u'), 1, 1, size, false}; }

// A backend may answer with the bytes themselves or with the path of a file that holds them; the
// cases accept either and compare only the content.
std::string content_of(const Backend::Stored& stored) {
    if (auto* bytes = std::get_if<std::string>(&stored.content)) {
        return *bytes;
    }
    return fs::read_file(std::get<std::filesystem::path>(stored.content));
}

// The pool that this process's rados cases share (storage indexes are random, so cases do not
// meet in it).
const std::string& shared_pool() {
    // The pool is made at the first call, so a run of local cases alone does not ask the cluster
    // for one.
    static const std::string pool = cedar::testing::CephCluster::shared().new_pool("contract");
    return pool;
}

// Everything one case needs: a loop, a scratch directory and one or two backends on the same
// storage. The helpers drive each coroutine to its end on this loop, so a case reads as plain
// sequential code.
class Contract {
public:
    // The backend is opened in the body, not in the initializer list, because open() uses opened_,
    // which is declared after first and would not be initialized yet.
    explicit Contract(Kind kind) : kind(kind) { first = open(); }
    // stop() is a coroutine and needs the loop, so it is run here, while io and both backends
    // still exist.
    ~Contract() {
        if (second_) {
            run(io, second_->stop());
        }
        run(io, first->stop());
    }

    // Local backends use one fixed store directory. Each rados backend gets a scratch directory of
    // its own, tmp0 and then tmp1, so that two gateways have only the pool in common.
    std::unique_ptr<Backend> open() {
        if (kind == Kind::local) {
            return std::make_unique<LocalBackend>(io.get_executor(), dir.path() / "store");
        }
        auto& cluster = cedar::testing::CephCluster::shared();
        return std::make_unique<RadosBackend>(
            io.get_executor(), RadosSettings{cluster.conf(), shared_pool(), "",
                                             dir.path() / ("tmp" + std::to_string(opened_++))});
    }
    // Another gateway on the same storage.
    Backend& second() {
        if (kind == Kind::local) {
            return *first;
        }
        // Opened on first use and then kept, so repeated calls within a case mean the same
        // gateway.
        if (!second_) {
            second_ = open();
        }
        return *second_;
    }

    // Gives one result per link, in the order of the links. The default time serves the cases that
    // do not look at timestamps.
    std::vector<LinkResult> link(Backend& backend, const Directory& d, std::vector<Backend::Link> links,
                                 double now = 100) {
        return run(io, backend.link(d.ref, d.enabler, std::move(links), now));
    }
    // Asks the first backend even when the change went through the second, so a change that is not
    // visible across gateways shows up here. For a directory that is not found, value() throws and
    // the case fails.
    std::int64_t generation(const Directory& d) { return run(io, first->find_directory(d.ref)).value(); }
    // The order is left as the backend gave it, so comparing with a sorted list also checks the
    // ordering.
    std::vector<std::string> names(const Directory& d) {
        std::vector<std::string> names;
        for (auto& entry : run(io, first->entries(d.ref))) {
            names.push_back(entry.name);
        }
        return names;
    }

    Kind kind;
    // The loop and the directory are declared before the backends, so they are destroyed after
    // them.
    asio::io_context io;
    cedar::testing::TempDir dir;
    std::unique_ptr<Backend> first;

private:
    std::unique_ptr<Backend> second_;
    int opened_ = 0;
};

// The name becomes part of a gtest test name, so it may hold only letters, digits and underscores
// and must be unique in the table.
struct ContractCase {
    const char* name;
    std::function<void(Contract&)> body;
};

// A new entry here yields one local and one rados test without further registration. The table is
// a function-local static, so it is ready whenever gtest asks for its size or a name, and the
// references handed out stay valid.
const std::vector<ContractCase>& cases() {
    static const std::vector<ContractCase> table = {
        {"immutable_objects_are_stored_once_read_back_whole_and_missing_ones_are_absent",
         [](Contract& c) {
             auto& b = *c.first;
             auto one = new_immutable();
             EXPECT_TRUE(run(c.io, b.store_small({one, fields_of(5), "hello"})));
             // True means that this call stored the object, false that it was there already; a
             // repeat is an ordinary answer, not an error.
             EXPECT_FALSE(run(c.io, b.store_small({one, fields_of(5), "hello"})));
             EXPECT_TRUE(run(c.io, b.has_immutable(one.storage_index)));
             auto stored = run(c.io, b.read_immutable(one));
             ASSERT_TRUE(stored);
             EXPECT_EQ(stored->fields, fields_of(5));
             EXPECT_EQ(content_of(*stored), "hello");

             auto missing = new_immutable();
             EXPECT_FALSE(run(c.io, b.has_immutable(missing.storage_index)));
             // A missing object gives an empty result rather than an exception.
             EXPECT_FALSE(run(c.io, b.read_immutable(missing)));

             // A batch skips what is stored already and stores the rest.
             auto two = new_immutable();
             auto three = new_immutable();
             run(c.io, b.store_small_many({{one, fields_of(5), "hello"},
                                           {two, fields_of(3), "two"},
                                           {three, fields_of(5), "three"}}));
             EXPECT_EQ(content_of(*run(c.io, c.second().read_immutable(two))), "two");
             EXPECT_EQ(content_of(*run(c.io, c.second().read_immutable(three))), "three");
             // Of the three indexes asked for, only the stored ones come back, again through the
             // other gateway.
             EXPECT_EQ(run(c.io, c.second().stored_immutables(
                                     {one.storage_index, missing.storage_index, three.storage_index})),
                       (std::set{one.storage_index, three.storage_index}));
         }},
        {"a_large_object_is_stored_once_and_read_back_whole",
         [](Contract& c) {
             auto& b = *c.first;
             // Larger than the shared backend's chunks, and not a multiple of them.
             auto content = random_bytes(9 * 1024 * 1024 + 17);
             auto ref = new_immutable();
             auto upload = b.new_large_object();
             // The 9437201 bytes arrive in two uneven pieces, 1000 and 9436201, so the upload has
             // to join writes that do not match its own chunk size.
             upload->write(std::string_view(content).substr(0, 1000));
             upload->write(std::string_view(content).substr(1000));
             EXPECT_TRUE(run(c.io, b.store_large(ref, fields_of(content.size()), std::move(upload))));
             // The same content in a single write under the same ref: how the bytes were split
             // plays no part, and the second store reports false.
             auto again = b.new_large_object();
             again->write(content);
             EXPECT_FALSE(run(c.io, b.store_large(ref, fields_of(content.size()), std::move(again))));
             for (auto* gateway : {&c.second(), c.first.get()}) {
                 auto stored = run(c.io, gateway->read_immutable(ref));
                 ASSERT_TRUE(stored);
                 EXPECT_EQ(stored->fields, fields_of(content.size()));
                 // Compared inside EXPECT_TRUE because EXPECT_EQ would print both strings, over 9
                 // MiB each, on a failure.
                 EXPECT_TRUE(content_of(*stored) == content);
             }
         }},
        {"linking_creates_replaces_or_refuses_and_moves_the_generation_once_per_change",
         [](Contract& c) {
             auto d = new_directory();
             run(c.io, c.first->create_directory(d.ref, d.enabler));
             // An empty directory has a generation too; it is the baseline for the comparisons
             // below.
             auto g0 = c.generation(d);
             EXPECT_TRUE(c.names(d).empty());

             // The links are given as b, a but must be listed as a, b later. Time 10 becomes their
             // creation time, which the replacement at time 30 has to preserve.
             EXPECT_EQ(c.link(*c.first, d, {{"b", "URI:LIT:b", OnExisting::refuse}, {"a", "URI:LIT:a"}}, 10),
                       (std::vector{LinkResult::created, LinkResult::created}));
             auto g1 = c.generation(d);
             // Only growth is asserted, not a step of one, because the first change after opening
             // may jump further.
             EXPECT_GT(g1, g0);

             // Refused alone: nothing changes, not even the generation.
             EXPECT_EQ(c.link(*c.first, d, {{"a", "URI:LIT:x", OnExisting::refuse}}, 20),
                       std::vector{LinkResult::refused_existing});
             EXPECT_EQ(c.generation(d), g1);

             // One change of three: a refusal among links that are made.
             EXPECT_EQ(
                 c.link(c.second(), d,
                        {{"a", "URI:LIT:a2", OnExisting::replace},
                         {"b", "URI:LIT:x", OnExisting::refuse},
                         {"c", "URI:LIT:c", OnExisting::refuse}},
                        30),
                 (std::vector{LinkResult::replaced, LinkResult::refused_existing, LinkResult::created}));
             auto g2 = c.generation(d);
             EXPECT_GT(g2, g1);

             auto entries = run(c.io, c.first->entries(d.ref));
             ASSERT_EQ(entries.size(), 3u);
             // Entries come back sorted by name, whichever change or gateway made them.
             EXPECT_EQ(entries[0].name, "a");
             EXPECT_EQ(entries[0].child, "URI:LIT:a2");
             auto metadata = nlohmann::json::parse(entries[0].metadata);
             EXPECT_EQ(metadata["linkcrtime"], 10);  // kept from its creation
             EXPECT_EQ(metadata["linkmotime"], 30);
             EXPECT_EQ(entries[1].name, "b");
             // The refused link left b with its first child although its neighbours in the same
             // change went through: a refusal concerns one link, not the whole change.
             EXPECT_EQ(entries[1].child, "URI:LIT:b");
             EXPECT_EQ(entries[2].name, "c");
         }},
        {"a_directory_is_found_only_with_its_fingerprint_and_changes_need_one",
         [](Contract& c) {
             auto d = new_directory();
             run(c.io, c.first->create_directory(d.ref, d.enabler));
             // Only the fingerprint is altered. Storage index, read key and enabler remain right,
             // so the refusals below can come from nothing else.
             auto forged = d;
             forged.ref.fingerprint = random_bytes(32);
             // A lookup answers with an empty result, whereas linking and listing throw, since
             // they cannot go on without the directory.
             EXPECT_FALSE(run(c.io, c.first->find_directory(forged.ref)));
             EXPECT_THROW(c.link(*c.first, forged, {{"n", "URI:LIT:n"}}), NoSuchDirectory);
             EXPECT_THROW(run(c.io, c.first->entries(forged.ref)), NoSuchDirectory);
             // A directory that was never created gives the same answers as one with a wrong
             // fingerprint, so a caller cannot tell the two apart.
             auto missing = new_directory();
             EXPECT_FALSE(run(c.io, c.first->find_directory(missing.ref)));
             EXPECT_THROW(c.link(*c.first, missing, {{"n", "URI:LIT:n"}}), NoSuchDirectory);
         }},
        {"concurrent_links_from_two_gateways_all_land_or_are_refused_by_name",
         [](Contract& c) {
             auto d = new_directory();
             run(c.io, c.first->create_directory(d.ref, d.enabler));
             // After a first change (the local store's first one after opening starts a new range of
             // generations), each change moves the generation by one: none is lost in a race.
             c.link(*c.first, d, {{"first", "URI:LIT:first"}});
             auto before = c.generation(d);
             // All eight changes are started before the first one is waited for, so that they can
             // overlap.
             std::vector<async::Task<std::vector<LinkResult>>> links;
             std::vector<std::string> expected;
             for (int i = 0; i < 8; ++i) {
                 // Even numbers go through the first gateway and odd ones through the second; with
                 // the local store both are the same backend.
                 auto& gateway = i % 2 == 0 ? *c.first : c.second();
                 auto name = "n" + std::to_string(i);
                 expected.push_back(name);
                 // Each change carries a name of its own next to the contested "same". The own
                 // name always makes it a real change, so it moves the generation even when "same"
                 // is refused.
                 links.push_back(cedar::testing::start(
                     c.io,
                     gateway.link(d.ref, d.enabler,
                                  {{name, "URI:LIT:" + name}, {"same", "URI:LIT:same", OnExisting::refuse}},
                                  1)));
             }
             // Exactly one of the eight may win "same". Two winners would mean that the check for
             // an existing name and the write were not one step.
             int created_same = 0;
             for (auto& link : links) {
                 auto results = run(c.io, link.wait());
                 EXPECT_EQ(results[0], LinkResult::created);
                 created_same += results[1] == LinkResult::created ? 1 : 0;
             }
             EXPECT_EQ(created_same, 1);
             // "first" sorts before n0 to n7 and "same" after them, so the expected list is
             // already in listing order.
             expected.insert(expected.begin(), "first");
             expected.push_back("same");
             EXPECT_EQ(c.names(d), expected);
             // Eight changes must add exactly 8; an update overwritten by a racing one would leave
             // the number lower.
             EXPECT_EQ(c.generation(d), before + static_cast<std::int64_t>(links.size()));
         }},
        {"a_listing_since_a_generation_holds_at_least_what_changed_after_it",
         [](Contract& c) {
             auto d = new_directory();
             run(c.io, c.first->create_directory(d.ref, d.enabler));
             c.link(*c.first, d, {{"a", "URI:LIT:a"}, {"b", "URI:LIT:b"}});
             auto g1 = c.generation(d);
             // After g1, b is replaced and c is new while a stays untouched, so the changes since
             // g1 are b and c.
             c.link(*c.first, d, {{"b", "URI:LIT:b2"}, {"c", "URI:LIT:c"}});
             auto names = [](const Backend::Listing& listing) {
                 std::vector<std::string> result;
                 for (const auto& entry : listing.entries) result.push_back(entry.name);
                 return result;
             };
             // Without a starting generation the listing is whole, and it carries the generation
             // it belongs to.
             auto whole = run(c.io, c.second().list(d.ref, std::nullopt));
             EXPECT_FALSE(whole.changes_only);
             EXPECT_EQ(whole.generation, c.generation(d));
             EXPECT_EQ(names(whole), (std::vector<std::string>{"a", "b", "c"}));
             // A backend that keeps track lists only the changes; one that does not, everything.
             auto since = run(c.io, c.second().list(d.ref, g1));
             // The local store keeps track; the shared pool lists everything.
             EXPECT_EQ(since.changes_only, c.kind == Kind::local);
             // The reported generation is the current one whether the listing is whole or holds
             // only changes.
             EXPECT_EQ(since.generation, c.generation(d));
             const std::vector<std::string> changed{"b", "c"}, all{"a", "b", "c"};
             EXPECT_EQ(names(since), since.changes_only ? changed : all);
             // b is at index 0 among the changes {b, c} and at index 1 in the whole list {a, b,
             // c}.
             EXPECT_EQ(since.entries[since.changes_only ? 0 : 1].child, "URI:LIT:b2");
             // Nothing is newer than the current generation, so a listing of changes must be
             // empty; a backend that lists everything may still return all entries.
             auto current = run(c.io, c.second().list(d.ref, c.generation(d)));
             if (current.changes_only) {
                 EXPECT_TRUE(current.entries.empty());
             }
             // Passing a generation does not get round the fingerprint check.
             auto forged = d;
             forged.ref.fingerprint = random_bytes(32);
             EXPECT_THROW(run(c.io, c.first->list(forged.ref, g1)), NoSuchDirectory);
         }},
        {"a_large_directory_is_listed_whole_and_in_order",
         [](Contract& c) {
             // More entries than the shared backend lists per request, linked in one change.
             auto d = new_directory();
             run(c.io, c.first->create_directory(d.ref, d.enabler));
             std::vector<Backend::Link> links;
             std::vector<std::string> expected;
             // Counting down hands the links over in reverse, so the sorted result has to come
             // from the backend and not from the order of insertion.
             for (int i = 2999; i >= 0; --i) {
                 // Padding to four digits makes text order equal number order: entry-0009 sorts
                 // before entry-0010, while entry-9 would sort after entry-10.
                 auto name = fmt::format("entry-{:04}", i);
                 links.push_back({name, "URI:LIT:" + name});
                 expected.insert(expected.begin(), name);
             }
             c.link(*c.first, d, std::move(links));
             EXPECT_EQ(c.names(d), expected);
         }},
        {"the_change_observer_hears_each_change_with_its_new_generation",
         [](Contract& c) {
             std::vector<std::pair<std::string, std::int64_t>> heard;
             c.first->set_change_observer([&](const std::string& storage_index, std::int64_t generation) {
                 heard.emplace_back(storage_index, generation);
             });
             auto d = new_directory();
             run(c.io, c.first->create_directory(d.ref, d.enabler));
             c.link(*c.first, d, {{"a", "URI:LIT:a"}});
             c.link(*c.first, d, {{"a", "URI:LIT:a", OnExisting::refuse}});
             // Of the three steps only the link that was made is announced. The observer was set
             // before the directory was created, so this also shows that neither creation nor a
             // refused link is reported.
             ASSERT_EQ(heard.size(), 1u);
             EXPECT_EQ(heard[0], std::pair(d.ref.storage_index, c.generation(d)));
         }},
    };
    return table;
}

// The parameter is a backend kind and a position in cases().
class BackendContract : public ::testing::TestWithParam<std::tuple<Kind, std::size_t>> {};

// Each test gets a Contract of its own, whose destructor stops the backends even when a failed
// ASSERT has left the case body early.
TEST_P(BackendContract, holds) {
    auto [kind, index] = GetParam();
    Contract contract(kind);
    cases()[index].body(contract);
}

INSTANTIATE_TEST_SUITE_P(Backends, BackendContract,
                         ::testing::Combine(::testing::Values(Kind::local, Kind::rados),
                                            ::testing::Range<std::size_t>(0, cases().size())),
                         [](const auto& info) {
                             // The kind goes in front because both backends run the same cases:
                             // index 1 gives
                             // local_a_large_object_is_stored_once_and_read_back_whole and the
                             // same name with rados_.
                             return std::string(std::get<0>(info.param) == Kind::local ? "local_"
                                                                                       : "rados_") +
                                    cases()[std::get<1>(info.param)].name;
                         });

// What only a backend shared with other gateways has to do: refuse a change that does not
// carry the directory's write enabler (a gateway holding only a read capability).
TEST(RadosBackend, a_change_without_the_directory_write_enabler_is_refused_and_changes_nothing) {
    Contract c(Kind::rados);
    auto d = new_directory();
    run(c.io, c.first->create_directory(d.ref, d.enabler));
    c.link(*c.first, d, {{"a", "URI:LIT:a"}});
    auto g = c.generation(d);
    // Tried with no enabler and with a well-formed one that belongs to another write key.
    for (std::string enabler : {std::string(), write_enabler(random_bytes(16))}) {
        EXPECT_THROW(
            run(c.io, c.second().link(d.ref, enabler, {{"a", "URI:LIT:evil"}, {"b", "URI:LIT:b"}}, 1)),
            WriteRefused);
    }
    // The refused change would have replaced a and added b. The unchanged generation, the single
    // entry and its old child together show that no part of it was applied.
    EXPECT_EQ(c.generation(d), g);
    auto entries = run(c.io, c.first->entries(d.ref));
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].child, "URI:LIT:a");
}

// The pool holds what a gateway wrote, but whoever can write to the pool could alter it: a
// gateway must refuse what it did not write rather than serve it.
TEST(RadosBackend, an_object_or_entry_altered_in_the_pool_is_refused_not_served) {
    Contract c(Kind::rados);
    auto& cluster = cedar::testing::CephCluster::shared();
    const auto& pool = shared_pool();
    auto object = new_immutable();
    run(c.io, c.first->store_small({object, fields_of(11), "hello world"}));
    auto d = new_directory();
    run(c.io, c.first->create_directory(d.ref, d.enabler));
    c.link(*c.first, d, {{"a", "URI:LIT:a"}, {"b", "URI:LIT:b"}});

    // Repeats the backend's naming of pool objects, "i." for immutable objects and "d." for
    // directories, each followed by the storage index in base32. If that naming changes, the rados
    // commands here must follow.
    auto oid = "i." + grid::base32_encode(object.storage_index);
    auto copy = c.dir.path() / "object";
    cluster.rados({"-p", pool, "get", oid, copy.string()});
    auto bytes = fs::read_file(copy);
    // One flipped bit in the middle leaves the length as it was, so a size check alone would not
    // notice.
    bytes[bytes.size() / 2] ^= 1;
    fs::write_file_atomically(copy, bytes,
                              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    cluster.rados({"-p", pool, "put", oid, copy.string()});
    EXPECT_THROW(run(c.io, c.first->read_immutable(object)), BackendError);

    // An entry's sealed record moved under another name's key.
    auto directory_oid = "d." + grid::base32_encode(d.ref.storage_index);
    // Entries are not filed under their plain names; the key of each is computed with the
    // directory's read key, as the gateway does it.
    DirectoryKeys keys(d.ref.read_key);
    auto value = c.dir.path() / "value";
    cluster.rados({"-p", pool, "getomapval", directory_oid, keys.entry_key("a"), value.string()});
    // The bytes now under b are a genuine record that the gateway wrote for a, so a record must be
    // bound to its name for this to be noticed.
    cluster.rados(
        {"-p", pool, "setomapval", directory_oid, keys.entry_key("b"), "--input-file", value.string()});
    // One bad record fails the whole listing; the intact entry a is not returned without it.
    EXPECT_THROW(run(c.io, c.first->entries(d.ref)), BackendError);
}

// The cluster's configuration file with `extra` appended (sections of its own).
std::filesystem::path conf_with(const cedar::testing::TempDir& dir, const std::string& extra) {
    // The file name is fixed, so a second call with the same directory replaces the first file.
    // The test below does so only after the reader that used it has stopped.
    auto path = dir.path() / "client.conf";
    auto text = fs::read_file(cedar::testing::CephCluster::shared().conf()) + "\n" + extra;
    fs::write_file_atomically(path, text,
                              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    return path;
}

// Returns the kind and puts the message in text, so one call serves both checks. When nothing is
// thrown it records a failure and goes on, with text still holding the previous message.
BackendError::Kind kind_of(const std::function<void()>& call, std::string& text) {
    try {
        call();
    } catch (const BackendError& error) {
        text = error.what();
        return error.kind;
    }
    ADD_FAILURE() << "no BackendError";
    return BackendError::Kind::failed;
}

TEST(RadosBackend, the_cluster_failures_are_backend_errors_that_say_what_went_wrong) {
    auto& cluster = cedar::testing::CephCluster::shared();
    asio::io_context io;
    cedar::testing::TempDir dir;
    std::string text;
    // The backends opened here use the same scratch directory one after another; each is gone
    // before the next is opened.
    auto open = [&](const std::filesystem::path& conf, const std::string& pool,
                    const std::string& user = "") {
        return std::make_unique<RadosBackend>(io.get_executor(),
                                              RadosSettings{conf, pool, user, dir.path() / "tmp"});
    };

    // The pool is looked up while the backend is being constructed, so a wrong name shows at start
    // and not at the first request.
    EXPECT_EQ(kind_of([&] { open(cluster.conf(), "no-such-pool"); }, text), BackendError::Kind::pool_missing);
    EXPECT_EQ(text, "The storage pool 'no-such-pool' does not exist");

    // A client that may read the pool but not write to it.
    auto pool = shared_pool();
    auto keyring = dir.path() / "reader.keyring";
    {
        std::string command = "ceph -c " + cluster.conf().string() +
                              " auth get-or-create client.reader mon 'allow r'" +
                              " osd 'allow r pool=" + pool + "' -o " + keyring.string() + " 2>&1";
        // An ASSERT, because the rest of the test needs the keyring that this command writes.
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    // The section name ties the keyring to the user: the "reader" passed to open is client.reader
    // to the cluster.
    auto reader_conf = conf_with(dir, "[client.reader]\nkeyring = " + keyring.string() + "\n");
    {
        auto reader = open(reader_conf, pool, "reader");
        auto object = new_immutable();
        // The lookup gets a real answer, so connection and read access work, and the denial that
        // follows concerns writing alone.
        EXPECT_FALSE(run(io, reader->has_immutable(object.storage_index)));
        EXPECT_EQ(kind_of(
                      [&] {
                          run(io, reader->store_small({object, fields_of(4), "data"}));
                      },
                      text),
                  BackendError::Kind::permission_denied);
        EXPECT_EQ(text, "The storage cluster denied client.reader access to the pool '" + pool +
                            "' (permission denied)");
        // There is no Contract here to stop the backend, so the test does it before the loop and
        // the scratch directory go.
        run(io, reader->stop());
    }

    // Short timeouts turn an unreachable cluster into an error after about two seconds instead of
    // a wait for its return.
    auto quick_conf = conf_with(dir, "[client]\nrados_osd_op_timeout = 2\nrados_mon_op_timeout = 2\n");
    auto backend = open(quick_conf, pool);
    // The cluster is shared with the other tests, so this state has to be undone. The check in
    // between is an EXPECT, which goes on after a mismatch, so set_full(false) is still reached.
    cluster.set_full(true);
    EXPECT_EQ(kind_of(
                  [&] {
                      run(io, backend->store_small({new_immutable(), fields_of(4), "data"}));
                  },
                  text),
              BackendError::Kind::full);
    EXPECT_EQ(text, "The storage pool '" + pool + "' is full");
    cluster.set_full(false);

    // A cluster gone from under a running gateway: its operations time out, and no server counts
    // as connected; once it is back, so is the gateway.
    EXPECT_EQ(run(io, backend->servers())->up, 1u);
    cluster.stop();
    EXPECT_EQ(kind_of(
                  [&] {
                      run(io, backend->store_small({new_immutable(), fields_of(4), "data"}));
                  },
                  text),
              BackendError::Kind::unavailable);
    EXPECT_EQ(text, "The storage cluster cannot be reached (Connection timed out)");
    // The status query still answers while the cluster is gone, with zero servers up instead of an
    // error.
    EXPECT_EQ(run(io, backend->servers())->up, 0u);
    cluster.start();
    // The gateway finds the cluster again on its own, within a few of its operation timeouts.
    auto object = new_immutable();
    bool stored = false;
    // Up to 15 attempts at about two seconds each allow roughly half a minute, and the loop ends
    // at the first success. The same backend object is used throughout, so the recovery is its own
    // and not that of a newly opened one.
    for (int attempt = 0; attempt < 15 && !stored; ++attempt) {
        try {
            stored = run(io, backend->store_small({object, fields_of(4), "data"}));
        } catch (const BackendError& error) {
            // Being unreachable is the only error accepted while the cluster comes back; any other
            // kind fails the test.
            EXPECT_EQ(error.kind, BackendError::Kind::unavailable);
        }
    }
    EXPECT_TRUE(stored);
    run(io, backend->stop());
}

}  // namespace
}  // namespace contract
}  // namespace cedar::grove
