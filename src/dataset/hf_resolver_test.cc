#include "dataset/hf_resolver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "dataset/testdata/fake_http_server.h"
#include "manifest_store/sha256.h"
#include "observe/log.h"

namespace qz4::dataset {
namespace {

using fakes::FakeHttpServer;
using fakes::FakeReply;
using fakes::FakeRequest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// The returned lookup owns the map, so it stays valid after the caller's variables are gone. A
// name that is not in the map gives nullopt, while a name mapped to "" gives an empty string; the
// token tests use both.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

TEST(HfLinkTest, ParsesTheGrammar) {
  using T = HfRepoType;
  struct Case {
    std::string_view base;
    HfLinkSpec want;
  };
  const Case cases[] = {
      {"hf://owner/name", {"owner/name", T::kDataset, "main", std::nullopt}},
      {"  hf://owner/name/  ", {"owner/name", T::kDataset, "main", std::nullopt}},
      {"hf://models/o/n", {"o/n", T::kModel, "main", std::nullopt}},
      {"hf://model/o/n", {"o/n", T::kModel, "main", std::nullopt}},
      {"hf://spaces/o/n", {"o/n", T::kSpace, "main", std::nullopt}},
      {"hf://space/o/n", {"o/n", T::kSpace, "main", std::nullopt}},
      {"hf://dataset/o/n", {"o/n", T::kDataset, "main", std::nullopt}},
      {"hf://datasets/o/n/train/part 1?rev=v1.0", {"o/n", T::kDataset, "v1.0", "train/part 1"}},
      // A keyword with a capital letter is an owner.
      {"hf://Datasets/o/n", {"Datasets/o", T::kDataset, "main", "n"}},
      {"hf:////o//n///sub//dir//", {"o/n", T::kDataset, "main", "sub/dir"}},
      {"hf://o/ /n", {"o/n", T::kDataset, "main", std::nullopt}},
      {"hf://o/n?REVISION= v2 ", {"o/n", T::kDataset, "v2", std::nullopt}},
      {"hf://o/n?rev=a&revision=b", {"o/n", T::kDataset, "b", std::nullopt}},
      {"hf://o/n?revision=b& &rev = c", {"o/n", T::kDataset, "c", std::nullopt}},
      {"hf://o/n?other=x", {"o/n", T::kDataset, "main", std::nullopt}},
      {"hf://o/n?", {"o/n", T::kDataset, "main", std::nullopt}},
      {"hf://o/n?rev=refs/pr/1", {"o/n", T::kDataset, "refs/pr/1", std::nullopt}},
      {"hf://o/n?rev=a=b", {"o/n", T::kDataset, "a=b", std::nullopt}},
  };
  for (const Case& c : cases) {
    auto spec = parse_hf_link(c.base);
    // The error is read only when the assertion fails, so error() is not called on a good result.
    ASSERT_TRUE(spec.has_value()) << c.base << ": " << spec.error().to_string();
    EXPECT_EQ(*spec, c.want) << c.base;
  }
}

TEST(HfLinkTest, RefusesMalformedLinks) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"hf:/", R"(hf link parse error: expected hf:// prefix (got "hf:/"))"},
      {"HF://o/n", R"(hf link parse error: expected hf:// prefix (got "HF://o/n"))"},
      {" s3://o/n", R"(hf link parse error: expected hf:// prefix (got " s3://o/n"))"},
      {"o\"/n", R"(hf link parse error: expected hf:// prefix (got "o\"/n"))"},
      {"hf://", "hf link parse error: missing repo path (expected hf://<owner>/<repo>)"},
      {"hf:///", "hf link parse error: missing repo path (expected hf://<owner>/<repo>)"},
      {"hf://?rev=x", "hf link parse error: missing repo path (expected hf://<owner>/<repo>)"},
      {"hf://owner", "hf link parse error: missing repo id (expected hf://<owner>/<repo>)"},
      {"hf://datasets/owner",
       "hf link parse error: missing repo id (expected hf://<owner>/<repo>)"},
      {"hf://models", "hf link parse error: missing repo id (expected hf://<owner>/<repo>)"},
      {"hf://o/n?rev=", "hf link parse error: hf revision query value cannot be empty"},
      {"hf://o/n?revision", "hf link parse error: hf revision query value cannot be empty"},
      {"hf://o/n?rev=  &rev=x", "hf link parse error: hf revision query value cannot be empty"},
  };
  for (const auto& [base, want] : cases) {
    auto spec = parse_hf_link(base);
    ASSERT_FALSE(spec.has_value()) << base;
    EXPECT_EQ(spec.error().to_string(), want);
    EXPECT_EQ(spec.error().kind(), SnapshotError::Kind::kHfLinkParse);
  }
}

// A hub that lists `files` for every repository and revision it is asked about.
class FakeHub {
 public:
  // File names are pasted into the JSON without escaping, so they must not hold quotes,
  // backslashes or control characters. A test that needs such a name passes a complete body to
  // set_reply instead.
  explicit FakeHub(std::vector<std::string> files,
                   FakeHttpServer::Transport transport = FakeHttpServer::Transport::kPlain)
      : server_(
            [this](const FakeRequest&) {
              // The reply is copied out while the lock is held, so set_reply cannot change it
              // halfway through the copy.
              std::lock_guard lock(mu_);
              return reply_;
            },
            transport) {
    std::string body = R"({"id":"o/n","sha":"abc","siblings":[)";
    for (std::size_t i = 0; i < files.size(); ++i) {
      if (i > 0) body += ',';
      body += R"({"rfilename":")" + files[i] + R"(","size":1})";
    }
    body += "]}";
    reply_ = FakeReply::answer(200, body);
  }

  void set_reply(FakeReply reply) {
    std::lock_guard lock(mu_);
    reply_ = std::move(reply);
  }
  std::string url() const { return server_.url(); }
  std::vector<FakeRequest> requests() const { return server_.requests(); }

 private:
  // The order of these members matters. The server's handler uses the mutex and the reply through
  // `this`, so the server is declared last: it is built after both and destroyed before them. The
  // mutex also keeps the class from being copied or moved, which would leave the handler with a
  // stale pointer.
  std::mutex mu_;
  FakeReply reply_;
  FakeHttpServer server_;
};

// Drops the first line and returns the others without their line feeds. Each line must end in a
// line feed, because the loop steps from one to the next and stops when start reaches the size.
// With "h\nr1\nr2\n" start goes 2, 5, 8, and 8 is the size.
std::vector<std::string> rows_of(const std::string& manifest) {
  std::vector<std::string> rows;
  std::size_t start = manifest.find('\n') + 1;
  while (start < manifest.size()) {
    const std::size_t end = manifest.find('\n', start);
    rows.push_back(manifest.substr(start, end - start));
    start = end + 1;
  }
  return rows;
}

// Of the seven listed names three rows remain. The repeated "a/x.bin" is kept once, the empty,
// blank and "dir/" entries are dropped, and the rest is sorted before the rows are numbered from
// 0. The endpoint is given with blanks and a trailing slash, which must not show up in the
// addresses.
TEST(HfSourceResolverTest, ListsTheDatasetRepositoryAtMain) {
  FakeHub hub({"b.bin", "a/x.bin", "a/x.bin", "", "  ", "dir/", "c"});
  HfSourceResolver resolver(env_of({{"HF_ENDPOINT", " " + hub.url() + "/ "}}));
  auto result = resolver.index_manifest("hf://o/n", false, true);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();

  const std::string base = hub.url() + "/datasets/o/n/resolve/main/";
  EXPECT_THAT(rows_of(result->bytes),
              ElementsAre("0\t" + base + "a/x.bin\t\t\t", "1\t" + base + "b.bin\t\t\t",
                          "2\t" + base + "c\t\t\t"));
  // The hash covers all the bytes, including the first line that rows_of skips.
  EXPECT_EQ(result->manifest_hash, manifest_store::sha256_hex(result->bytes));

  // One request must be enough for the whole listing, and without a token it carries no
  // Authorization header.
  ASSERT_EQ(hub.requests().size(), 1u);
  EXPECT_EQ(hub.requests()[0].method, "GET");
  EXPECT_EQ(hub.requests()[0].target, "/api/datasets/o/n/revision/main");
  EXPECT_FALSE(hub.requests()[0].header("Authorization").has_value());
}

// Models have "models" in the API path but no type segment in the download address, unlike the
// other two types. A slash in the revision becomes %2F in both places, so that the revision stays
// a single path segment. A blank becomes %20 in the API path only and is left as it is in the
// address.
TEST(HfSourceResolverTest, RepositoryTypeAndRevisionShapeTheAddresses) {
  struct Case {
    std::string link;
    std::string api_target;
    std::string address_prefix;  // after the endpoint
  };
  const Case cases[] = {
      {"hf://models/o/n", "/api/models/o/n/revision/main", "/o/n/resolve/main/"},
      {"hf://spaces/o/n", "/api/spaces/o/n/revision/main", "/spaces/o/n/resolve/main/"},
      {"hf://datasets/o/n?rev=refs/pr/1", "/api/datasets/o/n/revision/refs%2Fpr%2F1",
       "/datasets/o/n/resolve/refs%2Fpr%2F1/"},
      {"hf://o/n?revision=v 1", "/api/datasets/o/n/revision/v%201", "/datasets/o/n/resolve/v 1/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    // A new hub for each case keeps the request count at one and the recorded target at index 0.
    FakeHub hub({"f.txt"});
    HfSourceResolver resolver(env_of({{"HF_ENDPOINT", hub.url()}}));
    auto result = resolver.index_manifest(c.link, true, true);
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_THAT(rows_of(result->bytes),
                ElementsAre("0\t" + hub.url() + c.address_prefix + "f.txt\t\t\t"));
    ASSERT_EQ(hub.requests().size(), 1u);
    EXPECT_EQ(hub.requests()[0].target, c.api_target);
  }
}

// A name matches when it equals the prefix or continues it with a slash. "train" and "train/a"
// pass; "training/c" has no slash at that point, "trai" is too short, and "test/train/d" has the
// prefix in the wrong place.
TEST(HfSourceResolverTest, PathPrefixNamesAFileOrAFolderNeverAPartialName) {
  FakeHub hub({"train", "train/a", "train/sub/b", "training/c", "test/train/d", "trai"});
  HfSourceResolver resolver(env_of({{"HF_ENDPOINT", hub.url()}}));
  auto result = resolver.index_manifest("hf://o/n/train", true, true);
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  const std::string base = hub.url() + "/datasets/o/n/resolve/main/";
  EXPECT_THAT(rows_of(result->bytes),
              ElementsAre("0\t" + base + "train\t\t\t", "1\t" + base + "train/a\t\t\t",
                          "2\t" + base + "train/sub/b\t\t\t"));

  // The link is trimmed for parsing, but the error quotes it with its outer blanks.
  auto none = resolver.index_manifest(" hf://o/n/val ", true, true);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(),
            R"(hf indexing failed: no files matched hf link " hf://o/n/val ")");
  EXPECT_EQ(none.error().kind(), SnapshotError::Kind::kHfIndex);
}

// An empty `siblings` array is a valid answer, so the failure comes from matching and not from
// reading the repository information.
TEST(HfSourceResolverTest, EmptyRepositoryMatchesNothing) {
  FakeHub hub({});
  HfSourceResolver resolver(env_of({{"HF_ENDPOINT", hub.url()}}));
  auto result = resolver.index_manifest("hf://o/n", true, true);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(),
            R"(hf indexing failed: no files matched hf link "hf://o/n")");
}

// The variables are tried in the order the rows list them, and the value is trimmed. A blank
// value, or one that is not valid UTF-8 such as the lone byte 0xFF, is passed over in favour of
// the next variable. When none is left the request goes out without the header and still succeeds.
TEST(HfSourceResolverTest, TokenComesFromTheFirstUsableVariable) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::optional<std::string> authorization;
  };
  const Case cases[] = {
      {{{"QZ4_HF_TOKEN", " a "}, {"HF_TOKEN", "b"}, {"HUGGING_FACE_HUB_TOKEN", "c"}}, "Bearer a"},
      {{{"QZ4_HF_TOKEN", "  "}, {"HF_TOKEN", "b"}, {"HUGGING_FACE_HUB_TOKEN", "c"}}, "Bearer b"},
      {{{"QZ4_HF_TOKEN", "\xff"}, {"HUGGING_FACE_HUB_TOKEN", "c"}}, "Bearer c"},
      {{{"HF_TOKEN", ""}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const Case& c : cases) {
    FakeHub hub({"f"});
    // The case is const and the hub's address is known only now, so the endpoint goes into a copy.
    auto vars = c.vars;
    vars["HF_ENDPOINT"] = hub.url();
    HfSourceResolver resolver(env_of(vars));
    ASSERT_TRUE(resolver.index_manifest("hf://o/n", true, true).has_value());
    ASSERT_EQ(hub.requests().size(), 1u);
    EXPECT_EQ(hub.requests()[0].header("Authorization"), c.authorization);
  }
}

// The hub is created before the table because the last row builds its expected text from the hub's
// address. That row's JSON escape decodes to a real tab, which would split a manifest field, and
// the error shows it escaped again. In the row before it, siblings[1] counts from zero and means
// the second entry.
TEST(HfSourceResolverTest, HubFailuresAreHfIndexErrors) {
  FakeHub hub({"f"});
  HfSourceResolver resolver(env_of({{"HF_ENDPOINT", hub.url()}}));
  struct Case {
    FakeReply reply;
    std::string want;
  };
  const Case cases[] = {
      {FakeReply::answer(404, R"({"error":"Repository not found"})"),
       R"(hf indexing failed: hf repo info failed: status code 404: "Repository not found")"},
      {FakeReply::answer(500, "oops"), "hf indexing failed: hf repo info failed: status code 500"},
      {FakeReply::answer(200, R"({"id":"o/n"})"),
       "hf indexing failed: hf repo info failed: invalid repository information: no `siblings` "
       "array"},
      {FakeReply::answer(200, R"({"siblings":[{"rfilename":"a"},{"size":1}]})"),
       "hf indexing failed: hf repo info failed: invalid repository information: siblings[1] has "
       "no `rfilename` string"},
      {FakeReply::answer(200, R"({"siblings":[{"rfilename":"a\tb"}]})"),
       "hf indexing failed: download address must not contain a tab or line feed: \"" + hub.url() +
           "/datasets/o/n/resolve/main/a\\tb\""},
  };
  for (const Case& c : cases) {
    // The same resolver serves every case, so each call has to ask the hub again and not reuse an
    // earlier answer.
    hub.set_reply(c.reply);
    auto result = resolver.index_manifest("hf://o/n", true, true);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), c.want);
  }
  // Only the start is compared, since the rest is the JSON library's own wording. "parse error"
  // directly after the colon also shows that the library's bracketed tag was removed.
  hub.set_reply(FakeReply::answer(200, "not json"));
  auto result = resolver.index_manifest("hf://o/n", true, true);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().to_string(),
              StartsWith("hf indexing failed: hf repo info failed: invalid repository information: "
                         "parse error at line 1"));
}

// Building the resolver does not report these faults; they come back from index_manifest. The line
// feed in "a\nb" is inside the token, so trimming does not remove it, and the message mentions the
// token without quoting it.
TEST(HfSourceResolverTest, BadEndpointOrTokenFailsTheClientInit) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string want;
  };
  const Case cases[] = {
      {{{"HF_ENDPOINT", "ftp://hub"}},
       R"(hf indexing failed: hf api init failed: hub endpoint must start with http:// or https:// (got "ftp://hub"))"},
      {{{"HF_ENDPOINT", "http://127.0.0.1:9"}, {"HF_TOKEN", "a\nb"}},
       "hf indexing failed: hf api init failed: the hub token holds a character not allowed in a "
       "header"},
  };
  for (const Case& c : cases) {
    HfSourceResolver resolver(env_of(c.vars));
    auto result = resolver.index_manifest("hf://o/n", true, true);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().to_string(), c.want);
  }
}

TEST(HfSourceResolverTest, SelfSignedHubIsRefused) {
  FakeHub hub({"f"}, FakeHttpServer::Transport::kSelfSignedTls);
  HfSourceResolver resolver(env_of({{"HF_ENDPOINT", hub.url()}}));
  auto result = resolver.index_manifest("hf://o/n", true, true);
  ASSERT_FALSE(result.has_value());
  EXPECT_THAT(result.error().to_string(), StartsWith("hf indexing failed: hf repo info failed: "));
  EXPECT_THAT(result.error().to_string(), HasSubstr("certificate"));
  // The handshake fails before any HTTP is sent, so the hub records no request.
  EXPECT_TRUE(hub.requests().empty());
}

TEST(HfSourceResolverTest, TheTokenNeverAppearsInAnErrorOrALogLine) {
  const std::string token = "hf_SecretToken99";
  // The capture starts before the first resolver exists, so the log lines of all three lookups are
  // checked at the end.
  observe::CapturedLog log;
  std::string texts;
  // The hub echoes the token back in its error message and in a file list it cannot parse.
  FakeHttpServer echo([](const FakeRequest& r) {
    const std::string auth = r.header("Authorization").value_or("");
    if (r.target.find("/revision/main") != std::string::npos) {
      return FakeReply::answer(401, R"({"error":"bad credentials )" + auth + R"("})");
    }
    // substr(7) cuts off "Bearer " and leaves the bare token inside a JSON string that is never
    // closed. A parse error that quotes what was read last would then contain the token.
    return FakeReply::answer(200, "{\"siblings\": \"" + auth.substr(7));
  });
  for (const char* link : {"hf://o/n", "hf://o/n?rev=x"}) {
    HfSourceResolver resolver(env_of({{"HF_ENDPOINT", echo.url()}, {"QZ4_HF_TOKEN", token}}));
    auto result = resolver.index_manifest(link, true, true);
    ASSERT_FALSE(result.has_value());
    texts += result.error().to_string() + "\n" + result.error().debug_string() + "\n";
  }
  {
    // Nothing listens on this port, so the third text comes from a failed connection and not from
    // an answer.
    HfSourceResolver resolver(env_of(
        {{"HF_ENDPOINT", "http://127.0.0.1:" + std::to_string(fakes::unused_loopback_port())},
         {"HF_TOKEN", token}}));
    auto result = resolver.index_manifest("hf://o/n", true, true);
    ASSERT_FALSE(result.has_value());
    texts += result.error().to_string() + "\n";
  }
  // These checks keep the test from passing for nothing. The token must have reached the server,
  // and the mark must be present, before its absence from the texts proves anything.
  ASSERT_EQ(echo.requests().size(), 2u);
  EXPECT_EQ(echo.requests()[0].header("Authorization"), "Bearer " + token);
  EXPECT_THAT(texts, HasSubstr("[redacted]"));
  EXPECT_THAT(texts, Not(HasSubstr(token)));
  for (const std::string& line : log.lines()) EXPECT_THAT(line, Not(HasSubstr(token)));
}

}  // namespace
}  // namespace qz4::dataset
