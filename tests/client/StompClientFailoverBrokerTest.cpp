// Failover between the two local ActiveMQ brokers: the second one (127.0.0.1:61614) is stopped
// and started again by this test through scripts/broker; the main one (61613) is never touched.
// CTest runs this program alone (RUN_SERIAL).

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "korvan/platform/KRGuid.h"
#include "tests/client/TestClient.h"

namespace korvan {
namespace {

using test::TTestClient;

/// Runs "scripts/broker <Action> second"; the script's exit code.
int SecondBroker(const std::string& action) {
  const std::string command =
      "'" KORVAN_SOURCE_DIR "/scripts/broker' " + action + " second >/dev/null 2>&1";
  const int status = std::system(command.c_str());
  return status == -1 ? -1 : WEXITSTATUS(status);
}

/// Leaves the second broker running however the test ends.
class TSecondBrokerRestart final {
 public:
  TSecondBrokerRestart() = default;
  TSecondBrokerRestart(const TSecondBrokerRestart&) = delete;
  TSecondBrokerRestart& operator=(const TSecondBrokerRestart&) = delete;
  ~TSecondBrokerRestart() {
    if (SecondBroker("start") != 0) ADD_FAILURE() << "the second broker did not start again";
  }
};

constexpr char FailoverUrl[] =
    "failover:(stomp://127.0.0.1:61614,stomp://127.0.0.1:61613)?randomize=false";

/// Connects through the failover URL, proves the session with a receipt and returns the port of
/// the member that took the connection.
std::string ConnectedPort() {
  auto client = TTestClient::Create(FailoverUrl);
  client->SetEnableFailoverProtocol(true);
  client->Connect();
  EXPECT_TRUE(client->GetConnected());
  client->SendToDestination("/queue/korvan.client.failover." + NewGuidText().substr(1, 8),
                            "round-trip", {}, false, true, -1);
  std::string port = client->GetBrokerURI()->GetPort();
  client->Disconnect();
  return port;
}

TEST(StompClientFailoverBroker, FollowsTheSecondBrokerAsItStopsAndStartsAgain) {
  ASSERT_EQ(SecondBroker("start"), 0) << "the second broker cannot be started";
  const TSecondBrokerRestart restart;

  ASSERT_EQ(SecondBroker("stop"), 0);
  ASSERT_NE(SecondBroker("status"), 0) << "the second broker still answers";
  EXPECT_EQ(ConnectedPort(), "61613");

  ASSERT_EQ(SecondBroker("start"), 0);
  EXPECT_EQ(ConnectedPort(), "61614");
}

}  // namespace
}  // namespace korvan
