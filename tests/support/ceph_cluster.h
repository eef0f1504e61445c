// A real storage cluster for the tests of the shared backend: a throwaway single-host cluster
// (scripts/ceph-test-cluster) in a temporary directory, one per test process, started on first
// use and stopped when the process exits (also when it dies: the script watches this process
// and then removes the cluster's directory).
// Each test takes a pool of its own from it.
//
// A cluster that cannot start is a failure with the script's reason, never a skip: the
// packages are part of the project's setup and CI runs these tests.
//
// Tests may stop, restart and fill the cluster: no other process uses it.
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace cedar::testing {

class CephCluster {
public:
    // This process's cluster, started on the first call. Throws std::runtime_error with the
    // script's reason when it cannot start (then again on every later call, without retrying).
    static CephCluster& shared();

    // Starts a cluster of its own in a new temporary directory.
    CephCluster();
    // Stops it and removes its directory.
    ~CephCluster();
    CephCluster(const CephCluster&) = delete;
    CephCluster& operator=(const CephCluster&) = delete;

    // The configuration file for clients (monitor address, admin keyring) and the keyring.
    const std::filesystem::path& conf() const { return conf_; }
    std::filesystem::path keyring() const { return dir_ / "ceph.client.admin.keyring"; }
    const std::filesystem::path& dir() const { return dir_; }

    // A new pool of size 1, usable when this returns: "p<n>-<hint>".
    std::string new_pool(const std::string& hint = "test");

    // Stops every daemon (the OSDs save their objects) and starts them again, on the same
    // address with the same keys.
    void stop();
    void start();
    bool running() const { return running_; }

    // Makes the OSDs full, so that the cluster refuses writes, or no longer full.
    void set_full(bool full);

    // Runs the `rados` tool on this cluster; throws with its error text when it fails.
    std::string rados(const std::vector<std::string>& arguments) const;
    // The names of the pool's objects, sorted.
    std::vector<std::string> objects(const std::string& pool) const;
    // Every byte the pool holds for clients, as the cluster's operator can read it: each
    // object's content, extended attributes, omap header, keys and values (`rados export`,
    // which writes them unencoded).
    std::string dump(const std::string& pool) const;

private:
    std::string script(const std::vector<std::string>& arguments) const;

    std::filesystem::path dir_;  // a temporary directory
    std::filesystem::path script_;
    std::filesystem::path conf_;
    bool running_ = false;
    int pools_ = 0;
};

}  // namespace cedar::testing
