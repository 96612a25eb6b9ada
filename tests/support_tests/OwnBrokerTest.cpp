// OwnBroker against the real ActiveMQ of scripts/broker (instance "restart" on 61616): a killed
// broker is gone at once, a restart with its data brings back the persistent messages and only
// those, a fresh start forgets them, and a paused broker takes a connection but answers it only
// once resumed. Tests that take brokers away rely on exactly this.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "tests/session/SessionBrokerSupport.h"
#include "tests/support/OwnBroker.h"

namespace korvan {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using test::DrainTexts;
using test::Factory;
using test::OpenSession;
using test::OwnBroker;
using test::OwnName;
using test::TOpenSession;
using TTexts = std::vector<std::string>;

constexpr int Port = 61616;

void SendText(const std::string& url, const std::string& queue, const std::string& text,
              TDeliveryMode mode) {
  const auto factory = Factory(url);
  const TOpenSession sender = OpenSession(*factory);
  const auto producer = sender.Session->CreateProducer(sender.Session->CreateQueue(queue));
  producer->SetDeliveryMode(mode);
  producer->Send(sender.Session->CreateTextMessage(text));
  sender.Connection->Close();
}

/// What waits on Queue: the texts a consumer gets until nothing more comes for a second.
TTexts QueuedTexts(const std::string& url, const std::string& queue) {
  const auto factory = Factory(url);
  const TOpenSession receiver = OpenSession(*factory);
  const auto consumer = receiver.Session->CreateConsumer(receiver.Session->CreateQueue(queue));
  TTexts texts = DrainTexts(*consumer, 1000);
  receiver.Connection->Close();
  return texts;
}

/// A bare TCP connection to the broker, below the library: a paused broker's connection is
/// accepted by the system, which the library would only report as a time-out.
class TRawConnection {
 public:
  explicit TRawConnection(int port) {
    FSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    FConnectError =
        ::connect(FSocket, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0
            ? 0
            : errno;
  }
  ~TRawConnection() { ::close(FSocket); }
  TRawConnection(const TRawConnection&) = delete;
  TRawConnection& operator=(const TRawConnection&) = delete;

  [[nodiscard]] int ConnectError() const { return FConnectError; }
  void Write(const std::string& bytes) {
    ASSERT_EQ(::send(FSocket, bytes.data(), bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(bytes.size()));
  }
  /// What arrives until a NUL (the end of a frame) or Deadline.
  std::string ReadFrame(std::chrono::milliseconds deadline) {
    std::string received;
    const auto until = std::chrono::steady_clock::now() + deadline;
    while (received.find('\0') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd socket{FSocket, POLLIN, 0};
      if (::poll(&socket, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[4096];
      const ssize_t count = ::recv(FSocket, buffer, sizeof buffer, 0);
      if (count <= 0) break;
      received.append(buffer, static_cast<std::size_t>(count));
    }
    return received;
  }

 private:
  int FSocket = -1;
  int FConnectError = 0;
};

const std::string ConnectFrame =
    "CONNECT\naccept-version:1.2\nhost:localhost\nlogin:user\npasscode:secret\n\n\0"s;

TEST(OwnBroker, PersistentMessagesSurviveAKillWhenTheRestartKeepsTheData) {
  OwnBroker broker("restart", Port, {.Persistent = true, .NetworkTo = {}});
  ASSERT_TRUE(broker.Start());
  const std::string queue = OwnName("own.restart");
  SendText(broker.Url(), queue, "persistent", dmPersistent);
  SendText(broker.Url(), queue, "non-persistent", dmNonPersistent);

  ASSERT_TRUE(broker.Kill());
  EXPECT_EQ(TRawConnection(Port).ConnectError(), ECONNREFUSED);

  ASSERT_TRUE(broker.Start(/*keepData=*/true));
  EXPECT_EQ(QueuedTexts(broker.Url(), queue), TTexts{"persistent"});

  // A start without its data is a new broker.
  SendText(broker.Url(), queue, "before a fresh start", dmPersistent);
  ASSERT_TRUE(broker.Kill());
  ASSERT_TRUE(broker.Start());
  EXPECT_EQ(QueuedTexts(broker.Url(), queue), TTexts{});
}

TEST(OwnBroker, PausedBrokerTakesAConnectionButAnswersOnlyOnceResumed) {
  {
    OwnBroker broker("restart", Port);
    ASSERT_TRUE(broker.Start());
    ASSERT_TRUE(broker.Pause());
    TRawConnection connection(Port);
    ASSERT_EQ(connection.ConnectError(), 0);
    connection.Write(ConnectFrame);
    EXPECT_EQ(connection.ReadFrame(1s), "");

    ASSERT_TRUE(broker.Resume());
    EXPECT_EQ(connection.ReadFrame(10s).substr(0, 10), "CONNECTED\n");

    // Left paused, the broker is still stopped when its owner goes.
    ASSERT_TRUE(broker.Pause());
  }
  EXPECT_EQ(TRawConnection(Port).ConnectError(), ECONNREFUSED);
}

}  // namespace
}  // namespace korvan
