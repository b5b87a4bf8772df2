#include "net/http.h"

#include <gtest/gtest.h>

#include <chrono>
#include <pthread.h>
#include <signal.h>

#include <thread>

#include "support/http_server.h"

namespace relaydeck::net {
namespace {

using namespace util;

using namespace std::chrono_literals;

class HttpClientTest : public ::testing::Test {
 protected:
  // GETs url and collects the body.
  Result<HttpResponse> get(HttpClient& client, const std::string& url, CancelToken ctx = {}) {
    body_.clear();
    return client.Get(ctx, url, {"User-Agent: relaydeck/1.0"}, [this](const BodyChunk& chunk) {
      body_.append(chunk.data);
      return true;
    });
  }

  testing::TestHttpServer server_;
  std::string body_;
};

TEST_F(HttpClientTest, TheOverallLimitCoversHeadersAndBody) {
  auto client = NewHTTPClient(700ms);
  // Each request ends by the limit: well before the 5 seconds the slowest page takes without one.
  auto start = std::chrono::steady_clock::now();
  auto endedByTheLimit = [&] {
    const auto took = std::chrono::steady_clock::now() - start;
    start = std::chrono::steady_clock::now();
    return took < 4s;
  };
  auto headersLate = get(*client, server_.URL("/slow-headers"));
  ASSERT_FALSE(headersLate);  // no response at all
  EXPECT_NE(headersLate.error().message().find("timed out"), std::string::npos) << headersLate.error().message();
  EXPECT_TRUE(endedByTheLimit());

  auto bodyLate = get(*client, server_.URL("/slow"));
  ASSERT_TRUE(bodyLate) << bodyLate.error().message();  // the headers came in time
  EXPECT_EQ(bodyLate->status, 200);
  ASSERT_FALSE(bodyLate->body);
  EXPECT_NE(bodyLate->body.error().message().find("timed out"), std::string::npos);
  EXPECT_FALSE(body_.empty());
  EXPECT_TRUE(endedByTheLimit());

  // Five requests of 300 ms each: none is late, the chain is.
  auto chainLate = get(*client, server_.URL("/slow-redirect/4"));
  ASSERT_FALSE(chainLate);
  EXPECT_NE(chainLate.error().message().find("timed out"), std::string::npos) << chainLate.error().message();
  EXPECT_TRUE(endedByTheLimit());
}

TEST_F(HttpClientTest, CtrlCInsideAnInterruptScopeAbortsTheTransferAndIsConsumed) {
  auto client = NewHTTPClient(30s);
  const auto start = std::chrono::steady_clock::now();
  {
    InterruptScope interruptible;
    std::thread ctrlC([target = pthread_self()] {
      std::this_thread::sleep_for(300ms);
      pthread_kill(target, SIGINT);
    });
    auto response = get(*client, server_.URL("/slow"), interruptible.Token());
    ctrlC.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << "Ctrl-C ended it, not the end of the 20-second page";
    ASSERT_FALSE(response);
    EXPECT_EQ(response.error().message(), "GET " + server_.URL("/slow") + ": interrupted");
    EXPECT_TRUE(interruptible.Interrupted());
  }
  sigset_t pending, blocked;
  sigpending(&pending);
  pthread_sigmask(SIG_BLOCK, nullptr, &blocked);
  EXPECT_FALSE(sigismember(&pending, SIGINT));
  EXPECT_FALSE(sigismember(&blocked, SIGINT));

  // A token that is never cancelled lets the same transfer run on.
  auto later = get(*client, server_.URL("/big?size=1000"));
  ASSERT_TRUE(later) << later.error().message();
  EXPECT_EQ(later->status, 200);
}

TEST_F(HttpClientTest, ASinkCanStopReadingWithoutAFailure) {
  auto client = NewHTTPClient(5s);
  std::string first;
  std::int64_t declared = 0;
  auto response = client->Get(CancelToken{}, server_.URL("/big?size=300000"), {}, [&](const BodyChunk& chunk) {
    EXPECT_EQ(chunk.status, 200);
    declared = chunk.declaredSize;
    first = chunk.data.substr(0, 10);
    return false;
  });
  ASSERT_TRUE(response) << response.error().message();
  EXPECT_TRUE(response->body);
  EXPECT_EQ(first, "# filler l");
  EXPECT_EQ(declared, 300000);
}

TEST_F(HttpClientTest, OneClientServesSeveralRequests) {
  auto client = NewHTTPClient(5s);
  for (const char* path : {"/ok", "/notfound", "/redirect/2"}) {
    auto response = get(*client, server_.URL(path));
    ASSERT_TRUE(response) << path;
    EXPECT_TRUE(response->body) << path;
  }
  EXPECT_EQ(body_, "relaydeck/1.0\nrelaydeck/1.0\nrelaydeck/1.0\n");
}

}  // namespace
}  // namespace relaydeck::net
