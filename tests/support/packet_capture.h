// What crossed a network interface, for tests that check what a listener on the path could
// read: tcpdump records every packet on the interface into a file while the capture lives, and
// `streams()` reassembles the TCP payload of each direction of each connection in order, so
// a text split across segments is still found.
#pragma once

#include "support/netns.h"
#include "support/reference_peers.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace cedar::testing {

// The payload one side of a TCP connection sent, in sequence order.
struct TcpStream {
    std::string from;  // "10.213.7.2:40312"
    std::string to;
    std::uint16_t from_port = 0;
    std::uint16_t to_port = 0;
    std::string bytes;
};

class PacketCapture {
public:
    // Starts tcpdump on `interface` inside `where`, writing to `file`, and waits until it
    // captures.
    PacketCapture(const Namespace& where, const std::string& interface, std::filesystem::path file);
    ~PacketCapture();
    PacketCapture(const PacketCapture&) = delete;
    PacketCapture& operator=(const PacketCapture&) = delete;

    // Stops tcpdump once it has written every packet that crossed before the call; further
    // calls do nothing.
    void stop();

    // The TCP streams of the capture (stops it first). Throws on a file that is not a capture
    // of Ethernet frames.
    std::vector<TcpStream> streams();

    // How many packets the file holds, of any kind.
    std::size_t packets();

private:
    const Namespace* where_;
    std::string interface_;
    std::filesystem::path file_;
    std::unique_ptr<wormhole::testing::ChildProcess> tcpdump_;
};

// The streams that carry `text` somewhere in their bytes.
std::vector<const TcpStream*> streams_holding(const std::vector<TcpStream>& streams, const std::string& text);

}  // namespace cedar::testing
