/*
 * Runs http_send against a local scripted server and checks both sides of the exchange: the
 * response or failure the caller gets, and the requests and connections the server saw. The
 * server's view matters most where something must not happen, such as reusing a connection or
 * sending a rejected header. The time-out tests shorten one limit and leave the others long, so
 * that only the limit under test can fire. The last two tests cover the text helpers, which need
 * no server.
 */
#include "dataset/http_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "dataset/testdata/fake_http_server.h"

namespace qz4::dataset {
namespace {

using fakes::FakeHttpServer;
using fakes::FakeReply;
using fakes::scripted;
using ::testing::HasSubstr;
using ::testing::Not;

// Time-outs far longer than any exchange with the local server takes, however loaded the
// machine; the tests of the time-outs set their own.
HttpRequest post_to(const std::string& url) {
  // What is not set here keeps its default: no total time-out, up to five redirects and an empty
  // body, which a POST still sends.
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.connect_timeout = std::chrono::milliseconds(60'000);
  r.idle_timeout = std::chrono::milliseconds(60'000);
  return r;
}

TEST(HttpClientTest, SendsMethodTargetHeadersInOrderAndBody) {
  FakeHttpServer server(scripted({FakeReply::answer(200, R"({"ok":true})")}));
  HttpRequest request = post_to(server.url() + "/resolve?x=1");
  request.headers = {{"Content-Type", "application/json"},
                     {"Accept", "application/json"},
                     {"Authorization", "Bearer t"}};
  request.body = std::string(4000, 'b');  // large enough that libcurl would ask for 100-continue

  auto response = http_send(request);
  ASSERT_TRUE(response.has_value()) << response.error().description;
  EXPECT_EQ(response->status, 200);
  EXPECT_EQ(response->body, R"({"ok":true})");

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/resolve?x=1");
  EXPECT_EQ(seen[0].body, request.body);
  // http_send adds a bare "Expect:" line to its header list, which tells libcurl to leave that
  // header out.
  EXPECT_FALSE(seen[0].header("Expect").has_value());
  std::vector<std::string> ours;
  // libcurl adds headers of its own, such as Host, so only the three set above are picked out, in
  // the order they arrived.
  for (const auto& [name, value] : seen[0].headers) {
    if (name == "Content-Type" || name == "Accept" || name == "Authorization") {
      ours.push_back(name + ": " + value);
    }
  }
  EXPECT_THAT(ours, ::testing::ElementsAre("Content-Type: application/json",
                                           "Accept: application/json", "Authorization: Bearer t"));
}

// A 503 lands in the response and not in the error, so callers have to check the status
// themselves.
TEST(HttpClientTest, ErrorStatusIsAnAnswerWithItsBody) {
  FakeHttpServer server(scripted({FakeReply::answer(503, "busy")}));
  HttpRequest request = post_to(server.url());
  request.method = "GET";
  auto response = http_send(request);
  ASSERT_TRUE(response.has_value());
  EXPECT_EQ(response->status, 503);
  EXPECT_EQ(response->body, "busy");
}

TEST(HttpClientTest, EveryRequestOpensItsOwnConnection) {
  // The server keeps connections open; the client must not reuse them.
  FakeHttpServer server(scripted({FakeReply::answer(200, "{}")}));
  ASSERT_TRUE(http_send(post_to(server.url())).has_value());
  ASSERT_TRUE(http_send(post_to(server.url())).has_value());
  EXPECT_EQ(server.requests().size(), 2u);
  // The request count alone would not reveal reuse, since two requests can share one connection.
  EXPECT_EQ(server.connections(), 2);
}

TEST(HttpClientTest, RefusedConnectionIsATransportFailure) {
  auto response =
      http_send(post_to("http://127.0.0.1:" + std::to_string(fakes::unused_loopback_port())));
  ASSERT_FALSE(response.has_value());
  // The first letter is left out so that both "Connect" and "connect" match in libcurl's text.
  EXPECT_THAT(response.error().description, HasSubstr("onnect"));
}

TEST(HttpClientTest, HangUpWithoutAnswerIsATransportFailure) {
  FakeHttpServer server(scripted({FakeReply::hang_up()}));
  auto response = http_send(post_to(server.url()));
  ASSERT_FALSE(response.has_value());
  // The wording is libcurl's, so only its presence is checked. When the error buffer is empty,
  // http_send falls back to the general text for the code.
  EXPECT_FALSE(response.error().description.empty());
}

// The idle clock starts when the connection is up and restarts with each byte sent or received. If
// 40 of the 100 ms have passed, the next wait is at most 60 ms. The message is written by
// http_send itself, so it can be compared whole.
TEST(HttpClientTest, SilentServerFailsAfterTheIdleTimeout) {
  FakeHttpServer server(scripted({FakeReply::stall_for(std::chrono::seconds(20))}));
  HttpRequest request = post_to(server.url());
  request.idle_timeout = std::chrono::milliseconds(100);
  const auto start = std::chrono::steady_clock::now();
  auto response = http_send(request);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().description,
            "operation timed out after 100 milliseconds without data");
  // libcurl looks at an idle transfer about once a second.
  EXPECT_LT(took, std::chrono::seconds(3));
}

// The idle limit stays at 60 seconds, so only the 150 ms total can end this transfer. That limit
// is libcurl's own, which is why just part of its text is compared. Three seconds leaves room for
// a slow machine and is still far below the 20-second stall.
TEST(HttpClientTest, TotalTimeoutBoundsTheWholeExchange) {
  FakeHttpServer server(scripted({FakeReply::stall_for(std::chrono::seconds(20))}));
  HttpRequest request = post_to(server.url());
  request.total_timeout = std::chrono::milliseconds(150);
  const auto start = std::chrono::steady_clock::now();
  auto response = http_send(request);
  ASSERT_FALSE(response.has_value());
  EXPECT_THAT(response.error().description, HasSubstr("timed out"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
}

TEST(HttpClientTest, SelfSignedCertificateIsRefused) {
  FakeHttpServer server(scripted({FakeReply::answer(200, "{}")}),
                        FakeHttpServer::Transport::kSelfSignedTls);
  auto response = http_send(post_to(server.url()));
  ASSERT_FALSE(response.has_value());
  EXPECT_THAT(response.error().description, HasSubstr("certificate"));
  // The server may see a connection, but verification fails during the handshake, before the
  // request and its headers are sent.
  EXPECT_TRUE(server.requests().empty());
}

// Headers are checked before the transfer starts, so the server sees no connection at all. The
// error gives the header's name and leaves out its value, which may be a credential.
TEST(HttpClientTest, HeaderValueWithLineBreakIsNeverSent) {
  FakeHttpServer server(scripted({FakeReply::answer(200, "{}")}));
  HttpRequest request = post_to(server.url());
  request.headers = {{"Authorization", "Bearer secret\r\nX-Injected: 1"}};
  auto response = http_send(request);
  ASSERT_FALSE(response.has_value());
  EXPECT_EQ(response.error().description, "invalid value for header Authorization");
  EXPECT_THAT(response.error().description, Not(HasSubstr("secret")));
  EXPECT_EQ(server.connections(), 0);
}

// Encoding works byte by byte, so the two UTF-8 bytes of one letter give two escapes: 0xC3 splits
// into 12 and 3 and becomes %C3. A percent sign is encoded too, so text that is already encoded
// would be encoded twice.
TEST(HttpClientTest, PercentEncodeSegment) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"main", "main"},
      {"refs/pr/1", "refs%2Fpr%2F1"},
      {"v1.0-rc_2~x", "v1.0-rc_2~x"},
      {"a b#c?d%e", "a%20b%23c%3Fd%25e"},
      {"\xc3\xa9", "%C3%A9"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(percent_encode_segment(in), want) << in;
}

// In the last case the secret "d" also occurs in the mark. After the first replacement the text is
// "[redacted]d", and the search goes on at index 10, just past the mark. Starting again from the
// front would find the mark's own "d" and never finish.
TEST(HttpClientTest, RedactSecret) {
  EXPECT_EQ(redact_secret("a tok b tok", "tok"), "a [redacted] b [redacted]");
  EXPECT_EQ(redact_secret("nothing here", "tok"), "nothing here");
  EXPECT_EQ(redact_secret("keep", ""), "keep");
  // The mark itself is never searched again.
  EXPECT_EQ(redact_secret("dd", "d"), "[redacted][redacted]");
}

}  // namespace
}  // namespace qz4::dataset
