// A bound on the connections one listener keeps open at once, so that a flood
// of connections from another local process never takes the descriptors that
// files, the database and the program's own outgoing connections need.
//
// Every accepted connection asks for a place before it is served. While
// places are free it gets one. When all are taken, an idle connection is
// closed to make room: first the one that has waited longest for its first
// request (a client that connected and never spoke), then the one that has
// waited longest for its next request (a kept-alive client); when none is
// waiting, the newcomer is refused and its caller closes it at once. Closed connections leave as soon as their own task ends, so the
// open count passes the bound by at most a few of them for a moment.
#pragma once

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
  struct Entry {
    std::function<void()> close;
    std::uint64_t idle_since = 0;  // 0: busy
    bool served = false;           // has had a request
    bool closing = false;
  };
  struct State {
    std::mutex mutex;
    std::list<Entry> entries;
    std::uint64_t clock = 0;
  };

 public:
  // One connection's place; dropping it frees the place.
  class Place {
   public:
    Place(std::shared_ptr<State> state, std::list<Entry>::iterator entry)
        : state_(std::move(state)), entry_(entry) {}
    ~Place();
    Place(const Place&) = delete;
    Place& operator=(const Place&) = delete;
    // Waiting for a request: may be closed for a newcomer, the longest
    // waiting first, those still waiting for their first request before
    // those that have had one.
    void idle();
    // Working on a request, or holding a stream: never closed for a
    // newcomer. A connection that was busy counts as served from then on.
    void busy();

   private:
    std::shared_ptr<State> state_;
    std::list<Entry>::iterator entry_;
  };

  explicit ConnectionLimit(std::size_t places) : places_(places < 1 ? 1 : places) {}

  // A place for a new connection, which `close` ends (called at most once,
  // from the admitting thread); nothing when it must be refused. A newcomer
  // starts busy.
  std::unique_ptr<Place> admit(std::function<void()> close);

  std::size_t places() const { return places_; }
  // Connections holding a place now.
  std::size_t open() const;

 private:
  const std::size_t places_;
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace velmora::net
