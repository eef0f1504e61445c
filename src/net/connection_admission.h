// ConnectionAdmission: which connections the HTTP server closes so that a client with valid
// credentials always finds room, however many connections others hold open.
//
// The problem: a server that serves a fixed number of connections at once can be filled by
// anyone who can connect. For the daemon's API that is everyone on the machine, and every one
// of them comes from 127.0.0.1, so a cap per peer address alone protects nobody.
//
// The policy:
//   - A connection is untrusted until a request on it was vouched for (the API does so once
//     the bearer token checks out; `trust`). Trusted connections are never closed to make
//     room; they only end by their own time limits.
//   - Untrusted connections have a budget of their own (`max_untrusted`), smaller than the
//     server's connection limit, so the difference is always left to trusted ones, and a
//     smaller budget per peer address (`max_untrusted_per_address`), so that on a network
//     listener one address cannot take the whole budget.
//   - When a new connection arrives and its address is at its budget, or all untrusted
//     connections are, or the server is at its connection limit, one untrusted connection is
//     closed first: of its own address when that address is over its budget, else of any.
//     Only connections that are waiting (for a request to begin, for the rest of a head, or
//     draining before they close) are candidates, never one whose request is being answered.
//     Among them it is the one idle longest, preferring those with no unread input (whose
//     client sent nothing yet that the server has not seen).
//   - The server closes an untrusted connection after answering it (see http_server.h), so an
//     unauthorised client has to connect anew for each request and keeps nothing idle.
// A request with valid credentials thus always gets in: its new connection displaces an idle
// untrusted one, and it becomes trusted as soon as its head has been read.
//
// Status streams and other taken-over connections leave the admission altogether (the server
// forgets them here when a handler takes one over).
//
// Pure bookkeeping: the server closes the connections `make_room` names. Runs on the loop
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace cedar::net {

class ConnectionAdmission {
public:
    using Id = std::uint64_t;

    struct Limits {
        // Connections the server serves at once.
        std::size_t max_connections = 128;
        // Zero: no connection is ever untrusted (a server without credentials to check).
        std::size_t max_untrusted = 0;
        // Zero: no budget per address beyond `max_untrusted`.
        std::size_t max_untrusted_per_address = 0;
    };

    explicit ConnectionAdmission(Limits limits) : limits_(limits) {}

    // Before a new connection from `address` is added: the connections to close to make room
    // for it, forgotten here at once (at most one). `has_unread_input(id)` tells whether the
    // client of `id` has sent bytes the server has not read yet.
    std::vector<Id> make_room(const std::string& address, const std::function<bool(Id)>& has_unread_input);

    // A new connection: untrusted (trusted when untrusted ones have no budget), waiting.
    Id add(std::string address);
    // Forgets a connection that ended, was closed or was taken over; unknown ids are ignored.
    void remove(Id id);

    void trust(Id id);
    bool is_trusted(Id id) const;
    // A busy connection (a request being handled and answered) is never closed to make room;
    // every change counts as activity.
    void set_busy(Id id, bool busy);

    std::size_t size() const { return connections_.size(); }
    std::size_t untrusted() const { return untrusted_; }

private:
    struct Connection {
        std::string address;
        bool trusted = false;
        bool busy = false;
        // When it was last active, in steps of this admission (higher: more recent).
        std::uint64_t active = 0;
    };

    std::size_t untrusted_from(const std::string& address) const;
    // The candidate to close, optionally only among those from `address`; 0 when none.
    Id victim(const std::string* address, const std::function<bool(Id)>& has_unread_input) const;
    void forget(std::map<Id, Connection>::iterator found);

    Limits limits_;
    std::map<Id, Connection> connections_;
    std::size_t untrusted_ = 0;
    std::uint64_t next_id_ = 1;
    std::uint64_t step_ = 0;
};

}  // namespace cedar::net
