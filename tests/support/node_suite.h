// A test fixture whose suite shares one real cedar-grove node: started before the suite's first
// test and stopped after its last, so each test pays only for what it does on the node (tests
// that need a clean node call `node_->control(io, "reset")` in their SetUp).
//
// A suite that needs another shape of node defines its own SetUpTestSuite that calls
// `start_node(options)`. `Base` is the fixture the suite builds on otherwise.
#pragma once

#include "support/grove_process.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace cedar::testing {

template <class Base = ::testing::Test>
class NodeSuite : public Base {
protected:
    static void SetUpTestSuite() { start_node(); }
    static void TearDownTestSuite() { node_.reset(); }

    static void start_node(GroveProcess::Options options = {}, const std::string& extra_settings = {}) {
        node_ = std::make_unique<GroveProcess>(options, extra_settings);
    }

    // One slot for every suite of this base: suites run one after another, each starting its own node.
    static inline std::unique_ptr<GroveProcess> node_;
};

}  // namespace cedar::testing
