/*
 * Drives the resolver through real HTTP exchanges with a scripted local server, and through
 * injected look-ups for its environment settings. Harness swaps the pause between attempts for a
 * recorder, so backoff is checked as a list of numbers without waiting. What the server saw, in
 * requests and connections, is the evidence for how often the resolver tried. Larger tests are
 * tables whose rows pair replies with the expected manifest or error text.
 */
#include "dataset/remote_resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <mutex>

#include "core/temp_dir_for_testing.h"
#include "dataset/testdata/fake_http_server.h"
#include "manifest_store/sha256.h"
#include "observe/log.h"

namespace qz4::dataset {
namespace {

using fakes::FakeHttpServer;
using fakes::FakeReply;
using fakes::FakeRequest;
using fakes::scripted;
using std::chrono::milliseconds;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

constexpr std::string_view kHeaderOnly = "schema_version=0\n";
// The canonical form of kValidAnswer: id, location, then empty offset, length and hint columns.
// The two constants must change together, since tests compare one with the result of the other.
constexpr std::string_view kOneRow = "schema_version=0\n0\ta\t\t\t\n";
constexpr std::string_view kValidAnswer = R"({"records":[{"sample_id":0,"location":"a"}]})";

// The returned look-up owns its variables but only borrows `asked`, which must outlive it. Names
// are recorded before the search, so unset variables show up in the list too.
EnvLookup env_of(std::map<std::string, std::string> vars,
                 std::vector<std::string>* asked = nullptr) {
  return [vars = std::move(vars), asked](const char* name) -> std::optional<std::string> {
    if (asked != nullptr) asked->push_back(name);
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A resolver for `server` whose pauses are recorded instead of slept. Its time-out is far longer
// than any exchange with the local server takes, however loaded the machine: these tests wait
// for the server's answers, never for the clock.
struct Harness {
  explicit Harness(const std::string& url, std::uint64_t attempts = 3,
                   std::optional<std::string> token = std::nullopt)
      : resolver(url, std::move(token), milliseconds(60'000), attempts) {
    // The recorder captures `this`, so a Harness must stay where it was built: a copy's resolver
    // would still write into the first object's `sleeps`.
    resolver.set_sleeper([this](milliseconds d) { sleeps.push_back(d.count()); });
  }
  RemoteHttpSourceResolver resolver;
  std::vector<long> sleeps;
};

std::string upper(std::string s) {
  // std::toupper is undefined for negative values, which a plain char can hold, hence the cast to
  // unsigned char first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(RemoteResolverFromEnvTest, WithoutAUsableUrlThereIsNoResolverAndNothingElseIsRead) {
  // The byte 0xff is never valid UTF-8, so that URL counts as unusable just like the blank ones.
  // The time-out variable is set as well, so that reading it would be noticed below.
  for (const char* url : {"", "   ", "\t\n", "\xff"}) {
    std::vector<std::string> asked;
    EXPECT_FALSE(
        RemoteHttpSourceResolver::from_env(
            env_of({{"QZ4_SOURCE_RESOLVER_URL", url}, {"QZ4_SOURCE_RESOLVER_TIMEOUT_MS", "1"}},
                   &asked))
            .has_value());
    EXPECT_THAT(asked, ElementsAre("QZ4_SOURCE_RESOLVER_URL"));
  }
  // The loop covers URLs that are set but unusable; this is the unset one.
  EXPECT_FALSE(RemoteHttpSourceResolver::from_env(env_of({})).has_value());
}

TEST(RemoteResolverFromEnvTest, ReadsTheFourVariablesInOrderWithTheirNumberRules) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::optional<std::string> token;
    long timeout_ms;
    std::uint64_t attempts;
  };
  // The two huge time-outs differ by one but take different paths: 18446744073709551616 does not
  // fit 64 bits and gives the default 5000, while 18446744073709551615 parses and is cut to
  // kMaxTimeout. Likewise "0" is a valid number raised to 1, whereas "-5" and "2x" do not parse
  // and give the defaults.
  const Case cases[] = {
      {{}, std::nullopt, 5000, 3},
      {{{"QZ4_SOURCE_RESOLVER_AUTH_BEARER", " tok "}}, "tok", 5000, 3},
      {{{"QZ4_SOURCE_RESOLVER_AUTH_BEARER", "   "}}, std::nullopt, 5000, 3},
      {{{"QZ4_SOURCE_RESOLVER_AUTH_BEARER", "t\xff"}}, std::nullopt, 5000, 3},
      {{{"QZ4_SOURCE_RESOLVER_TIMEOUT_MS", "0"}}, std::nullopt, 1, 3},
      {{{"QZ4_SOURCE_RESOLVER_TIMEOUT_MS", "abc"}}, std::nullopt, 5000, 3},
      {{{"QZ4_SOURCE_RESOLVER_TIMEOUT_MS", "-5"}}, std::nullopt, 5000, 3},
      {{{"QZ4_SOURCE_RESOLVER_TIMEOUT_MS", "+250"}}, std::nullopt, 250, 3},
      {{{"QZ4_SOURCE_RESOLVER_TIMEOUT_MS", " 75 "}}, std::nullopt, 75, 3},
      {{{"QZ4_SOURCE_RESOLVER_TIMEOUT_MS", ""}}, std::nullopt, 5000, 3},
      {{{"QZ4_SOURCE_RESOLVER_TIMEOUT_MS", "18446744073709551616"}}, std::nullopt, 5000, 3},
      {{{"QZ4_SOURCE_RESOLVER_TIMEOUT_MS", "18446744073709551615"}},
       std::nullopt,
       RemoteHttpSourceResolver::kMaxTimeout.count(),
       3},
      {{{"QZ4_SOURCE_RESOLVER_MAX_ATTEMPTS", "0"}}, std::nullopt, 5000, 1},
      {{{"QZ4_SOURCE_RESOLVER_MAX_ATTEMPTS", "+7"}}, std::nullopt, 5000, 7},
      {{{"QZ4_SOURCE_RESOLVER_MAX_ATTEMPTS", "2x"}}, std::nullopt, 5000, 3},
  };
  for (const Case& c : cases) {
    auto vars = c.vars;
    // The spaces check trimming. The trailing slash must survive in url(), since it is stripped
    // only when the request is built.
    vars["QZ4_SOURCE_RESOLVER_URL"] = "  http://resolver:8080/  ";
    std::vector<std::string> asked;
    auto r = RemoteHttpSourceResolver::from_env(env_of(vars, &asked));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->url(), "http://resolver:8080/");
    EXPECT_EQ(r->auth_bearer(), c.token);
    EXPECT_EQ(r->timeout().count(), c.timeout_ms);
    EXPECT_EQ(r->max_attempts(), c.attempts);
    // All four names are expected in every case, including those a case leaves unset.
    EXPECT_THAT(asked,
                ElementsAre("QZ4_SOURCE_RESOLVER_URL", "QZ4_SOURCE_RESOLVER_AUTH_BEARER",
                            "QZ4_SOURCE_RESOLVER_TIMEOUT_MS", "QZ4_SOURCE_RESOLVER_MAX_ATTEMPTS"));
  }
}

TEST(RemoteResolverTest, PostsTheBaseWithItsHeadersToResolve) {
  FakeHttpServer server(scripted({FakeReply::answer(200, std::string(kValidAnswer))}));
  // Two trailing slashes are added so that the target below proves that both are removed, not just
  // one.
  Harness h(server.url() + "//", 3, "tok");
  // `recursive` is false and `refresh` is true, so swapping the two on the way into the body would
  // show.
  ASSERT_TRUE(h.resolver.index_remote("  gs://bucket/x  ", false, true, true).has_value());

  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/resolve");
  EXPECT_EQ(seen[0].body, R"({"link":"gs://bucket/x","refresh":true,"recursive":false})");
  // The HTTP client may add headers of its own, so only the three the resolver sets are kept.
  // ElementsAre then checks their order and that none is sent twice.
  std::vector<std::string> ours;
  for (const auto& [name, value] : seen[0].headers) {
    if (name == "Content-Type" || name == "Accept" || name == "Authorization") {
      ours.push_back(name + "=" + value);
    }
  }
  EXPECT_THAT(ours, ElementsAre("Content-Type=application/json", "Accept=application/json",
                                "Authorization=Bearer tok"));
}

TEST(RemoteResolverTest, BlankTokenSendsNoAuthorization) {
  FakeHttpServer server(scripted({FakeReply::answer(200, std::string(kValidAnswer))}));
  // Built through from_env because dropping a blank token happens there; the constructor would
  // keep the two spaces as a token.
  auto r = RemoteHttpSourceResolver::from_env(env_of(
      {{"QZ4_SOURCE_RESOLVER_URL", server.url()}, {"QZ4_SOURCE_RESOLVER_AUTH_BEARER", "  "}}));
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->index_remote("gs://b", true, true, false).has_value());
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_FALSE(server.requests()[0].header("Authorization").has_value());
}

TEST(RemoteResolverTest, RetriesOnlyTransportFailuresAnd408And429And5xx) {
  const FakeReply ok = FakeReply::answer(200, std::string(kValidAnswer));
  // `error` is matched as a prefix, because the text after "JSON response: " comes from the
  // parser. `sleeps` lists the pauses in milliseconds, and `requests` is also the expected number
  // of connections.
  struct Case {
    std::string name;
    std::vector<FakeReply> script;
    std::uint64_t attempts;
    std::optional<std::string> error;  // nullopt: success
    std::vector<long> sleeps;
    std::size_t requests;
  };
  // Every script ends with a good answer, so one attempt too many shows up as a success where an
  // error is expected. In "three 503" that answer stands fourth, just beyond the three attempts
  // allowed.
  const Case cases[] = {
      {"three 503",
       {FakeReply::answer(503), FakeReply::answer(503), FakeReply::answer(503), ok},
       3,
       "remote source resolver failed: resolver endpoint returned status 503",
       {50, 100},
       3},
      {"429 then success", {FakeReply::answer(429), ok}, 3, std::nullopt, {50}, 2},
      {"408 and 500 then success",
       {FakeReply::answer(408), FakeReply::answer(500), ok},
       3,
       std::nullopt,
       {50, 100},
       3},
      {"404 at once",
       {FakeReply::answer(404), ok},
       3,
       "remote source resolver failed: resolver endpoint returned status 404",
       {},
       1},
      {"400 at once",
       {FakeReply::answer(400), ok},
       3,
       "remote source resolver failed: resolver endpoint returned status 400",
       {},
       1},
      {"one attempt only",
       {FakeReply::answer(503), ok},
       1,
       "remote source resolver failed: resolver endpoint returned status 503",
       {},
       1},
      {"a success status with a broken body is final",
       {FakeReply::answer(200, "{"), ok},
       3,
       "remote source resolver failed: invalid remote resolver JSON response: ",
       {},
       1},
      {"hang-ups then success",
       {FakeReply::hang_up(), FakeReply::hang_up(), ok},
       3,
       std::nullopt,
       {50, 100},
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server and a new Harness per case start the script, the request list and the recorded
    // pauses afresh.
    FakeHttpServer server(scripted(c.script));
    Harness h(server.url(), c.attempts);
    auto result = h.resolver.index_remote("gs://b", true, true, false);
    if (c.error) {
      ASSERT_FALSE(result.has_value());
      EXPECT_THAT(result.error().to_string(), StartsWith(*c.error));
      EXPECT_EQ(result.error().kind(), SnapshotError::Kind::kRemoteResolver);
    } else {
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      EXPECT_EQ(result->bytes, kOneRow);
    }
    EXPECT_EQ(h.sleeps, c.sleeps);
    // The request count catches a retry that the recorded pauses would miss, such as one made
    // without sleeping.
    EXPECT_EQ(server.requests().size(), c.requests);
    // Every attempt opens its own connection, although the server would keep one open.
    EXPECT_EQ(static_cast<std::size_t>(server.connections()), c.requests);
  }
}

TEST(RemoteResolverTest, LastTransportFailureIsReported) {
  // A single scripted reply serves all three attempts, as the connection count at the end
  // confirms.
  FakeHttpServer server(scripted({FakeReply::hang_up()}));
  Harness h(server.url(), 3);
  auto result = h.resolver.index_remote("gs://b", true, true, false);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().to_string(),
              StartsWith("remote source resolver failed: resolver transport error: "));
  // Three attempts have two gaps; a third entry would mean a pointless wait after the final
  // failure.
  EXPECT_EQ(h.sleeps, (std::vector<long>{50, 100}));
  EXPECT_EQ(server.connections(), 3);
}

TEST(RemoteResolverTest, BackoffDoublesUpToOneSecond) {
  FakeHttpServer server(scripted({FakeReply::answer(500)}));
  Harness h(server.url(), 8);
  ASSERT_FALSE(h.resolver.index_remote("gs://b", true, true, false).has_value());
  // Eight attempts give seven pauses. After 800 the doubled value would be 1600, so the cap holds
  // it at 1000, and it stays there.
  EXPECT_EQ(h.sleeps, (std::vector<long>{50, 100, 200, 400, 800, 1000, 1000}));
}

// The read time-out ends a silent attempt when it runs out, not at libcurl's next once-a-second
// look at the transfer.
TEST(RemoteResolverTest, ReadTimeOutFiresOnTime) {
  constexpr milliseconds kTimeout{300};
  // The slack must stay far below one second; otherwise a time-out that waits for the
  // once-a-second look could still pass.
  constexpr milliseconds kSlack{50};
  struct Case {
    std::string name;
    FakeReply reply;
    milliseconds last_byte;  // when the server goes silent, counted from the request
  };
  const Case cases[] = {
      {"silent after the request", FakeReply::stall_for(std::chrono::seconds(20)), milliseconds(0)},
      // The last byte comes well after the attempt started, so no timer of libcurl's that was
      // set at the start can happen to fire at the right moment.
      {"silent after the head of the answer",
       FakeReply::stall_after(milliseconds(100),
                              "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"records\"",
                              std::chrono::seconds(20)),
       milliseconds(100)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A late wake-up on a loaded machine can delay one attempt; a time-out that fires late does
    // so every time. So the best of three runs must be on time.
    const milliseconds due = c.last_byte + kTimeout;
    // Starting at the maximum guarantees a first run. The loop then stops as soon as one run is on
    // time, so the extra runs are only spent when needed.
    milliseconds best = milliseconds::max();
    for (int run = 0; run < 3 && best >= due + kSlack; ++run) {
      FakeHttpServer server(scripted({c.reply}));
      // Harness is not used because its time-out is a minute. With one attempt the real sleeper is
      // never called, so no backoff adds to the measured time.
      RemoteHttpSourceResolver resolver(server.url(), std::nullopt, kTimeout, 1);
      const auto start = std::chrono::steady_clock::now();
      auto result = resolver.index_remote("gs://b", true, true, false);
      const auto took =
          std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
      ASSERT_FALSE(result.has_value());
      // The number is the idle limit, so it reads 300 in both cases, even though the second lasts
      // about 400 ms from the request.
      EXPECT_EQ(result.error().to_string(),
                "remote source resolver failed: resolver transport error: operation timed out "
                "after 300 milliseconds without data");
      // Checked on every run, since load can delay a time-out but not bring it forward. In the
      // second case `due` is 100 + 300 = 400 ms, so a limit counted from the start of the attempt
      // would fire at 300 and fail here.
      EXPECT_GE(took, due);
      best = std::min(best, took);
    }
    // Only the fastest run has to meet the upper bound: under 350 ms in the first case and under
    // 450 ms in the second.
    EXPECT_LT(best, due + kSlack);
  }
}

TEST(RemoteResolverTest, ZeroAttemptsFailAtOnce) {
  // Nothing has to listen at this address, because the zero count is refused before a request is
  // made. from_env cannot produce this state, as it raises 0 to 1; only the constructor can.
  RemoteHttpSourceResolver r("http://127.0.0.1:9", std::nullopt, milliseconds(10), 0);
  auto result = r.index_remote("gs://b", true, true, false);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(),
            "remote source resolver failed: resolver request exhausted retries");
}

TEST(RemoteResolverTest, BuildsTheManifestFromTheAnswer) {
  // Computed from the expected bytes, so the hash rows test the comparison rather than a copied
  // digest.
  const std::string one_row_hash = manifest_store::sha256_hex(kOneRow);
  const std::string prefix = "remote source resolver failed: ";
  struct Case {
    std::string body;
    std::string want;  // the canonical bytes, or the error's display text
    bool ok;
  };
  // Some rows depend on the order of the checks. Ids 0 and 5 leave a gap, but the second location
  // is blank, and the location error must win because validation runs before the sequence check.
  // Rows 1, 0 are put in order when they come as `manifest_tsv` but refused when they come as
  // `records`. In the last row the space after "sha256:" is kept, which is why the message reads
  // "remote= ".
  const Case cases[] = {
      // manifest_tsv wins and is normalised; the invalid records next to it are not looked at.
      {R"({"manifest_tsv":"schema_version=0\n1\tb\t\t\t\n0\t a \t\t\t\n","records":[{"sample_id":7,"location":" "}]})",
       "schema_version=0\n0\ta\t\t\t\n1\tb\t\t\t\n", true},
      {R"({"manifest_tsv":null,"records":[]})", std::string(kHeaderOnly), true},
      {R"({"records":[{"sample_id":0,"location":"a","byte_offset":0,"byte_length":18446744073709551615,"decode_hint":"h"}]})",
       "schema_version=0\n0\ta\t0\t18446744073709551615\th\n", true},
      {R"({"records":[{"sample_id":1,"location":"b"},{"sample_id":0,"location":"a"}]})",
       prefix + "invalid record sequence: dev manifest invariant violated: expected sample_id 0 "
                "but found 1",
       false},
      {R"({"records":[{"sample_id":0,"location":"a"},{"sample_id":2,"location":"b"}]})",
       prefix + "invalid record sequence: dev manifest invariant violated: expected sample_id 1 "
                "but found 2",
       false},
      {R"({"records":[{"sample_id":0,"location":"a"},{"sample_id":5,"location":"  "}]})",
       prefix + "location must be non-empty", false},
      {R"({"records":[{"sample_id":0,"location":"a","byte_offset":3}]})",
       prefix + "byte_offset and byte_length must be set together (both Some or both None)", false},
      {R"({"records":[{"sample_id":0,"location":"a\tb"}]})",
       prefix + "sample_id 0: location and decode_hint must not contain a tab or line feed", false},
      {R"({"records":[{"sample_id":0,"location":"a","decode_hint":"x\ny"}]})",
       prefix + "sample_id 0: location and decode_hint must not contain a tab or line feed", false},
      {R"({"manifest_hash":"x"})",
       prefix + "resolver response missing both manifest_tsv and records", false},
      {R"({"records":null})", prefix + "resolver response missing both manifest_tsv and records",
       false},
      {R"({"manifest_tsv":""})",
       prefix + "invalid manifest_tsv: indexing parse error: empty manifest", false},
      {R"({"manifest_tsv":"schema_version=0\n1\ta\t\t\t\n"})",
       prefix + "invalid manifest_tsv: dev manifest invariant violated: expected sample_id 0 but "
                "found 1",
       false},
      {R"({"records":[],"records":[]})",
       prefix + "invalid remote resolver JSON response: duplicate key `records`", false},
      {R"({"records":[{"sample_id":0}]})",
       prefix + "invalid remote resolver JSON response: records[0]: missing key `location`", false},
      {R"({"records":[{"sample_id":18446744073709551616,"location":"a"}]})",
       prefix + "invalid remote resolver JSON response: records[0].sample_id: expected an unsigned "
                "64-bit integer",
       false},
      // Hash comparison: "sha256:" is optional, blank means not stated, case matters.
      {R"({"manifest_hash":"sha256:)" + one_row_hash +
           R"(","records":[{"sample_id":0,"location":"a"}]})",
       std::string(kOneRow), true},
      {R"({"manifest_hash":"  )" + one_row_hash +
           R"( ","records":[{"sample_id":0,"location":"a"}]})",
       std::string(kOneRow), true},
      {R"({"manifest_hash":"  ","records":[{"sample_id":0,"location":"a"}]})", std::string(kOneRow),
       true},
      {R"({"manifest_hash":"sha256:","records":[{"sample_id":0,"location":"a"}]})",
       std::string(kOneRow), true},
      {R"({"manifest_hash":")" + upper(one_row_hash) +
           R"(","records":[{"sample_id":0,"location":"a"}]})",
       prefix + "manifest_hash mismatch (remote=" + upper(one_row_hash) +
           ", local=" + one_row_hash + ")",
       false},
      {R"({"manifest_hash":"SHA256:)" + one_row_hash +
           R"(","records":[{"sample_id":0,"location":"a"}]})",
       prefix + "manifest_hash mismatch (remote=SHA256:" + one_row_hash +
           ", local=" + one_row_hash + ")",
       false},
      {R"({"manifest_hash":"sha256: )" + one_row_hash +
           R"(","records":[{"sample_id":0,"location":"a"}]})",
       prefix + "manifest_hash mismatch (remote= " + one_row_hash + ", local=" + one_row_hash + ")",
       false},
  };
  // `mu` and `answer` are declared before the server, so they are destroyed after it and the
  // handler cannot outlive what it captures by reference.
  std::mutex mu;
  std::string answer;
  // The reply is looked up per request, which lets one server and one resolver serve the whole
  // table.
  FakeHttpServer server([&](const FakeRequest&) {
    std::lock_guard lock(mu);
    return FakeReply::answer(200, answer);
  });
  Harness h(server.url(), 3);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    {
      // The lock must be released before index_remote is called: the handler needs it to reply,
      // and this thread would be waiting for that reply.
      std::lock_guard lock(mu);
      answer = c.body;
    }
    auto result = h.resolver.index_remote("gs://b", true, true, false);
    if (c.ok) {
      ASSERT_TRUE(result.has_value()) << result.error().to_string();
      EXPECT_EQ(result->bytes, c.want);
      // The hash is taken over the canonical bytes, not over the answer as sent, and is stored
      // without a "sha256:" prefix.
      EXPECT_EQ(result->manifest_hash, manifest_store::sha256_hex(c.want));
      EXPECT_EQ(result->byte_len, c.want.size());
      // These calls ask for a materialized manifest, so the bytes are held in memory and no spool
      // file is made.
      EXPECT_FALSE(result->temp_path.has_value());
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().to_string(), c.want);
    }
  }
  // Checked once for the whole table: every reply had status 200, so even the refused ones must
  // not have led to a retry.
  EXPECT_THAT(h.sleeps, IsEmpty());
}

TEST(RemoteResolverTest, NotJsonFailsWithTheJsonPrefix) {
  // A web page with status 200 counts as a successful exchange, so the failure has to come from
  // the JSON reader and not from the status check.
  FakeHttpServer server(scripted({FakeReply::answer(200, "<html>hi</html>")}));
  Harness h(server.url());
  auto result = h.resolver.index_remote("gs://b", true, true, false);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().to_string(),
              StartsWith("remote source resolver failed: invalid remote resolver JSON response: "));
}

// Points TMPDIR at a fresh directory for the life of the object.
class ScopedTmpdir {
 public:
  // The variable belongs to the whole process, and setenv may race with getenv on another thread.
  // Create this object before starting a server, so that the change comes first and the restore
  // comes after the server is gone.
  ScopedTmpdir() {
    // The value is copied because the setenv below may invalidate the pointer. An empty `old_`
    // means the variable was unset, which the destructor restores by unsetting it rather than
    // leaving it blank.
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  // The body runs before the members are destroyed, so TMPDIR stops naming the directory before
  // `dir_` goes away.
  ~ScopedTmpdir() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  const std::string& path() const { return dir_.path(); }
  // Counts direct entries of any type, so a leftover subdirectory would count as well.
  std::size_t files() const {
    auto it = std::filesystem::directory_iterator(dir_.path());
    return static_cast<std::size_t>(std::distance(it, std::filesystem::directory_iterator()));
  }

 private:
  core::TempDirForTesting dir_;
  std::optional<std::string> old_;
};

TEST(RemoteResolverTest, SpoolsWithoutMaterializeAndLeavesNoFileBehindOnAMismatch) {
  ScopedTmpdir tmp;
  // The replies are used in order: the first call gets a valid answer, the second the same record
  // with a hash that cannot match.
  FakeHttpServer server(
      scripted({FakeReply::answer(200, std::string(kValidAnswer)),
                FakeReply::answer(
                    200, R"({"manifest_hash":"00","records":[{"sample_id":0,"location":"a"}]})")}));
  Harness h(server.url());

  // The third argument turns materializing off, so the manifest goes to a file: `bytes` stays
  // empty while `byte_len` still gives the full size.
  auto spooled = h.resolver.index_remote("gs://b", true, false, false);
  ASSERT_TRUE(spooled.has_value()) << spooled.error().to_string();
  ASSERT_TRUE(spooled->temp_path.has_value());
  EXPECT_THAT(*spooled->temp_path, StartsWith(tmp.path() + "/qz4-manifest-"));
  EXPECT_TRUE(spooled->bytes.empty());
  EXPECT_EQ(spooled->byte_len, kOneRow.size());
  // After a success the file belongs to the caller. Without this removal the final count would be
  // 1 and hide whether the refused call cleaned up.
  std::filesystem::remove(*spooled->temp_path);

  // The manifest is spooled before its hash is compared, so a file already exists when this call
  // is refused and has to be removed by the resolver.
  auto refused = h.resolver.index_remote("gs://b", true, false, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_THAT(refused.error().to_string(), HasSubstr("manifest_hash mismatch (remote=00, "));
  EXPECT_EQ(tmp.files(), 0u);
}

TEST(RemoteResolverTest, SelfSignedCertificateIsATransportError) {
  FakeHttpServer server(scripted({FakeReply::answer(200, std::string(kValidAnswer))}),
                        FakeHttpServer::Transport::kSelfSignedTls);
  // One attempt is enough: a failed handshake is a transport error, which would otherwise be
  // retried.
  Harness h(server.url(), 1);
  auto result = h.resolver.index_remote("gs://b", true, true, false);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().to_string(),
              StartsWith("remote source resolver failed: resolver transport error: "));
  EXPECT_THAT(result.error().to_string(), HasSubstr("certificate"));
  // The handshake fails before any HTTP is sent, so neither the link nor a token would have left
  // the client.
  EXPECT_TRUE(server.requests().empty());
  // The client can return before the server has noticed the failure, so this waits for the count
  // instead of reading it at once.
  EXPECT_TRUE(server.wait_for_failed_handshakes(1));
}

TEST(RemoteResolverTest, TheTokenNeverAppearsInAnErrorOrALogLine) {
  const std::string token = "tok-Secret-42";
  // Each reply puts the token it was sent where an error text could pick it up.
  const auto echo = [](const FakeRequest& r) { return r.header("Authorization").value_or(""); };
  // Drops the 7 characters of "Bearer ". The header must be present, because substr(7) on an empty
  // string throws; each Harness below is given the token, so it is.
  const auto bare = [echo](const FakeRequest& r) { return echo(r).substr(7); };
  // The handlers reach different error paths: a retried and a final status, a transport failure,
  // two bodies that break off or go wrong right after the token, a hash mismatch that quotes the
  // token, and a sequence error (9 after 0) on a record whose location is the token.
  const std::vector<std::function<FakeReply(const FakeRequest&)>> handlers = {
      [echo](const FakeRequest& r) { return FakeReply::answer(500, echo(r)); },
      [echo](const FakeRequest& r) { return FakeReply::answer(404, echo(r)); },
      [](const FakeRequest&) { return FakeReply::hang_up(); },
      [bare](const FakeRequest& r) {
        return FakeReply::answer(200, R"({"manifest_hash":")" + bare(r) + " ");
      },
      [bare](const FakeRequest& r) { return FakeReply::answer(200, "{\"" + bare(r) + "\" x"); },
      [bare](const FakeRequest& r) {
        return FakeReply::answer(200, R"({"manifest_hash":")" + bare(r) + R"(","records":[]})");
      },
      [bare](const FakeRequest& r) {
        return FakeReply::answer(
            200, R"({"records":[{"sample_id":0,"location":"x"},{"sample_id":9,"location":")" +
                     bare(r) + R"("}]})");
      },
  };
  std::string texts;
  // Lives across the whole loop, so log lines from every handler are captured for the check at the
  // end.
  observe::CapturedLog log;
  for (const auto& handler : handlers) {
    FakeHttpServer server(handler);
    // With two attempts, the 500 and the hang-up also go through the retry path before they are
    // reported.
    Harness h(server.url(), 2, token);
    auto result = h.resolver.index_remote("gs://b", true, true, false);
    ASSERT_FALSE(result.has_value());
    ASSERT_FALSE(server.requests().empty());
    // Proves that the token really was sent; otherwise its absence from the texts would show
    // nothing.
    EXPECT_EQ(server.requests()[0].header("Authorization"), "Bearer " + token);
    // Both renderings are collected, since a token removed from the display text could still sit
    // in the debug form.
    texts += result.error().to_string() + "\n" + result.error().debug_string() + "\n";
  }
  EXPECT_THAT(texts, Not(HasSubstr(token)));
  // The counterpart of the check above: the hash mismatch did quote the token, and it was replaced
  // there, so the absence is not just because no text ever included it.
  EXPECT_THAT(texts, HasSubstr("manifest_hash mismatch (remote=[redacted], local="));
  for (const std::string& line : log.lines()) EXPECT_THAT(line, Not(HasSubstr(token)));
}

}  // namespace
}  // namespace qz4::dataset
