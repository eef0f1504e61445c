// SHA-256 of bulk content (uploads of any size) through libcrypto, which uses the CPU's SHA
// instructions where it has them, fed piece by piece as an upload arrives (grid/hashutil.h
// hashes whole strings, the capability derivations, the same way).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace cedar::grove {

class BulkSha256 {
public:
    BulkSha256();
    ~BulkSha256();
    BulkSha256(const BulkSha256&) = delete;
    BulkSha256& operator=(const BulkSha256&) = delete;

    void update(std::string_view bytes);
    // The 32-byte digest; the hasher is spent afterwards.
    std::string finish();

private:
    struct Context;
    std::unique_ptr<Context> context_;
};

}  // namespace cedar::grove
