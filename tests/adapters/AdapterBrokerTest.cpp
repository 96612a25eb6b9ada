// The TCP adapter against the real ActiveMQ on loopback, with hand-made frames.

#include <gtest/gtest.h>

#include <cstdlib>

#include "korvan/platform/KRGuid.h"
#include "tests/adapters/CommAdapterTestSupport.h"
#include "tests/support/RawFrame.h"
#include "tests/support/WaitFor.h"

namespace korvan {
namespace {

std::string BrokerUrl() {
  // An unset and an empty variable both fall back to port 61613 on loopback.
  const char* url = std::getenv("KORVAN_BROKER_URL");
  return url && *url ? url : "stomp://127.0.0.1:61613";
}

std::string Frame(const std::string& command, const test::HeaderList& headers,
                  const std::string& body = {}) {
  std::string bytes = test::BuildFrame(command, headers, body);
  bytes.pop_back();  // clients end a frame with the NUL alone
  return bytes;
}

TEST(AdapterBroker, HandshakeSubscribeSendAndReceiveThroughTheReceiveThread) {
  test::TRecordingAdapter rec(BrokerUrl());
  rec.Adapter->Connect();
  ASSERT_EQ(rec.Count(), 1u);
  const auto connected = rec.Last();
  ASSERT_EQ(connected->GetCommand(), "CONNECTED");
  EXPECT_EQ(connected->GetHeader("version"), "1.2");
  EXPECT_EQ(connected->GetHeader("server").rfind("ActiveMQ/", 0), 0u);
  // Version 3 stands for STOMP 1.2, which the CONNECTED frame has just been checked for.
  rec.Adapter->SetStompVersion(3);

  // A destination of this test's own, so no other test sees its messages.
  const std::string queue = "/queue/korvan.adapter." + NewGuidText().substr(1, 8);
  // The receipt makes the broker confirm the subscription, so the message sent below cannot get
  // ahead of it.
  rec.Adapter->Send(Frame("SUBSCRIBE", {{"id", "s1"}, {"destination", queue}, {"receipt", "r1"}}),
                    -1);
  // This read comes before StartListening, so the test thread and the receive thread do not
  // compete for the input.
  rec.Adapter->ReadOneMessage(5000, true);
  ASSERT_EQ(rec.Count(), 2u);
  EXPECT_EQ(rec.Last()->GetCommand(), "RECEIPT");
  EXPECT_EQ(rec.Last()->GetHeader("receipt-id"), "r1");

  rec.Adapter->StartListening();
  // The length 11 counts h, the two bytes of the accented letter, a space, the NUL, a space and
  // five letters. Without it the string would end at the NUL; content-length in turn carries that
  // NUL across the wire.
  const std::string body("h\xC3\xA9 \x00 bytes", 11);
  rec.Adapter->Send(Frame("SEND", {{"destination", queue}, {"content-length", "11"}}, body), -1);
  // Delivery now happens on another thread, so the count is polled. The three frames are
  // CONNECTED, RECEIPT and MESSAGE.
  ASSERT_TRUE(test::WaitFor([&] { return rec.Count() == 3u; }));
  const auto message = rec.Last();
  EXPECT_EQ(message->GetCommand(), "MESSAGE");
  EXPECT_EQ(message->GetHeader("destination"), queue);
  EXPECT_EQ(message->GetHeader("subscription"), "s1");
  EXPECT_EQ(message->GetBody(), body);
  // Index 2 is the MESSAGE, the first delivery after StartListening.
  EXPECT_NE(rec.Delivered()[2].Thread, std::this_thread::get_id());

  rec.Adapter->Send(Frame("DISCONNECT", {}), -1);
  rec.Adapter->Disconnect();
  EXPECT_FALSE(rec.Adapter->IsListening());
}

// The broker's JSON and XML map transformations need libraries on its class path; a map sent as
// JSON comes back as XML only when both work.
TEST(AdapterBroker, MapTransformationsOfTheBrokerWork) {
  test::TRecordingAdapter rec(BrokerUrl());
  rec.Adapter->Connect();
  rec.Adapter->SetStompVersion(3);
  const std::string queue = "/queue/korvan.transform." + NewGuidText().substr(1, 8);
  // Here the header asks for maps to be delivered as XML; on the SEND below it says that the body
  // is a map in JSON.
  rec.Adapter->Send(Frame("SUBSCRIBE", {{"id", "s1"},
                                        {"destination", queue},
                                        {"transformation", "jms-map-xml"},
                                        {"receipt", "r1"}}),
                    -1);
  rec.Adapter->ReadOneMessage(5000, true);
  ASSERT_EQ(rec.Last()->GetCommand(), "RECEIPT");

  rec.Adapter->Send(Frame("SEND", {{"destination", queue}, {"transformation", "jms-map-json"}},
                          R"({"map":{"entry":[{"string":["name","Korvan"]}]}})"),
                    -1);
  rec.Adapter->ReadOneMessage(5000, true);
  const auto message = rec.Last();
  // If the broker answers with an ERROR frame instead, its "message" header explains the failure
  // in the test output.
  ASSERT_EQ(message->GetCommand(), "MESSAGE") << message->GetHeader("message");
  const std::string body = message->GetBodyAsString();
  // Only the elements are searched for, so the broker's choice of white space and surrounding
  // markup does not matter.
  EXPECT_NE(body.find("<map>"), std::string::npos) << body;
  EXPECT_NE(body.find("<string>name</string>"), std::string::npos) << body;
  EXPECT_NE(body.find("<string>Korvan</string>"), std::string::npos) << body;
  rec.Adapter->Disconnect();
}

}  // namespace
}  // namespace korvan
