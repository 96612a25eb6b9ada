#pragma once
// Frames as raw bytes for tests: building the bytes a broker writes, finding where a frame ends in
// a byte stream, and splitting one frame into command, headers and body without unescaping
// anything, so that tests can assert exact bytes and header order. Values and pure functions:
// usable from any thread.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvan::test {

/// Header name/value pairs in wire order, taken and written as they stand (no escaping).
using HeaderList = std::vector<std::pair<std::string, std::string>>;

/// "COMMAND\nname:value\n...\n\nbody\0\n". ActiveMQ ends every frame with NUL and one LF, and the
/// adapter requires that LF, so it is written too. Nothing is added: no "content-length" unless
/// Headers holds one.
[[nodiscard]] std::string BuildFrame(std::string_view command, const HeaderList& headers = {},
                                     std::string_view body = {});

/// Index of the NUL that ends the frame starting at Bytes[0], or nothing while the frame is
/// incomplete. The body runs for "content-length" bytes when the first such header is a decimal
/// number and the byte after them is NUL; otherwise up to the first NUL after the blank line.
[[nodiscard]] std::optional<std::size_t> FrameEnd(std::string_view bytes);

/// One frame split at its LFs and at the first colon of each header line. Nothing is unescaped or
/// trimmed: a CR before an LF stays at the end of its line. A value; usable from any thread.
class RawFrame final {
 public:
  /// Splits a whole frame ending in NUL (optionally followed by one LF), as recorded by
  /// ScriptedBroker::Frames. Throws std::invalid_argument when Bytes is not exactly one frame, a
  /// header line has no colon, or the byte after a counted body is not NUL.
  [[nodiscard]] static RawFrame Parse(std::string_view bytes);

  [[nodiscard]] const std::string& Command() const noexcept { return FCommand; }
  [[nodiscard]] const HeaderList& Headers() const noexcept { return FHeaders; }
  /// The header names in wire order, repeated names included.
  [[nodiscard]] std::vector<std::string> HeaderNames() const;
  /// The value of the first header with that name (STOMP lets the first of repeated headers
  /// win); empty when there is none.
  [[nodiscard]] std::string Header(std::string_view name) const;
  [[nodiscard]] bool HasHeader(std::string_view name) const;
  /// The body without the terminating NUL.
  [[nodiscard]] const std::string& Body() const noexcept { return FBody; }

 private:
  std::string FCommand;
  HeaderList FHeaders;
  std::string FBody;
};

}  // namespace korvan::test
