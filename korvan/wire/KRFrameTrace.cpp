#include "korvan/wire/KRFrameTrace.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>

#include "korvan/platform/KRText.h"
#include "korvan/platform/KRUtf8.h"
#include "korvan/wire/KRStompInterfaces.h"

namespace korvan {

namespace {

std::atomic<uint32_t> gTracedConnections{0};

constexpr char HexDigits[] = "0123456789ABCDEF";

// Whether the well-formed UTF-8 Sequence is a character that a reader may take for a line end
// or a terminal for a command: a C1 control (U+0080..U+009F, NEL and CSI among them), LINE
// SEPARATOR or PARAGRAPH SEPARATOR.
bool IsUnicodeControl(std::string_view sequence) noexcept {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(sequence[i]); };
  if (sequence.size() == 2) return byte(0) == 0xC2 && byte(1) <= 0x9F;
  return sequence.size() == 3 && byte(0) == 0xE2 && byte(1) == 0x80 &&
         (byte(2) == 0xA8 || byte(2) == 0xA9);
}

void AppendHex(std::string& line, unsigned char byte) {
  line += "\\x";
  line += HexDigits[byte >> 4];
  line += HexDigits[byte & 0x0F];
}

// Appends Text so that it cannot break the line or be misread: backslash, control bytes and
// invalid UTF-8 escaped, and each byte of a Unicode control.
void AppendEscaped(std::string& line, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      const std::size_t length = Utf8SequenceLength(text, i);
      if (length == 0) {
        AppendHex(line, byte);
        ++i;
        continue;
      }
      const std::string_view sequence = text.substr(i, length);
      if (IsUnicodeControl(sequence)) {
        for (const char part : sequence) AppendHex(line, static_cast<unsigned char>(part));
      } else {
        line.append(sequence);
      }
      i += length;
      continue;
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
        if (byte < 0x20 || byte == 0x7F) {
          AppendHex(line, byte);
        } else {
          line += static_cast<char>(byte);
        }
    }
    ++i;
  }
}

// A letter, digit or byte of a multi-byte character: what a short secret must not touch.
bool IsWordByte(char c) noexcept {
  const auto byte = static_cast<unsigned char>(c);
  return byte >= 0x80 || (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
         (byte >= 'a' && byte <= 'z');
}

// Characters of UTF-8 Text: the bytes that begin one.
std::size_t CharacterCount(std::string_view text) noexcept {
  std::size_t count = 0;
  for (const char c : text) {
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

// Where Text, from From on, has the earliest secret FindSecret finds (the longest of those that
// begin there), and its length; npos when none.
std::pair<std::size_t, std::size_t> FindSecrets(std::string_view text,
                                                const std::vector<std::string>& secrets,
                                                std::size_t from) noexcept {
  std::pair<std::size_t, std::size_t> found{std::string_view::npos, 0};
  for (const std::string& secret : secrets) {
    const std::size_t at = FindSecret(text, secret, from);
    if (at < found.first ||
        (at == found.first && at != std::string_view::npos && secret.size() > found.second)) {
      found = {at, secret.size()};
    }
  }
  return found;
}

// Appends the first Shown bytes of Text escaped, each secret replaced by "***" (one that begins
// within them is blanked whole); returns how many bytes of Text the line stands for.
std::size_t AppendShown(std::string& line, std::string_view text,
                        const std::vector<std::string>& secrets,
                        std::size_t shown = std::string_view::npos) {
  const std::size_t limit = std::min(shown, text.size());
  std::size_t pos = 0;
  while (pos < limit) {
    const auto [at, length] = FindSecrets(text, secrets, pos);
    if (at >= limit) {
      AppendEscaped(line, text.substr(pos, limit - pos));
      return limit;
    }
    AppendEscaped(line, text.substr(pos, at - pos));
    line += TKRFrameTrace::Redacted;
    pos = at + length;
  }
  return pos;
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

std::size_t FindSecret(std::string_view text, std::string_view secret, std::size_t from) noexcept {
  if (secret.empty()) return std::string_view::npos;
  const bool alone = CharacterCount(secret) <= ShortSecretCharacters;
  for (std::size_t at = text.find(secret, from); at != std::string_view::npos;
       at = text.find(secret, at + 1)) {
    if (!alone) return at;
    const std::size_t end = at + secret.size();
    if ((at == 0 || !IsWordByte(text[at - 1])) && (end == text.size() || !IsWordByte(text[end]))) {
      return at;
    }
  }
  return std::string_view::npos;
}

std::string BlankSecret(std::string_view text, std::string_view secret) {
  std::string blanked;
  std::size_t pos = 0;
  for (std::size_t at; (at = FindSecret(text, secret, pos)) != std::string_view::npos;
       pos = at + secret.size()) {
    blanked.append(text.substr(pos, at - pos));
    blanked += TKRFrameTrace::Redacted;
  }
  blanked.append(text.substr(pos));
  return blanked;
}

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
  if (frame.GetCommand() == "CONNECT" || frame.GetCommand() == "STOMP") {
    // A broker may quote the passcode back anywhere (the refused CONNECT in an ERROR's body,
    // a "message" header): every line from now on blanks it, as those of a later CONNECT.
    const std::string passcode = frame.GetHeader("passcode");
    const std::lock_guard lock(FPasscodesLock);
    if (!passcode.empty() &&
        std::find(FPasscodes.begin(), FPasscodes.end(), passcode) == FPasscodes.end()) {
      FPasscodes.push_back(passcode);
    }
  }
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
  std::vector<std::string> passcodes;
  {
    const std::lock_guard lock(FPasscodesLock);
    passcodes = FPasscodes;
  }
  std::string line = Prefix(direction);
  line += ' ';
  AppendShown(line, frame.GetCommand(), passcodes);
  line += " {";
  bool first = true;
  for (const TStompHeaderItem& header : frame.GetHeaders().Items()) {
    if (!first) line += ", ";
    first = false;
    AppendShown(line, header.Name, passcodes);
    line += ':';
    if (FTrace->IsSecret(header.Name)) {
      line += TKRFrameTrace::Redacted;
    } else {
      AppendShown(line, header.Value, passcodes);
    }
  }
  line += "} body ";
  line += std::to_string(body.size());
  line += body.size() == 1 ? " byte" : " bytes";
  if (FTrace->Options().Bodies && !body.empty()) {
    line += ": \"";
    const std::size_t shown = AppendShown(line, body, passcodes, TKRFrameTrace::BodyShown);
    line += '"';
    if (shown < body.size()) line += "...";
  }
  FTrace->Write(line);
}

}  // namespace korvan
