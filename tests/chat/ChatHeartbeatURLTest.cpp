// The chat's heart-beats for a URL typed without any: a plain stomp or stomp+ssl URL that names
// no connect.heart-beat option gets the chat's default; every other URL stays as typed.

#include <gtest/gtest.h>

#include "chat/ChatRoomsFrm.h"

namespace korvan::chat {
namespace {

TEST(ChatHeartbeatURL, AUrlWithoutHeartbeatsGetsTheChatsDefault) {
  const struct {
    const char* Typed;
    const char* Used;
  } cases[] = {
      {"stomp://127.0.0.1", "stomp://127.0.0.1?connect.heart-beat=10000,5000"},
      {"stomp://127.0.0.1:61613?send.receipt=true",
       "stomp://127.0.0.1:61613?send.receipt=true&connect.heart-beat=10000,5000"},
      {"stomp://127.0.0.1?", "stomp://127.0.0.1?connect.heart-beat=10000,5000"},
      {"STOMP+SSL://127.0.0.1:62613", "STOMP+SSL://127.0.0.1:62613?connect.heart-beat=10000,5000"},
      // The URL's own choice stands, in any letter case, also no heart-beats at all.
      {"stomp://127.0.0.1?connect.heart-beat=0,0", "stomp://127.0.0.1?connect.heart-beat=0,0"},
      {"stomp://127.0.0.1?a=1&Connect.Heart-Beat=2000,2000",
       "stomp://127.0.0.1?a=1&Connect.Heart-Beat=2000,2000"},
      // Only a whole option name counts.
      {"stomp://127.0.0.1?xconnect.heart-beat=1,1",
       "stomp://127.0.0.1?xconnect.heart-beat=1,1&connect.heart-beat=10000,5000"},
      // A failover URL's options belong to the failover loop: left alone.
      {"failover:(stomp://127.0.0.1)", "failover:(stomp://127.0.0.1)"},
      {"http://127.0.0.1", "http://127.0.0.1"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(WithChatHeartbeats(c.Typed), c.Used) << c.Typed;
  }
}

}  // namespace
}  // namespace korvan::chat
