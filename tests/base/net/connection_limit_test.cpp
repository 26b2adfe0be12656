#include "base/net/connection_limit.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace velmora::net {
namespace {

TEST(ConnectionPlaces, AShareOfTheDescriptorLimitWithinItsBounds) {
  EXPECT_EQ(connection_places(1024, 4, 512), 256u);
  EXPECT_EQ(connection_places(1'048'576, 4, 512), 512u);
  EXPECT_EQ(connection_places(256, 16, 64), 16u);
  EXPECT_EQ(connection_places(20, 16, 64), 8u);
  EXPECT_EQ(connection_places(std::nullopt, 4, 512), 512u);
}

// Places are given while free; past them the connection that has waited
// longest for its peer goes, those that never had a request before those
// that had; with none waiting the newcomer is refused.
TEST(ConnectionLimit, FullMakesRoomFromTheLongestIdleOrRefuses) {
  ConnectionLimit limit(3);
  std::vector<std::string> closed;
  auto admit = [&](std::string name) { return limit.admit([&closed, name] { closed.push_back(name); }); };

  auto a = admit("a");
  auto b = admit("b");
  auto c = admit("c");
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(limit.open(), 3u);

  // All busy: refused, nobody closed.
  EXPECT_FALSE(admit("refused"));
  EXPECT_TRUE(closed.empty());

  // a has been served and waits for its next request; c then b wait for their first.
  a->working();
  a->waiting();
  c->waiting();
  b->waiting();
  auto d = admit("d");
  ASSERT_TRUE(d);
  EXPECT_EQ(closed, std::vector<std::string>{"c"});
  c.reset();  // its task ends
  auto e = admit("e");
  ASSERT_TRUE(e);
  EXPECT_EQ(closed, (std::vector<std::string>{"c", "b"}));
  b.reset();
  auto f = admit("f");
  ASSERT_TRUE(f);
  EXPECT_EQ(closed, (std::vector<std::string>{"c", "b", "a"}));
  a.reset();
  EXPECT_EQ(limit.open(), 3u);

  // Connections told to close but not yet gone never count against
  // newcomers: each newcomer still closes the next waiting one.
  d->waiting();
  e->waiting();
  f->waiting();
  auto g = admit("g");
  auto h = admit("h");
  ASSERT_TRUE(g && h) << "a connection still closing kept its place";
  EXPECT_EQ(closed, (std::vector<std::string>{"c", "b", "a", "d", "e"}));
  EXPECT_EQ(limit.open(), 5u);
  // Its place comes back when the connection is closed, before its task ends.
  d->release();
  e->release();
  EXPECT_EQ(limit.open(), 3u);
  d->waiting();  // what its task still does changes nothing
  d->working();
  d.reset();
  EXPECT_EQ(limit.open(), 3u);
  f->working();
  g->working();
  h->working();
  EXPECT_FALSE(admit("refused")) << "nobody waits";
  f.reset();
  auto i = admit("i");
  ASSERT_TRUE(i) << "f's place came back when it went";
  EXPECT_EQ(closed.size(), 5u);
}

// Waiting for a peer is any wait on it: for a request, for the rest of a
// body, for the peer to take an answer. A connection that works again is
// no longer closed, and how long it waited counts from its first wait.
// A connection learns, as its wait ends, whether its place went to a
// newcomer meanwhile: then it must not go on as if it held one.
TEST(ConnectionLimit, WorkingSaysWhetherThePlaceIsStillHeld) {
  ConnectionLimit limit(1);
  int closes = 0;
  auto a = limit.admit([&] { ++closes; });
  ASSERT_TRUE(a);
  a->waiting();
  EXPECT_TRUE(a->working());
  a->waiting();
  auto b = limit.admit([&] { ++closes; });
  ASSERT_TRUE(b);
  EXPECT_EQ(closes, 1);
  EXPECT_FALSE(a->working()) << "closed for a newcomer, yet told it holds its place";
  EXPECT_TRUE(b->working());
  b->release();
  EXPECT_FALSE(b->working());
}

TEST(ConnectionLimit, AnyWaitForThePeerCountsFromItsStart) {
  ConnectionLimit limit(2);
  std::vector<std::string> closed;
  auto admit = [&](std::string name) { return limit.admit([&closed, name] { closed.push_back(name); }); };
  auto writer = admit("writer");
  auto uploader = admit("uploader");
  ASSERT_TRUE(writer && uploader);
  writer->working();  // it had a request
  uploader->working();
  writer->waiting();    // its answer waits for the peer
  uploader->waiting();  // its body comes slowly
  writer->waiting();    // more of the same wait: still the older one
  auto a = admit("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(closed, std::vector<std::string>{"writer"});
  writer.reset();

  uploader->working();  // the body has come: it works on the request
  a->working();
  EXPECT_FALSE(admit("refused"));
  EXPECT_EQ(closed.size(), 1u);
}

// A share of the places is kept for connections that proved a token: the
// others never take it, and newcomers never close a proven connection while
// the proven ones fit the share.
TEST(ConnectionLimit, ProvenConnectionsKeepTheirShare) {
  ConnectionLimit limit(8, 2);
  EXPECT_EQ(limit.reserved(), 2u);
  std::vector<std::string> closed;
  auto admit = [&](std::string name) { return limit.admit([&closed, name] { closed.push_back(name); }); };

  // The web client's two connections, proven, then waiting for requests
  // longer than anyone else.
  auto web1 = admit("web1");
  auto web2 = admit("web2");
  ASSERT_TRUE(web1 && web2);
  for (auto* p : {&web1, &web2}) {
    (*p)->working();
    (*p)->proven();
    (*p)->waiting();
  }
  // Others fill what is left but the reserve: six places.
  std::vector<std::unique_ptr<ConnectionLimit::Place>> others;
  for (int i = 0; i < 6; ++i) {
    others.push_back(admit("o" + std::to_string(i)));
    ASSERT_TRUE(others.back());
    others.back()->working();
    others.back()->waiting();
  }
  EXPECT_TRUE(closed.empty());
  // A seventh other makes room among the others, never among the proven.
  auto o6 = admit("o6");
  ASSERT_TRUE(o6);
  EXPECT_EQ(closed, std::vector<std::string>{"o0"});
  others.front().reset();
  others.erase(others.begin());

  // With the proven ones gone, a newcomer still takes no more than the others' six places.
  web1.reset();
  web2.reset();
  o6->working();
  auto o7 = admit("o7");
  ASSERT_TRUE(o7);
  EXPECT_EQ(closed, (std::vector<std::string>{"o0", "o1"}));
  EXPECT_EQ(limit.open(), 7u);

  // Working others are never closed: past the others' share a newcomer is refused.
  for (auto& o : others) {
    if (o) o->working();
  }
  o7->working();
  others.front().reset();  // o1's task ends
  EXPECT_FALSE(admit("refused"));

  // Proven connections beyond the share are like any others: a full server
  // closes the longest waiting of them for a newcomer.
  ConnectionLimit small(4, 1);
  std::vector<std::string> gone;
  std::vector<std::unique_ptr<ConnectionLimit::Place>> proven;
  for (const char* name : {"p1", "p2", "p3", "p4"}) {
    proven.push_back(small.admit([&gone, name] { gone.push_back(name); }));
    ASSERT_TRUE(proven.back()) << name;
    proven.back()->working();
    proven.back()->proven();
  }
  auto& p2 = proven[1];
  auto& p3 = proven[2];
  p2->waiting();
  p3->waiting();
  auto newcomer = small.admit([&] { gone.push_back("newcomer"); });
  ASSERT_TRUE(newcomer);
  EXPECT_EQ(gone, std::vector<std::string>{"p2"});
}

// Past the reserve, connections that proved a link give way before those
// that proved the session token; and a link proves nothing while its
// connection waits on another service, which counts as waiting for its peer.
TEST(ConnectionLimit, LinksGiveWayAndProveNothingWhileTheyWaitOnAService) {
  ConnectionLimit limit(4, 2);
  std::vector<std::string> closed;
  auto admit = [&](std::string name) { return limit.admit([&closed, name] { closed.push_back(name); }); };
  auto web = admit("web");
  ASSERT_TRUE(web);
  web->working();
  web->proven();
  web->waiting();  // the web client's kept-alive connection, idle longest
  std::vector<std::unique_ptr<ConnectionLimit::Place>> links;
  for (const char* name : {"l1", "l2", "l3"}) {
    links.push_back(admit(name));
    ASSERT_TRUE(links.back());
    links.back()->working();
    links.back()->linked();
    links.back()->waiting();
  }
  auto n1 = admit("n1");
  ASSERT_TRUE(n1);
  EXPECT_EQ(closed, std::vector<std::string>{"l1"}) << "the session's connection went before a link's";
  links[0]->release();

  // l2 waits on another service: it counts as any other waiting connection
  // and is closed for a newcomer even while the reserve is not full.
  n1->working();
  links[1]->working();
  links[1]->on_service(true);
  links[2]->working();
  auto n2 = admit("n2");
  ASSERT_TRUE(n2);
  EXPECT_EQ(closed, (std::vector<std::string>{"l1", "l2"}));
  links[1]->release();
  // Back from the service, a link proves again; a working connection is never closed.
  links[2]->on_service(true);
  links[2]->on_service(false);
  n2->working();
  web->working();
  EXPECT_FALSE(admit("refused"));
}

}  // namespace
}  // namespace velmora::net
