// A bound on the connections one listener keeps open at once, so that a flood
// of connections from another local process never takes the descriptors that
// files, the database and the program's own outgoing connections need, and
// never takes the places of the program's own clients.
//
// Every accepted connection asks for a place before it is served. A
// connection is either waiting for its peer (for a request, for the rest of
// a body, for the peer to take an answer, for another service it asked on
// its client's behalf) or working (the server works on its request, or it
// holds a stream). While places are free a newcomer gets one. When all are
// taken, a connection waiting for its peer is closed to make room: first the
// one that has waited longest for its first request (a client that connected
// and never spoke), then the one that has waited longest for its peer in any
// other way; when none waits, the newcomer is refused and its caller closes
// it. A connection that proved a token the server issued holds a
// place of the reserved share: those places are never taken by the others,
// and a newcomer never closes such a connection while the proven ones fit
// the share; past it, those that proved a link go before those that proved
// the session token. A link proves nothing while its connection waits on
// another service. A place is given back when its connection is closed
// (release()), not when its task ends, which can be much later on Windows:
// a connection told to close never counts against newcomers, and only a
// backstop as large as the places themselves bounds those not yet closed.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

namespace velmora::net {

// The places a listener gets: `share` of the process's descriptor limit,
// at least 8 and at most `most` (`most` when there is no limit).
std::size_t connection_places(std::optional<std::size_t> descriptor_limit, std::size_t share, std::size_t most);

class ConnectionLimit {
  enum Proof : int { kNone = 0, kLink = 1, kToken = 2 };
  struct Entry {
    explicit Entry(std::function<void()> c) : close(std::move(c)) {}
    std::function<void()> close;
    // When it began to wait for its peer, as an order of waits; 0: working.
    std::atomic<std::int64_t> waiting_since{0};
    std::atomic<bool> served{false};  // has had a request
    std::atomic<int> proof{0};        // a Proof
    std::atomic<bool> on_service{false};
    bool closing = false;  // under the mutex
  };
  struct State {
    std::mutex mutex;
    std::list<Entry> entries;
  };

 public:
  // One connection's place; dropping it frees the place. Its calls come
  // from the connection's own task (one strand).
  class Place {
   public:
    Place(std::shared_ptr<State> state, std::list<Entry>::iterator entry)
        : state_(std::move(state)), entry_(entry) {}
    ~Place() { release(); }
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    // Waiting for its peer: for a request, for more of a body, for the peer
    // to take an answer. It may be closed for a newcomer from now on; how
    // long it has waited counts from the first call after working().
    void waiting();
    // Working on a request, or holding a stream: never closed for a
    // newcomer. A connection that worked counts as served from then on.
    // False when it no longer holds its place: it was closed for a newcomer
    // before this (its close may not have run yet), or released.
    bool working();
    // It proved a token the server issued: from now on it holds a place of
    // the reserved share.
    void proven();
    // It proved a link (an overlay's): the same, but it gives way before
    // those that proved the session token, and not while it waits on
    // another service.
    void linked();
    // It waits on another service for its client (a proxied request), or
    // no longer: a wait for its peer like any other.
    void on_service(bool waits);
    // Its connection is closed: the place is free from now on, whatever the
    // connection's task still has to finish. Later calls do nothing.
    void release();

   private:
    std::shared_ptr<State> state_;
    std::list<Entry>::iterator entry_;
    bool released_ = false;
  };

  // `reserved` of the places are kept for connections that proved a token
  // (at most half of them).
  explicit ConnectionLimit(std::size_t places, std::size_t reserved = 0)
      : places_(places < 1 ? 1 : places), reserved_(std::min(reserved, places_ / 2)) {}

  // A place for a new connection, which `close` ends (called at most once,
  // from the admitting thread); nothing when it must be refused. A newcomer
  // starts working, not proven.
  std::unique_ptr<Place> admit(std::function<void()> close);

  std::size_t places() const { return places_; }
  std::size_t reserved() const { return reserved_; }
  // Connections holding a place now.
  std::size_t open() const;

 private:
  const std::size_t places_;
  const std::size_t reserved_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace velmora::net
