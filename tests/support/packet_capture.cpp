#include "support/packet_capture.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <stdexcept>
#include <tuple>

namespace cedar::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

std::string tcpdump_program() {
    for (const char* candidate : {"/usr/bin/tcpdump", "/usr/sbin/tcpdump", "/sbin/tcpdump"}) {
        if (::access(candidate, X_OK) == 0) {
            return candidate;
        }
    }
    throw std::runtime_error("no tcpdump program (install tcpdump)");
}

// Reads the capture file's numbers in the byte order its header announces.
class Reader {
public:
    explicit Reader(std::string bytes) : bytes_(std::move(bytes)) {}

    bool left(std::size_t size) const { return at_ + size <= bytes_.size(); }
    std::uint32_t u32() {
        auto value = read_le(4);
        return swapped_ ? __builtin_bswap32(static_cast<std::uint32_t>(value)) : static_cast<std::uint32_t>(value);
    }
    std::string_view take(std::size_t size) {
        auto view = std::string_view(bytes_).substr(at_, size);
        at_ += size;
        return view;
    }
    void set_swapped(bool swapped) { swapped_ = swapped; }

private:
    std::uint64_t read_le(std::size_t size) {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < size; ++i) {
            value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes_[at_ + i])) << (8 * i);
        }
        at_ += size;
        return value;
    }

    std::string bytes_;
    std::size_t at_ = 0;
    bool swapped_ = false;
};

unsigned byte(std::string_view data, std::size_t at) { return static_cast<unsigned char>(data[at]); }
unsigned be16(std::string_view data, std::size_t at) { return byte(data, at) << 8 | byte(data, at + 1); }
std::uint32_t be32(std::string_view data, std::size_t at) {
    return static_cast<std::uint32_t>(be16(data, at)) << 16 | be16(data, at + 2);
}

std::string ipv4_text(std::string_view data, std::size_t at) {
    return std::to_string(byte(data, at)) + "." + std::to_string(byte(data, at + 1)) + "." +
           std::to_string(byte(data, at + 2)) + "." + std::to_string(byte(data, at + 3));
}

struct Frame {
    std::string from;
    std::string to;
    std::uint16_t from_port = 0;
    std::uint16_t to_port = 0;
    std::uint32_t seq = 0;
    bool syn = false;
    std::string_view payload;
};

// The TCP segment of an Ethernet frame carrying IPv4, or nothing for any other frame.
std::optional<Frame> tcp_of(std::string_view frame) {
    const std::size_t ethernet = 14;
    if (frame.size() < ethernet + 20 || be16(frame, 12) != 0x0800) {
        return std::nullopt;
    }
    auto ip = frame.substr(ethernet);
    const std::size_t ip_header = (byte(ip, 0) & 0x0f) * 4;
    const std::size_t ip_total = be16(ip, 2);
    if (byte(ip, 9) != 6 || ip_header < 20 || ip_total > ip.size() || ip_total < ip_header + 20) {
        return std::nullopt;
    }
    auto tcp = ip.substr(ip_header, ip_total - ip_header);
    const std::size_t tcp_header = (byte(tcp, 12) >> 4) * 4;
    if (tcp_header < 20 || tcp_header > tcp.size()) {
        return std::nullopt;
    }
    Frame segment;
    segment.from_port = static_cast<std::uint16_t>(be16(tcp, 0));
    segment.to_port = static_cast<std::uint16_t>(be16(tcp, 2));
    segment.from = ipv4_text(ip, 12) + ":" + std::to_string(segment.from_port);
    segment.to = ipv4_text(ip, 16) + ":" + std::to_string(segment.to_port);
    segment.seq = be32(tcp, 4);
    segment.syn = (byte(tcp, 13) & 0x02) != 0;
    segment.payload = tcp.substr(tcp_header);
    return segment;
}

}  // namespace

PacketCapture::PacketCapture(const Namespace& where, const std::string& interface, fs::path file)
    : where_(&where), interface_(interface), file_(std::move(file)) {
    // Immediate mode and -U: each packet reaches the file as it is captured, not when a buffer
    // fills (a capture stopped right after the traffic would miss it); -Z root: the file stays
    // writable.
    auto inside = where.enter();
    tcpdump_ = std::make_unique<wormhole::testing::ChildProcess>(std::vector<std::string>{
        tcpdump_program(), "-i", interface, "-n", "-s", "0", "--immediate-mode", "-U", "-Z", "root", "-w", file_.string()});
    if (!tcpdump_->wait_for_output("listening on", 30s)) {
        throw std::runtime_error("tcpdump did not start:\n" + tcpdump_->output());
    }
}

PacketCapture::~PacketCapture() { stop(); }

namespace {

// Sends one broadcast datagram holding `marker` out of `interface`, from the calling thread's
// namespace. False when the socket cannot be made or the datagram not sent.
bool broadcast(const std::string& interface, const std::string& marker) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return false;
    }
    int on = 1;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(9);  // discard
    to.sin_addr.s_addr = htonl(INADDR_BROADCAST);
    bool sent = ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) == 0 &&
                ::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, interface.c_str(),
                             static_cast<socklen_t>(interface.size() + 1)) == 0 &&
                ::sendto(fd, marker.data(), marker.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
                    static_cast<ssize_t>(marker.size());
    ::close(fd);
    return sent;
}

bool file_holds(const fs::path& file, const std::string& text) {
    std::ifstream in(file, std::ios::binary);
    std::string bytes(std::istreambuf_iterator<char>(in), {});
    return bytes.find(text) != std::string::npos;
}

}  // namespace

void PacketCapture::stop() {
    if (!tcpdump_) {
        return;
    }
    // tcpdump drops what it has not yet read from the kernel when it is told to stop, and under
    // load it lags behind the traffic: a marker sent last, once in the file, says that every
    // packet before it is there too.
    const auto marker = "end of capture " + file_.filename().string() + " " + std::to_string(::getpid());
    if (where_->in([&] { return broadcast(interface_, marker); })) {
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (!file_holds(file_, marker) && std::chrono::steady_clock::now() < deadline &&
               !tcpdump_->wait_for_exit(20ms)) {
        }
    }
    tcpdump_->kill();
    tcpdump_.reset();
}

namespace {

// Calls `each` with every frame of the capture file, in the order captured.
template <class Each>
void for_each_frame(const fs::path& file, Each&& each) {
    std::ifstream in(file, std::ios::binary);
    Reader reader(std::string(std::istreambuf_iterator<char>(in), {}));
    if (!reader.left(24)) {
        throw std::runtime_error("the capture file has no header");
    }
    auto magic = reader.u32();
    if (magic == 0xd4c3b2a1 || magic == 0x4d3cb2a1) {
        reader.set_swapped(true);
    } else if (magic != 0xa1b2c3d4 && magic != 0xa1b23c4d) {
        throw std::runtime_error("not a capture file");
    }
    reader.take(16);
    if (auto link_type = reader.u32(); link_type != 1) {
        throw std::runtime_error("the capture is not of Ethernet frames: link type " + std::to_string(link_type));
    }
    while (reader.left(16)) {
        reader.take(8);
        auto captured = reader.u32();
        reader.u32();
        if (!reader.left(captured)) {
            break;  // tcpdump was stopped while writing its last packet
        }
        each(reader.take(captured));
    }
}

}  // namespace

std::vector<TcpStream> PacketCapture::streams() {
    stop();
    // Each direction of each connection, with the sequence number its next byte has.
    using Key = std::tuple<std::string, std::string>;
    std::map<Key, std::pair<TcpStream, std::optional<std::uint32_t>>> flows;
    std::vector<Key> order;
    for_each_frame(file_, [&](std::string_view frame) {
        auto segment = tcp_of(frame);
        if (!segment) {
            return;
        }
        Key key{segment->from, segment->to};
        auto [found, added] = flows.try_emplace(key);
        auto& [stream, next] = found->second;
        if (added) {
            order.push_back(key);
            stream = TcpStream{segment->from, segment->to, segment->from_port, segment->to_port, {}};
        }
        if (segment->syn) {
            next = segment->seq + 1;
            return;
        }
        if (segment->payload.empty()) {
            return;
        }
        if (!next) {
            next = segment->seq;  // the capture began within the connection
        }
        // Retransmitted bytes are skipped; bytes after a gap (a lost capture) are appended.
        auto behind = std::max<std::int32_t>(0, static_cast<std::int32_t>(*next - segment->seq));
        if (static_cast<std::size_t>(behind) < segment->payload.size()) {
            stream.bytes.append(segment->payload.substr(static_cast<std::size_t>(behind)));
            next = segment->seq + static_cast<std::uint32_t>(segment->payload.size());
        }
    });
    std::vector<TcpStream> result;
    for (const auto& key : order) {
        result.push_back(std::move(flows.at(key).first));
    }
    return result;
}

std::size_t PacketCapture::packets() {
    stop();
    std::size_t count = 0;
    for_each_frame(file_, [&](std::string_view) { ++count; });
    return count;
}

std::vector<const TcpStream*> streams_holding(const std::vector<TcpStream>& streams, const std::string& text) {
    std::vector<const TcpStream*> holding;
    for (const auto& stream : streams) {
        if (stream.bytes.find(text) != std::string::npos) {
            holding.push_back(&stream);
        }
    }
    return holding;
}

}  // namespace cedar::testing
