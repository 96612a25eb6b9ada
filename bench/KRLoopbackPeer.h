#pragma once
// What the benchmarks that talk to a socket share: the MESSAGE frame ActiveMQ delivers for a
// 100-byte message, and a loopback peer that plays the broker's side of one connection.
// Used by the benchmark's thread; the peer runs one thread of its own.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>

#include "korvan/wire/KRStompEncoder.h"
#include "korvan/wire/KRStompFrame.h"

namespace korvan::bench {

inline constexpr TStompVersion PeerVersion = 3;
inline constexpr std::size_t MessageBodySize = 100;

/// 100 bytes of letters: valid text, and no NUL that would end a body read without a length.
inline std::string MessageBody() {
  std::string body(MessageBodySize, 'x');
  for (std::size_t i = 0; i < MessageBodySize; ++i) body[i] = static_cast<char>('a' + i % 26);
  return body;
}

/// A MESSAGE frame with eight headers, the broker's message id full of colons that STOMP 1.2
/// escapes, ending in NUL LF as ActiveMQ ends every frame. With a content-length the body is
/// read by length (and the transport sees a bytes message); without, a content-type stands in
/// its place, the body runs to the NUL and the transport sees a text message.
inline std::string EncodedMessage(bool withContentLength) {
  TKRStompFrame frame("MESSAGE");
  frame.AddHeader("destination", "/topic/ExampleTopic");
  frame.AddHeader("message-id", "ID:broker-host-40233-1700000000000-1:1:1:1:42");
  frame.AddHeader("subscription", "{6F9619FF-8B86-4011-B42D-00C04FC964FF}");
  if (withContentLength) {
    frame.AddHeader("content-length", std::to_string(MessageBodySize));
  } else {
    frame.AddHeader("content-type", "text/plain");
  }
  frame.AddHeader("timestamp", "1700000000123");
  frame.AddHeader("expires", "0");
  frame.AddHeader("priority", "4");
  frame.AddHeader("nickname", "alice");
  frame.SetBody(MessageBody());
  return EncodeFrame(frame, PeerVersion) + '\n';
}

/// Answers the client's CONNECT with CONNECTED 1.2. Given a frame, it then writes that frame
/// without pause until the client goes away; TCP holds it back whenever it runs ahead of the
/// reader. Given none, it reads and drops everything the client sends, answering nothing.
class TLoopbackPeer {
 public:
  explicit TLoopbackPeer(std::string floodFrame = {}) : FFloodFrame(std::move(floodFrame)) {
    FListener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (FListener < 0 || ::bind(FListener, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(FListener, 1) != 0 ||
        ::getsockname(FListener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      if (FListener >= 0) ::close(FListener);
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    FPort = ntohs(address.sin_port);
    FThread = std::thread([this] { Serve(); });
  }
  // Shutting the sockets down wakes the peer wherever it blocks, whether or not the client
  // closed its end; the sockets are closed only after the thread is gone.
  ~TLoopbackPeer() {
    FStop = true;
    ::shutdown(FListener, SHUT_RDWR);
    const int connection = FConnection.exchange(Stopped);
    if (connection >= 0) ::shutdown(connection, SHUT_RDWR);
    FThread.join();
    if (connection >= 0) ::close(connection);
    ::close(FListener);
  }
  TLoopbackPeer(const TLoopbackPeer&) = delete;
  TLoopbackPeer& operator=(const TLoopbackPeer&) = delete;

  [[nodiscard]] std::string Url() const { return "stomp://127.0.0.1:" + std::to_string(FPort); }

 private:
  void Serve() {
    const int connection = ::accept(FListener, nullptr, nullptr);
    if (connection < 0) return;
    int none = NoConnection;
    if (!FConnection.compare_exchange_strong(none, connection)) {
      ::close(connection);  // accepted while the destructor ran: it will not see this socket
      return;
    }
    char byte = 1;
    while (byte != '\0' && ::recv(connection, &byte, 1, 0) == 1) {
    }
    const std::string connected = std::string("CONNECTED\nversion:1.2\n\n") + '\0' + '\n';
    if (FFloodFrame.empty()) {
      if (::send(connection, connected.data(), connected.size(), MSG_NOSIGNAL) <= 0) return;
      char buffer[65536];
      while (!FStop && ::recv(connection, buffer, sizeof buffer, 0) > 0) {
      }
      return;
    }
    std::string frames;
    for (int i = 0; i < 1024; ++i) frames += FFloodFrame;
    std::string batch = connected + frames;
    while (!FStop) {
      if (::send(connection, batch.data(), batch.size(), MSG_NOSIGNAL) <= 0) break;
      batch = frames;
    }
  }

  static constexpr int NoConnection = -1;
  static constexpr int Stopped = -2;

  std::string FFloodFrame;
  int FListener = -1;
  uint16_t FPort = 0;
  std::atomic<int> FConnection{NoConnection};
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

}  // namespace korvan::bench
