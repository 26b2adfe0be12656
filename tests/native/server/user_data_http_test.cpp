// The user data document saved and loaded through the real endpoint and the
// real command table, as the web client does it.
#include <gtest/gtest.h>

#include "platform/files.hpp"
#include "support/server_fixture.hpp"

namespace velmora::server {
namespace {

using lb::http::status;

class UserDataOverHttp : public LocalServerTest {
 protected:
  // Each call opens a fresh raw connection to the test server and posts the body to the named
  // command under the rpc path, with the host and token headers the server expects; an empty
  // optional means no response was read.
  std::optional<lb::http::response<lb::http::string_body>> call(const std::string& name, const std::string& body) {
    RawHttpClient client(server->port());
    client.send(http_request("POST", "/__nevri/rpc/" + name, host(), token_header(), body));
    return client.read_response();
  }
};

TEST_F(UserDataOverHttp, SaveThenLoadKeepsTheStoredValues) {
  const Json values = {{"velq-theme", "dark"}, {"velq-name", "zażółć"}, {"other", 1}};
  // Commands take their arguments as a JSON array, so the values object is sent as its single
  // element.
  auto saved = call("saveUserData", dump_json(Json::array({values})));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->result(), status::ok);
  EXPECT_EQ(saved->body(), "true");

  // The document is on disk, whole.
  auto stored = read_file_limited(ctx->profile_dir / "canonical-user-data.json", 1 << 20);
  ASSERT_TRUE(stored);
  auto doc = parse_json_strict(*stored);
  ASSERT_TRUE(doc) << *stored;

  auto loaded = call("loadUserData", "[]");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->result(), status::ok);
  auto reply = parse_json_strict(loaded->body());
  ASSERT_TRUE(reply);
  // Comparing against the parsed file ties the loaded reply to what was written on disk, not only
  // to what was sent.
  EXPECT_EQ((*reply)["values"], (*doc)["values"]);
  EXPECT_EQ((*reply)["values"]["velq-theme"], "dark");
  EXPECT_EQ((*reply)["values"]["velq-name"], "zażółć");
}

TEST_F(UserDataOverHttp, BadArgumentsAreAnsweredWithAValueNotAnError) {
  // An empty list, a string, null and an array are each refused with a 200 reply whose body is
  // false.
  for (const char* body : {"[]", "[\"text\"]", "[null]", "[[1,2]]"}) {
    SCOPED_TRACE(body);
    auto res = call("saveUserData", body);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->result(), status::ok);
    EXPECT_EQ(res->body(), "false");
  }
  // None of the refused saves wrote the document.
  EXPECT_FALSE(std::filesystem::exists(ctx->profile_dir / "canonical-user-data.json"));
}

}  // namespace
}  // namespace velmora::server
