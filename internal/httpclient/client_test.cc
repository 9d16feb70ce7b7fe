#include "internal/httpclient/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "internal/base/signal.h"
#include "internal/base/task_group.h"
#include "internal/base/testing/simulated_clock.h"
#include "internal/base/testing/temp_dir.h"
#include "tests/fixtures/repository.h"

namespace belmoric::httpclient {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr int64_t kLimit = 1 << 20;

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

EnvLookup From(std::map<std::string, std::string> env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    auto found = env.find(std::string(name));
    if (found == env.end()) return std::nullopt;
    return found->second;
  };
}

class ClientTest : public ::testing::Test, protected base::testing::SimulatedTime {
 protected:
  static void SetUpTestSuite() {
    dir_ = new base::testing::TempDir();
    repo_ = new fixtures::TestRepository(dir_->path() / "repo", {"repo.test"});
    repo_->Build({{.name = "alpha", .version = "1.0.0"}});
    server_ = new fixtures::RepoServer(*repo_);
    other_ = new fixtures::TestRepository(dir_->path() / "other");
  }
  static void TearDownTestSuite() {
    delete server_;
    delete other_;
    delete repo_;
    delete dir_;
  }
  void TearDown() override { server_->ClearRules(); }

  static ClientOptions Trusting(std::map<std::string, std::string> env = {}) {
    return {.timeout = std::chrono::seconds(30),
            .ca_file = repo_->ca_file(),
            .env = From(std::move(env)),
            .max_redirects = 10};
  }
  static std::string Index() { return ReadFile(repo_->index()); }

  static base::testing::TempDir* dir_;
  static fixtures::TestRepository* repo_;
  static fixtures::TestRepository* other_;
  static fixtures::RepoServer* server_;
};

base::testing::TempDir* ClientTest::dir_ = nullptr;
fixtures::TestRepository* ClientTest::repo_ = nullptr;
fixtures::TestRepository* ClientTest::other_ = nullptr;
fixtures::RepoServer* ClientTest::server_ = nullptr;

TEST_F(ClientTest, FetchesABodyOverVerifiedTls) {
  Client client(Trusting());
  auto got = client.GetBytes(base::Context::Background(), server_->IndexUrl(), kLimit);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->status, 200);
  EXPECT_FALSE(got->body_error);
  EXPECT_EQ(got->body, Index());
}

TEST_F(ClientTest, AnErrorStatusIsAnAnswerWithoutBody) {
  server_->SetRule("/missing", {{"status", 404}});
  Client client(Trusting());
  auto got = client.GetBytes(base::Context::Background(), server_->Url("/missing"), kLimit);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->status, 404);
  EXPECT_EQ(got->body, "");
}

TEST_F(ClientTest, ABodyPastTheLimitFailsAfterTheStatus) {
  const int64_t size = static_cast<int64_t>(Index().size());
  Client client(Trusting());
  auto exact = client.GetBytes(base::Context::Background(), server_->IndexUrl(), size);
  ASSERT_TRUE(exact);
  EXPECT_FALSE(exact->body_error);

  auto over = client.GetBytes(base::Context::Background(), server_->IndexUrl(), size - 1);
  ASSERT_TRUE(over) << over.error().Message();
  EXPECT_EQ(over->status, 200);
  ASSERT_TRUE(over->body_error);
  EXPECT_TRUE(base::Is(*over->body_error, ErrBodyTooLarge));
  EXPECT_EQ(over->body_error->Message(),
            "response body exceeds " + std::to_string(size - 1) + " bytes");
  EXPECT_EQ(over->body, "");
}

TEST_F(ClientTest, ASinkErrorEndsTheTransferWithIt) {
  Client client(Trusting());
  const base::Error refused("disk full");
  auto got = client.Get(base::Context::Background(), server_->IndexUrl(), kLimit,
                        [&](std::string_view) -> base::Result<> { return base::Fail(refused); });
  ASSERT_TRUE(got) << got.error().Message();
  ASSERT_TRUE(got->body_error);
  EXPECT_TRUE(base::Is(*got->body_error, refused));
}

TEST_F(ClientTest, FollowsRedirectsUpToTen) {
  server_->SetRule("/moved", {{"redirect", std::string(fixtures::kIndexPath)}});
  Client client(Trusting());
  auto got = client.GetBytes(base::Context::Background(), server_->Url("/moved"), kLimit);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, Index());

  server_->SetRule("/loop", {{"redirect", "/loop"}});
  const int before = server_->Requests("/loop");
  auto loop = client.GetBytes(base::Context::Background(), server_->Url("/loop"), kLimit);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().Message(),
            "Get \"" + server_->Url("/loop") + "\": stopped after 10 redirects");
  EXPECT_EQ(server_->Requests("/loop") - before, 11);
}

// A redirect may keep or raise the scheme, never lower it: what was asked for over TLS is not
// fetched in the clear.
TEST_F(ClientTest, ARedirectNeverLeavesHttpsForHttp) {
  fixtures::RepoServer plain(*repo_, /*tls=*/false);
  server_->SetRule("/to-https", {{"redirect", server_->IndexUrl()}});
  server_->SetRule("/to-http", {{"redirect", plain.IndexUrl()}});
  server_->SetRule("/via-https", {{"redirect", "/to-http"}});
  plain.SetRule("/to-http", {{"redirect", plain.IndexUrl()}});
  plain.SetRule("/to-https", {{"redirect", server_->IndexUrl()}});
  Client client(Trusting());
  struct Case {
    std::string name;
    std::string url;
    std::string refused_at;  // the URL whose redirect is refused; empty: the index arrives
  };
  const Case cases[] = {
      {"https to https", server_->Url("/to-https"), ""},
      {"http to http", plain.Url("/to-http"), ""},
      {"http to https", plain.Url("/to-https"), ""},
      {"https to http", server_->Url("/to-http"), server_->Url("/to-http")},
      {"https to http after an https hop", server_->Url("/via-https"), server_->Url("/to-http")},
  };
  for (const Case& c : cases) {
    const int plain_index_requests = plain.Requests(std::string(fixtures::kIndexPath));
    auto got = client.GetBytes(base::Context::Background(), c.url, kLimit);
    if (c.refused_at.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
      EXPECT_EQ(got->status, 200) << c.name;
      EXPECT_EQ(got->body, Index()) << c.name;
      continue;
    }
    ASSERT_FALSE(got) << c.name;
    EXPECT_TRUE(base::Is(got.error(), ErrSchemeDowngrade)) << c.name;
    EXPECT_EQ(got.error().Message(), "Get \"" + c.refused_at + "\": redirect to \"" +
                                         plain.IndexUrl() +
                                         "\" refused: https is never followed to http")
        << c.name;
    EXPECT_EQ(plain.Requests(std::string(fixtures::kIndexPath)), plain_index_requests) << c.name;
  }
}

TEST_F(ClientTest, SpeaksOnlyHttpAndHttps) {
  server_->SetRule("/to-file", {{"redirect", "ftp://127.0.0.1/passwd"}});
  Client client(Trusting());
  for (const std::string& url : {std::string("ftp://127.0.0.1/passwd"), server_->Url("/to-file")}) {
    auto got = client.GetBytes(base::Context::Background(), url, kLimit);
    ASSERT_FALSE(got) << url;
    EXPECT_THAT(got.error().Message(), HasSubstr("unsupported protocol scheme \"ftp\"")) << url;
  }
}

TEST_F(ClientTest, RefusesAPeerTheTrustedAuthoritiesDoNotVouchFor) {
  struct Case {
    std::string name;
    std::string ca_file;
    std::string url;
  };
  const std::string localhost_url =
      "https://localhost:" + std::to_string(server_->port()) + std::string(fixtures::kIndexPath);
  for (const Case& c : {Case{"another authority", other_->ca_file(), server_->IndexUrl()},
                        Case{"system store", "", server_->IndexUrl()},
                        Case{"name not in the certificate", repo_->ca_file(), localhost_url}}) {
    Client client({.timeout = std::chrono::seconds(30),
                   .ca_file = c.ca_file,
                   .env = From({}),
                   .max_redirects = 10});
    auto got = client.GetBytes(base::Context::Background(), c.url, kLimit);
    ASSERT_FALSE(got) << c.name;
    EXPECT_THAT(got.error().Message(), StartsWith("Get \"" + c.url + "\": ")) << c.name;
  }
}

TEST_F(ClientTest, AnUnusableAuthorityFileSaysWhatIsWrongWithItAndWhichSettingNamedIt) {
  base::testing::TempDir files;
  files.Write("key.pem",
              "-----BEGIN PRIVATE KEY-----\n"
              "MC4CAQAwBQYDK2VwBCIEIPm0m1ZBW9M8hOKwRfvGNLXpx6rQ5u8vO1iDyFzx2Xh4\n"
              "-----END PRIVATE KEY-----\n");
  files.Write("notes.txt", "the repository's certificate authority\n");
  struct Case {
    std::string name;
    std::string path;
    std::string why;
  };
  for (const Case& c :
       {Case{"missing", files.File("missing.pem"), "does not exist"},
        Case{"a private key", files.File("key.pem"), "holds a private key, not a certificate"},
        Case{"no certificate", files.File("notes.txt"), "holds no PEM certificate"},
        Case{"a directory", files.path().string(), "is not a regular file"}}) {
    Client client({.timeout = std::chrono::seconds(30),
                   .ca_file = c.path,
                   .ca_file_setting = "agent.plugin_repo_ca_file",
                   .env = From({}),
                   .max_redirects = 10});
    auto got = client.GetBytes(base::Context::Background(), server_->IndexUrl(), kLimit);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().Message(), "Get \"" + server_->IndexUrl() +
                                         "\": certificate authority file \"" + c.path +
                                         "\" (from agent.plugin_repo_ca_file) " + c.why)
        << c.name;
  }
}

// A transfer waiting for an answer ends when its context does, with the context's error.
TEST_F(ClientTest, AnEndedContextStopsTheTransfer) {
  server_->SetRule("/silent", {{"withhold", true}});
  const std::string url = server_->Url("/silent");
  Client client(Trusting());
  struct Case {
    std::string name;
    bool cancel;
    const base::Error* want;
    std::string text;
  };
  int requests = server_->Requests("/silent");
  for (const Case& c :
       {Case{"deadline", false, &base::ErrDeadlineExceeded, "context deadline exceeded"},
        Case{"cancel", true, &base::ErrCanceled, "context canceled"}}) {
    auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(10));
    std::optional<base::Result<BytesResponse>> got;
    base::TaskGroup tasks;
    tasks.Go("get", [&, ctx = ctx] { got = client.GetBytes(ctx, url, kLimit); });
    ASSERT_TRUE(server_->WaitForRequests("/silent", ++requests)) << c.name;
    if (c.cancel) {
      cancel();
    } else {
      Advance(std::chrono::seconds(10));
    }
    tasks.Wait();
    ASSERT_TRUE(got && !*got) << c.name;
    EXPECT_TRUE(base::Is((*got).error(), *c.want)) << c.name;
    EXPECT_EQ((*got).error().Message(), "Get \"" + url + "\": " + c.text) << c.name;
  }
}

TEST_F(ClientTest, TheClientTimeOutBoundsARequestUnderALongerContext) {
  server_->SetRule("/silent", {{"withhold", true}});
  const std::string url = server_->Url("/silent");
  Client client(Trusting());
  const int requests = server_->Requests("/silent");
  std::optional<base::Result<BytesResponse>> got;
  base::TaskGroup tasks;
  tasks.Go("get", [&] { got = client.GetBytes(base::Context::Background(), url, kLimit); });
  ASSERT_TRUE(server_->WaitForRequests("/silent", requests + 1));
  Advance(std::chrono::seconds(29));
  EXPECT_FALSE(got);
  Advance(std::chrono::seconds(1));
  tasks.Wait();
  ASSERT_TRUE(got && !*got);
  EXPECT_TRUE(base::Is((*got).error(), ErrClientTimeout));
  EXPECT_FALSE(base::Is((*got).error(), base::ErrDeadlineExceeded));
  EXPECT_EQ((*got).error().Message(), "Get \"" + url + "\": client time-out of 30s exceeded");
}

// Nothing for the stall time-out ends a request, whether no answer came at all or the body stopped
// part way; the client's own time-out is far from passing.
TEST_F(ClientTest, NothingArrivingForTheStallTimeOutEndsTheRequest) {
  server_->SetRule("/silent", {{"withhold", true}});
  server_->SetRule(std::string(fixtures::kIndexPath), {{"stall_after", 100}});
  ClientOptions options = Trusting();
  options.stall_timeout = std::chrono::seconds(5);
  Client client(options);

  const std::string silent = server_->Url("/silent");
  const int requests = server_->Requests("/silent");
  std::optional<base::Result<BytesResponse>> unanswered;
  base::TaskGroup tasks;
  tasks.Go("silent",
           [&] { unanswered = client.GetBytes(base::Context::Background(), silent, kLimit); });
  ASSERT_TRUE(server_->WaitForRequests("/silent", requests + 1));
  Advance(std::chrono::seconds(5) - std::chrono::nanoseconds(1));
  EXPECT_FALSE(unanswered);
  Advance(std::chrono::nanoseconds(1));
  tasks.Wait();
  ASSERT_TRUE(unanswered && !*unanswered);
  EXPECT_TRUE(base::Is((*unanswered).error(), ErrStalled));
  EXPECT_EQ((*unanswered).error().Message(), "Get \"" + silent + "\": no data received for 5s");

  base::Signal first_chunk;
  std::string body;
  std::optional<int64_t> announced;
  std::optional<base::Result<Response>> cut;
  tasks.Go("stalled body", [&] {
    cut = client.Get(
        base::Context::Background(), server_->IndexUrl(), kLimit,
        [&](std::string_view chunk) -> base::Result<> {
          body.append(chunk);
          first_chunk.Close();
          return {};
        },
        [&](int64_t length) { announced = length; });
  });
  first_chunk.Wait();
  Advance(std::chrono::seconds(5));
  tasks.Wait();
  ASSERT_TRUE(cut && *cut) << (*cut).error().Message();
  EXPECT_EQ((*cut)->status, 200);
  ASSERT_TRUE((*cut)->body_error);
  EXPECT_TRUE(base::Is(*(*cut)->body_error, ErrStalled));
  EXPECT_EQ(body, Index().substr(0, 100));
  EXPECT_EQ(announced, static_cast<int64_t>(Index().size()));
}

// The proxy alone knows the repository's name, so the answer can only have come through it.
TEST_F(ClientTest, TunnelsThroughTheProxyTheEnvironmentNames) {
  fixtures::ConnectProxy proxy(std::map<std::string, std::string>{{"repo.test", "127.0.0.1"}});
  const std::string host_port = "repo.test:" + std::to_string(server_->port());
  Client client(Trusting({{"HTTPS_PROXY", proxy.Url()}}));
  auto got = client.GetBytes(base::Context::Background(),
                             "https://" + host_port + std::string(fixtures::kIndexPath), kLimit);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->status, 200);
  EXPECT_EQ(got->body, Index());
  EXPECT_EQ(proxy.Connects(host_port), 1);

  // Loopback never goes through a proxy, even one that would answer.
  auto direct = client.GetBytes(base::Context::Background(), server_->IndexUrl(), kLimit);
  ASSERT_TRUE(direct) << direct.error().Message();
  EXPECT_EQ(proxy.Connects("127.0.0.1:" + std::to_string(server_->port())), 0);
}

TEST_F(ClientTest, SpeaksPlainHttpToo) {
  fixtures::RepoServer plain(*repo_, /*tls=*/false);
  Client client(Trusting({{"HTTP_PROXY", "http://127.0.0.1:1"}}));
  auto got = client.GetBytes(base::Context::Background(), plain.IndexUrl(), kLimit);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->body, Index());
}

}  // namespace
}  // namespace belmoric::httpclient
