// The lower bound for every library figure: the same workloads over a bare non-blocking socket,
// with frames encoded before the timed part and MESSAGE frames cut out of the received bytes by
// content-length or the NUL that ends them. No part of the library is used.
// Same queue names, acknowledgement mode (auto), sizes and receipts as the library side.

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "bench/perf/KRPerfRun.h"

namespace korvan::perf {
namespace {

using std::chrono::steady_clock;

constexpr std::size_t InitialCapacity = 256 * 1024;
int MillisecondsUntil(TDeadline deadline) {
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
  return static_cast<int>(std::clamp<int64_t>(left.count(), 0, 1000));
}

/// One STOMP 1.2 connection over a socket of its own. Used by one thread at a time.
class TRawStomp {
 public:
  struct TFrame {
    std::string_view Command;
    std::string_view Headers;
    std::string_view Body;

    /// The value of the first header Name; empty, with *Found false, when there is none.
    [[nodiscard]] std::string_view Header(std::string_view name, bool* found = nullptr) const;
  };

  TRawStomp(const TPerfOptions& options, TDeadline deadline, const std::string& heartBeat = "0,0");
  ~TRawStomp();
  TRawStomp(const TRawStomp&) = delete;
  TRawStomp& operator=(const TRawStomp&) = delete;

  /// Write and the reads may run on two threads at once: Write touches only the socket.
  void Write(std::string_view bytes);
  /// Shuts the socket down both ways: a read waiting on another thread sees the end.
  void Shutdown() noexcept;
  /// The next frame (heart-beat EOLs skipped); valid until the next read. ERROR raises.
  TFrame ReadFrame();
  /// The next frame, which must be Command.
  TFrame Expect(std::string_view command);
  /// Reads and drops whatever arrives within Milliseconds (heart-beats of an idle connection).
  void DiscardFor(int milliseconds);
  void Subscribe(const std::string& queue, const std::string& id);
  /// DISCONNECT with a receipt, and its RECEIPT.
  void Disconnect();

  [[nodiscard]] const std::string& ServerHeartBeat() const { return FServerHeartBeat; }

 private:
  /// Appends what the socket has, waiting for it up to the deadline; a closed peer raises.
  /// Frame: the bytes from FBegin the frame at hand needs, when its content-length told.
  void Fill(std::size_t frame = 0);
  void MakeRoom(std::size_t frame);

  TDeadline FDeadline;
  int FSocket = -1;
  std::unique_ptr<char[]> FData;
  std::size_t FCapacity = 0;
  std::size_t FBegin = 0;
  std::size_t FEnd = 0;
  std::string FServerHeartBeat;
};

std::string_view TRawStomp::TFrame::Header(std::string_view name, bool* found) const {
  std::string_view rest = Headers;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\n'), rest.size());
    const std::string_view line = rest.substr(0, end);
    if (line.size() > name.size() && line[name.size()] == ':' && line.starts_with(name)) {
      if (found != nullptr) *found = true;
      return line.substr(name.size() + 1);
    }
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  if (found != nullptr) *found = false;
  return {};
}

TRawStomp::TRawStomp(const TPerfOptions& options, TDeadline deadline, const std::string& heartBeat)
    : FDeadline(deadline),
      FData(std::make_unique_for_overwrite<char[]>(InitialCapacity)),
      FCapacity(InitialCapacity) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string port = std::to_string(options.Port);
  if (getaddrinfo(options.Host.c_str(), port.c_str(), &hints, &found) != 0 || found == nullptr) {
    throw std::runtime_error("cannot resolve " + options.Host);
  }
  for (addrinfo* address = found; address != nullptr; address = address->ai_next) {
    FSocket = socket(address->ai_family, address->ai_socktype, address->ai_protocol);
    if (FSocket < 0) continue;
    if (connect(FSocket, address->ai_addr, address->ai_addrlen) == 0) break;
    close(FSocket);
    FSocket = -1;
  }
  freeaddrinfo(found);
  if (FSocket < 0) {
    throw std::runtime_error("cannot connect to " + options.Host + ":" + port + ": " +
                             std::strerror(errno));
  }
  const int one = 1;
  setsockopt(FSocket, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fcntl(FSocket, F_SETFL, fcntl(FSocket, F_GETFL) | O_NONBLOCK);

  Write("CONNECT\naccept-version:1.2\nhost:" + options.Host + "\nlogin:" + options.UserName +
        "\npasscode:" + options.Password + "\nheart-beat:" + heartBeat + "\n\n" +
        std::string(1, '\0'));
  const TFrame connected = Expect("CONNECTED");
  FServerHeartBeat = std::string(connected.Header("heart-beat"));
}

TRawStomp::~TRawStomp() {
  if (FSocket >= 0) close(FSocket);
}

void TRawStomp::Write(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t sent = send(FSocket, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      throw std::runtime_error(std::string("send: ") + std::strerror(errno));
    }
    CheckDeadline(FDeadline, "writing to the broker");
    pollfd ready{FSocket, POLLOUT, 0};
    poll(&ready, 1, MillisecondsUntil(FDeadline));
  }
}

void TRawStomp::Shutdown() noexcept { shutdown(FSocket, SHUT_RDWR); }

void TRawStomp::MakeRoom(std::size_t frame) {
  if (FBegin == FEnd) FBegin = FEnd = 0;
  if (FEnd < FCapacity && FBegin + frame <= FCapacity) return;
  if (FBegin > 0) {
    std::memmove(FData.get(), FData.get() + FBegin, FEnd - FBegin);
    FEnd -= FBegin;
    FBegin = 0;
  }
  if (FEnd < FCapacity && frame <= FCapacity) return;
  // A frame of known length gets exactly its size, a frame without one twice the room.
  const std::size_t capacity = std::max(frame, FEnd < FCapacity ? FCapacity : FCapacity * 2);
  auto larger = std::make_unique_for_overwrite<char[]>(capacity);
  std::memcpy(larger.get(), FData.get(), FEnd);
  FData = std::move(larger);
  FCapacity = capacity;
}

void TRawStomp::Fill(std::size_t frame) {
  MakeRoom(frame);
  for (;;) {
    const ssize_t received = recv(FSocket, FData.get() + FEnd, FCapacity - FEnd, 0);
    if (received > 0) {
      FEnd += static_cast<std::size_t>(received);
      return;
    }
    if (received == 0) throw std::runtime_error("the broker closed the connection");
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      throw std::runtime_error(std::string("recv: ") + std::strerror(errno));
    }
    CheckDeadline(FDeadline, "reading from the broker");
    pollfd ready{FSocket, POLLIN, 0};
    poll(&ready, 1, MillisecondsUntil(FDeadline));
  }
}

TRawStomp::TFrame TRawStomp::ReadFrame() {
  // Offsets from FBegin, kept while more bytes are read so that no byte is scanned twice.
  std::size_t scanned = 0;
  std::size_t bodyStart = 0;
  bool lengthKnown = false;
  std::size_t length = 0;
  for (;;) {
    while (FBegin < FEnd && (FData[FBegin] == '\n' || FData[FBegin] == '\r')) {
      ++FBegin;
      scanned = 0;
    }
    const char* base = FData.get() + FBegin;
    const std::size_t available = FEnd - FBegin;
    if (bodyStart == 0 && available >= 2) {
      const std::string_view text(base, available);
      const std::size_t blank = text.find("\n\n", scanned > 0 ? scanned - 1 : 0);
      if (blank == std::string_view::npos) {
        scanned = available;
      } else {
        bodyStart = blank + 2;
        scanned = bodyStart;
        const std::size_t commandEnd = text.find('\n');
        TFrame head{
            text.substr(0, commandEnd), text.substr(commandEnd + 1, blank - commandEnd), {}};
        bool found = false;
        const std::string_view value = head.Header("content-length", &found);
        if (found) {
          const auto [end, error] =
              std::from_chars(value.data(), value.data() + value.size(), length);
          if (error != std::errc()) throw std::runtime_error("bad content-length");
          lengthKnown = true;
        }
      }
    }
    if (bodyStart != 0) {
      std::size_t nul = std::string_view::npos;
      if (lengthKnown) {
        if (available > bodyStart + length) nul = bodyStart + length;
      } else {
        const void* at = std::memchr(base + scanned, '\0', available - scanned);
        if (at != nullptr) nul = static_cast<const char*>(at) - base;
        scanned = available;
      }
      if (nul != std::string_view::npos) {
        if (base[nul] != '\0') throw std::runtime_error("frame not ended by NUL");
        const std::string_view text(base, nul);
        const std::size_t commandEnd = text.find('\n');
        TFrame frame{text.substr(0, commandEnd),
                     text.substr(commandEnd + 1, bodyStart - 2 - commandEnd),
                     text.substr(bodyStart)};
        FBegin += nul + 1;
        if (frame.Command == "ERROR") {
          throw std::runtime_error(
              "ERROR from the broker: " + std::string(frame.Header("message")) + " " +
              std::string(frame.Body));
        }
        return frame;
      }
    }
    // Fill may move the bytes to the front of the buffer; offsets from FBegin stay valid.
    Fill(lengthKnown ? bodyStart + length + 1 : 0);
  }
}

TRawStomp::TFrame TRawStomp::Expect(std::string_view command) {
  const TFrame frame = ReadFrame();
  if (frame.Command != command) {
    throw std::runtime_error("expected " + std::string(command) + ", got " +
                             std::string(frame.Command));
  }
  return frame;
}

void TRawStomp::DiscardFor(int milliseconds) {
  pollfd ready{FSocket, POLLIN, 0};
  if (poll(&ready, 1, milliseconds) <= 0) return;
  char bytes[4096];
  for (int reads = 0; reads < 64; ++reads) {
    const ssize_t received = recv(FSocket, bytes, sizeof bytes, 0);
    if (received == 0) throw std::runtime_error("the broker closed the connection");
    if (received < 0) return;
  }
}

void TRawStomp::Subscribe(const std::string& queue, const std::string& id) {
  Write("SUBSCRIBE\nid:" + id + "\ndestination:/queue/" + queue + "\nack:auto\n\n" +
        std::string(1, '\0'));
}

void TRawStomp::Disconnect() {
  Write(std::string_view("DISCONNECT\nreceipt:bye\n\n\0", 25));
  for (;;) {
    const TFrame frame = ReadFrame();
    if (frame.Command == "RECEIPT") return;
  }
}

/// A SEND frame as the library writes it: text with content-type text/plain, bytes with
/// content-length and application/octet-stream.
std::string SendFrame(const TPerfOptions& options, const std::string& queue, std::string_view body,
                      std::string_view extraHeaders = {}) {
  std::string frame = "SEND\ndestination:/queue/" + queue + "\n";
  if (options.Bytes) frame += "content-length:" + std::to_string(body.size()) + "\n";
  frame += extraHeaders;
  frame +=
      options.Bytes ? "content-type:application/octet-stream\n\n" : "content-type:text/plain\n\n";
  frame += body;
  frame.push_back('\0');
  return frame;
}

/// Count-1 non-persistent messages, one write per frame as an application hands them over one
/// by one, and a last persistent one with a receipt; returns once its RECEIPT came, so the
/// broker holds them all.
void ProduceAll(TRawStomp& stomp, const TPerfOptions& options, const std::string& queue,
                const std::string& body) {
  const std::string one = SendFrame(options, queue, body);
  const std::string last = SendFrame(options, queue, body, "persistent:true\nreceipt:last\n");
  for (int64_t i = 1; i < options.Count; ++i) stomp.Write(one);
  stomp.Write(last);
  stomp.Expect("RECEIPT");
}

/// ProduceAll's frames, every one of them in one buffer handed to one write loop: no client
/// could write them faster, so the rate is what the broker takes.
void ProduceBulk(TRawStomp& stomp, const TPerfOptions& options, const std::string& body,
                 TPerfClock& clock) {
  const std::string one = SendFrame(options, options.QueueBase, body);
  const std::string last =
      SendFrame(options, options.QueueBase, body, "persistent:true\nreceipt:last\n");
  std::string frames;
  frames.reserve(one.size() * static_cast<std::size_t>(options.Count - 1) + last.size());
  for (int64_t i = 1; i < options.Count; ++i) frames += one;
  frames += last;
  clock.Start();
  stomp.Write(frames);
  stomp.Expect("RECEIPT");
  clock.Stop();
}

TPerfResult Produce(const TPerfOptions& options) {
  const TDeadline deadline = DeadlineFrom(options);
  const std::string body = MessageBody(options.Size);
  TPerfResult result;
  {
    TRawStomp stomp(options, deadline);
    if (options.Bulk) {
      ProduceBulk(stomp, options, body, result.Clock);
    } else {
      // Already pipelined (nothing waits between frames): --async runs the same.
      result.Clock.Start();
      ProduceAll(stomp, options, options.QueueBase, body);
      result.Clock.Stop();
    }
    stomp.Disconnect();
  }
  RawDrain(options, options.QueueBase, options.Count);
  return result;
}

TPerfResult Consume(const TPerfOptions& options) {
  const TDeadline deadline = DeadlineFrom(options);
  RunInChild([&] {
    TRawStomp stomp(options, deadline);
    ProduceAll(stomp, options, options.QueueBase, MessageBody(options.Size));
    stomp.Disconnect();
  });
  TPerfResult result;
  TRawStomp stomp(options, deadline);
  result.Clock.Start();
  stomp.Subscribe(options.QueueBase, "0");
  for (int64_t i = 0; i < options.Count; ++i) {
    const TRawStomp::TFrame frame = stomp.Expect("MESSAGE");
    if (frame.Body.size() != options.Size) throw std::runtime_error("message of a wrong size");
  }
  result.Clock.Stop();
  stomp.Disconnect();
  return result;
}

/// A persistent SEND with a receipt id that changes with every message: the bytes around the
/// id are encoded once.
class TPersistentFrames {
 public:
  explicit TPersistentFrames(const TPerfOptions& options) {
    const std::string body = MessageBody(options.Size);
    FHead = "SEND\ndestination:/queue/" + options.QueueBase + "\n";
    if (options.Bytes) FHead += "content-length:" + std::to_string(body.size()) + "\n";
    FHead +=
        options.Bytes ? "content-type:application/octet-stream\n" : "content-type:text/plain\n";
    FHead += "persistent:true\nreceipt:";
    FTail = "\n\n" + body + std::string(1, '\0');
    FFrame.reserve(FHead.size() + 20 + FTail.size());
  }

  /// The frame of receipt Id; valid until the next call.
  const std::string& Frame(int64_t id) {
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, id).ptr;
    FFrame.assign(FHead).append(digits, end).append(FTail);
    return FFrame;
  }

 private:
  std::string FHead;
  std::string FTail;
  std::string FFrame;
};

/// Receipt Id's RECEIPT, which ActiveMQ sends in the order of the frames on a connection.
void ExpectReceipt(TRawStomp& stomp, int64_t id) {
  const TRawStomp::TFrame receipt = stomp.Expect("RECEIPT");
  const std::string_view text = receipt.Header("receipt-id");
  int64_t value = -1;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size() || value != id) {
    throw std::runtime_error("receipt for another SEND: " + std::string(text));
  }
}

/// One SEND at a time, each waiting for its RECEIPT.
void PersistentOneByOne(TRawStomp& stomp, const TPerfOptions& options) {
  TPersistentFrames frames(options);
  for (int64_t i = 0; i < options.Count; ++i) {
    stomp.Write(frames.Frame(i));
    ExpectReceipt(stomp, i);
  }
}

/// The SENDs written by a thread of their own, never more than the window ahead of the
/// RECEIPTs, which this thread reads; ends when the last RECEIPT came.
void PersistentPipelined(TRawStomp& stomp, const TPerfOptions& options) {
  // RECEIPTs read so far; the writer waits on it when the window is full. A failed reader sets
  // it to ReaderFailed, which stops the writer. The reader's reads end at the deadline, so no
  // wait of the writer outlasts it.
  constexpr int64_t ReaderFailed = INT64_MIN;
  std::atomic<int64_t> received{0};
  std::exception_ptr writerError;
  std::thread writer([&] {
    try {
      TPersistentFrames frames(options);
      for (int64_t i = 0; i < options.Count; ++i) {
        int64_t done = received.load();
        while (done != ReaderFailed && i - done >= options.Window) {
          received.wait(done);
          done = received.load();
        }
        if (done == ReaderFailed) return;
        stomp.Write(frames.Frame(i));
      }
    } catch (...) {
      writerError = std::current_exception();
      stomp.Shutdown();
    }
  });
  std::exception_ptr readerError;
  try {
    for (int64_t i = 0; i < options.Count; ++i) {
      ExpectReceipt(stomp, i);
      received.store(i + 1);
      received.notify_one();
    }
  } catch (...) {
    readerError = std::current_exception();
    received.store(ReaderFailed);
    received.notify_one();
  }
  writer.join();
  // The writer's failure comes first: the reader then only saw the socket it shut down.
  if (writerError) std::rethrow_exception(writerError);
  if (readerError) std::rethrow_exception(readerError);
}

TPerfResult Persistent(const TPerfOptions& options) {
  const TDeadline deadline = DeadlineFrom(options);
  TPerfResult result;
  {
    TRawStomp stomp(options, deadline);
    result.Clock.Start();
    if (options.Async) {
      PersistentPipelined(stomp, options);
    } else {
      PersistentOneByOne(stomp, options);
    }
    result.Clock.Stop();
    stomp.Disconnect();
  }
  RawDrain(options, options.QueueBase, options.Count);
  return result;
}

TPerfResult Roundtrip(const TPerfOptions& options) {
  const TDeadline deadline = DeadlineFrom(options);
  const std::string requests = options.QueueBase + ".request";
  const std::string replies = options.QueueBase + ".reply";
  const std::string body = MessageBody(options.Size);

  TRawStomp responder(options, deadline);
  responder.Write("SUBSCRIBE\nid:0\ndestination:/queue/" + requests +
                  "\nack:auto\nreceipt:subscribed\n\n" + std::string(1, '\0'));
  responder.Expect("RECEIPT");
  TRawStomp requester(options, deadline);
  requester.Write("SUBSCRIBE\nid:0\ndestination:/queue/" + replies +
                  "\nack:auto\nreceipt:subscribed\n\n" + std::string(1, '\0'));
  requester.Expect("RECEIPT");

  // The responder sends each request's body back, built around the received bytes.
  std::exception_ptr responderError;
  std::thread echo([&] {
    try {
      const std::string head = std::string("SEND\ndestination:/queue/") + replies +
                               (options.Bytes ? "\ncontent-type:application/octet-stream\n"
                                              : "\ncontent-type:text/plain\n");
      std::string reply;
      for (int64_t i = 0; i < options.Count; ++i) {
        const TRawStomp::TFrame request = responder.Expect("MESSAGE");
        reply.assign(head);
        if (options.Bytes) {
          reply.append("content-length:").append(std::to_string(request.Body.size())).append("\n");
        }
        reply.append("\n").append(request.Body).push_back('\0');
        responder.Write(reply);
      }
    } catch (...) {
      responderError = std::current_exception();
    }
  });

  const std::string request = SendFrame(options, requests, body);
  TPerfResult result;
  result.LatenciesUs.reserve(static_cast<std::size_t>(options.Count));
  try {
    result.Clock.Start();
    for (int64_t i = 0; i < options.Count; ++i) {
      const auto sent = steady_clock::now();
      requester.Write(request);
      const TRawStomp::TFrame reply = requester.Expect("MESSAGE");
      if (reply.Body.size() != options.Size) throw std::runtime_error("reply of a wrong size");
      result.LatenciesUs.push_back(
          std::chrono::duration<double, std::micro>(steady_clock::now() - sent).count());
    }
    result.Clock.Stop();
  } catch (...) {
    echo.join();
    throw;
  }
  echo.join();
  if (responderError) std::rethrow_exception(responderError);
  requester.Disconnect();
  responder.Disconnect();
  return result;
}

TPerfResult Idle(const TPerfOptions& options) {
  const std::string asked = std::to_string(options.HeartbeatMs);
  TPerfOptions waiting = options;
  waiting.TimeoutSeconds = options.TimeoutSeconds + options.IdleSeconds;
  TRawStomp stomp(waiting, DeadlineFrom(waiting), asked + "," + asked);
  // The broker's second number is how often it wants to hear from us; 0 means never.
  const std::string& server = stomp.ServerHeartBeat();
  int32_t wanted = 0;
  const std::size_t comma = server.find(',');
  if (comma != std::string::npos) {
    std::from_chars(server.data() + comma + 1, server.data() + server.size(), wanted);
  }
  const auto interval = std::chrono::milliseconds(std::max(options.HeartbeatMs, wanted));
  stomp.Subscribe(options.QueueBase, "0");

  TPerfResult result;
  result.Clock.Start();
  const auto end = steady_clock::now() + std::chrono::duration_cast<steady_clock::duration>(
                                             std::chrono::duration<double>(options.IdleSeconds));
  auto nextBeat = steady_clock::now() + interval;
  for (auto now = steady_clock::now(); now < end; now = steady_clock::now()) {
    if (wanted > 0 && now >= nextBeat) {
      stomp.Write("\n");
      nextBeat += interval;
    }
    const auto until = std::min(end, wanted > 0 ? nextBeat : end);
    stomp.DiscardFor(static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(until - now).count() + 1));
  }
  result.Clock.Stop();
  stomp.Disconnect();
  return result;
}

}  // namespace

void RawDrain(const TPerfOptions& options, const std::string& queue, int64_t count) {
  TRawStomp stomp(options, DeadlineFrom(options));
  stomp.Subscribe(queue, "drain");
  for (int64_t i = 0; i < count; ++i) stomp.Expect("MESSAGE");
  stomp.Disconnect();
}

TPerfResult RunRaw(const TPerfOptions& options) {
  switch (options.Mode) {
    case TPerfMode::Produce:
      return Produce(options);
    case TPerfMode::Consume:
    case TPerfMode::Receive:
      return Consume(options);
    case TPerfMode::Roundtrip:
      return Roundtrip(options);
    case TPerfMode::Persistent:
      return Persistent(options);
    case TPerfMode::Idle:
      return Idle(options);
    case TPerfMode::Reconnect:
      break;  // the library's reconnecting is what it measures; there is no raw side
  }
  throw std::runtime_error("unknown mode");
}

}  // namespace korvan::perf
