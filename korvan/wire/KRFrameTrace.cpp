#include "korvan/wire/KRFrameTrace.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include "korvan/platform/KRText.h"
#include "korvan/platform/KRUtf8.h"

namespace korvan {

namespace {

std::atomic<uint32_t> gTracedConnections{0};

constexpr char HexDigits[] = "0123456789ABCDEF";

// Appends Text so that it cannot break the line or be misread: backslash, control bytes and
// invalid UTF-8 escaped.
void AppendEscaped(std::string& line, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      const std::size_t length = Utf8SequenceLength(text, i);
      if (length > 0) {
        line.append(text.substr(i, length));
        i += length;
        continue;
      }
    }
    switch (byte) {
      case '\\':
        line += "\\\\";
        break;
      case '\n':
        line += "\\n";
        break;
      case '\r':
        line += "\\r";
        break;
      case '\t':
        line += "\\t";
        break;
      default:
        if (byte < 0x20 || byte >= 0x7F) {
          line += "\\x";
          line += HexDigits[byte >> 4];
          line += HexDigits[byte & 0x0F];
        } else {
          line += static_cast<char>(byte);
        }
    }
    ++i;
  }
}

// "HH:MM:SS.mmm" in UTC.
std::string TimeOfDay() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto milliseconds =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[16];
  std::snprintf(text, sizeof text, "%02d:%02d:%02d.%03d", parts.tm_hour, parts.tm_min, parts.tm_sec,
                static_cast<int>(milliseconds));
  return text;
}

}  // namespace

TKRFrameTraceSink FileTraceSink(std::shared_ptr<std::FILE> file) {
  return [file = std::move(file)](std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text += '\n';
    std::fwrite(text.data(), 1, text.size(), file.get());
    std::fflush(file.get());
  };
}

TKRFrameTraceSink StandardErrorTraceSink() {
  return FileTraceSink(std::shared_ptr<std::FILE>(stderr, [](std::FILE*) {}));
}

TKRFrameTrace::TKRFrameTrace(TKRFrameTraceOptions options) : FOptions(std::move(options)) {}

bool TKRFrameTrace::IsSecret(std::string_view headerName) const noexcept {
  if (EqualsIgnoringAsciiCase(headerName, "login") ||
      EqualsIgnoringAsciiCase(headerName, "passcode")) {
    return true;
  }
  for (const std::string& secret : FOptions.SecretHeaders) {
    if (EqualsIgnoringAsciiCase(headerName, secret)) return true;
  }
  return false;
}

void TKRFrameTrace::Write(std::string_view line) noexcept {
  if (!FOptions.Sink) return;
  try {
    const std::lock_guard lock(FWriteLock);
    FOptions.Sink(line);
  } catch (...) {
    // A trace must never change what the connection does.
  }
}

TKRConnectionTrace::TKRConnectionTrace(std::shared_ptr<TKRFrameTrace> trace)
    : FTrace(std::move(trace)),
      FNumber(gTracedConnections.fetch_add(1, std::memory_order_relaxed) + 1) {}

std::string TKRConnectionTrace::Prefix(const char* direction) const {
  std::string line = "korvan#" + std::to_string(FNumber) + " " + TimeOfDay() + " ";
  line += direction;
  return line;
}

void TKRConnectionTrace::Outgoing(const IStompFrame& frame, std::string_view body) {
  ReportHeartbeats(">>>", FPendingOut);
  Frame(">>>", frame, body);
}

void TKRConnectionTrace::Incoming(const IStompFrame& frame) {
  ReportHeartbeats("<<<", FPendingIn);
  Frame("<<<", frame, frame.GetBody());
}

void TKRConnectionTrace::HeartbeatsOut(std::size_t count) noexcept {
  FPendingOut.fetch_add(count, std::memory_order_relaxed);
  FTotalOut.fetch_add(count, std::memory_order_relaxed);
}

void TKRConnectionTrace::HeartbeatsIn(std::size_t count) noexcept {
  FPendingIn.fetch_add(count, std::memory_order_relaxed);
  FTotalIn.fetch_add(count, std::memory_order_relaxed);
}

void TKRConnectionTrace::Flush() {
  ReportHeartbeats(">>>", FPendingOut);
  ReportHeartbeats("<<<", FPendingIn);
}

void TKRConnectionTrace::ReportHeartbeats(const char* direction, std::atomic<uint64_t>& pending) {
  if (pending.load(std::memory_order_relaxed) == 0) return;
  const uint64_t count = pending.exchange(0, std::memory_order_relaxed);
  if (count == 0) return;
  std::string line = Prefix(direction);
  line += ' ';
  line += std::to_string(count);
  line += count == 1 ? " heart-beat" : " heart-beats";
  FTrace->Write(line);
}

void TKRConnectionTrace::Frame(const char* direction, const IStompFrame& frame,
                               std::string_view body) {
  std::string line = Prefix(direction);
  line += ' ';
  AppendEscaped(line, frame.GetCommand());
  line += " {";
  bool first = true;
  for (const TStompHeaderItem& header : frame.GetHeaders().Items()) {
    if (!first) line += ", ";
    first = false;
    AppendEscaped(line, header.Name);
    line += ':';
    if (FTrace->IsSecret(header.Name)) {
      line += TKRFrameTrace::Redacted;
    } else {
      AppendEscaped(line, header.Value);
    }
  }
  line += "} body ";
  line += std::to_string(body.size());
  line += body.size() == 1 ? " byte" : " bytes";
  if (FTrace->Options().Bodies && !body.empty()) {
    line += ": \"";
    AppendEscaped(line, body.substr(0, TKRFrameTrace::BodyShown));
    line += '"';
    if (body.size() > TKRFrameTrace::BodyShown) line += "...";
  }
  FTrace->Write(line);
}

}  // namespace korvan
