// The page a failed start leaves in the window: the message's paragraphs, escaped, and a server
// that answers it on the web port for a short while once the window has had it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "support/testutil.hpp"
#include "web/failpage.hpp"

using namespace testutil;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(FailurePage, ParagraphsEscapedAndServedUntilTheWindowHadIt) {
  const std::string message = "POS Tavelo ne peut pas démarrer sa base de données.\n\nce dossier <vient> d'un \"autre\" "
                              "ordinateur & plus\nligne suivante";
  const std::string page = bureau::web::failurePage(message);
  EXPECT_THAT(page, HasSubstr("<p>POS Tavelo ne peut pas démarrer sa base de données.</p><p>ce dossier &lt;vient&gt; "
                              "d&#39;un &quot;autre&quot; ordinateur &amp; plus<br>ligne suivante</p>"));
  EXPECT_THAT(page, Not(HasSubstr("<vient>")));

  const int port = freePort();
  bureau::web::failTimings t;
  t.after = std::chrono::milliseconds(300);
  t.limit = std::chrono::seconds(20);
  const auto started = std::chrono::steady_clock::now();
  auto served = std::async(std::launch::async, [&] {
    return bureau::web::serveFailure(static_cast<bureau::tcpPort>(port), message, t);
  });
  httpResponse r;
  ASSERT_TRUE(waitFor([&] { return (r = http(port, "GET", "/")).status != 0; }, 10s));
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(r.headers["content-type"], "text/html; charset=utf-8");
  EXPECT_EQ(r.headers["cache-control"], "no-store");
  EXPECT_EQ(r.body, page);
  EXPECT_TRUE(served.get());
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << "it ends soon after the page was served";
}
