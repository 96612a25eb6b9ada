// The decoder against any header section a broker could send. The first byte modulo 3 picks the
// STOMP version ('0', '1' and '2' give 1.0, 1.1 and 1.2), the rest is the header text; two LFs
// are added when it does not already end with the empty line, which is the one precondition
// Decode asserts. EKRStompError is the decoder's answer to malformed input; any other exception
// escapes and counts as a crash.
//
// A decoded frame is encoded again at the same version and decoded once more: the headers must
// come back in the order AddHeader gives when they are added in list order (the decoder orders
// repeated names by that rule). The exception: a CONNECTED frame keeps escapes raw, so at STOMP
// 1.2 a CR in one of its headers goes out as \r and comes back as those two characters.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "korvan/wire/KRStompDecoder.h"
#include "korvan/wire/KRStompEncoder.h"
#include "korvan/wire/KRStompFrame.h"

namespace korvan::fuzz {
namespace {

bool HasCarriageReturn(const TStompHeaders& headers) {
  for (int32_t i = 0; i < headers.Count(); ++i) {
    const TStompHeaderItem& item = headers[i];
    if (item.Name.find('\r') != std::string::npos || item.Value.find('\r') != std::string::npos) {
      return true;
    }
  }
  return false;
}

void CheckFrame(const IStompFrame& frame, char first) {
  const std::string& command = frame.GetCommand();
  KR_FUZZ_CHECK(command == "CONNECTED" || command == "ERROR" || command == "MESSAGE" ||
                command == "RECEIPT");
  KR_FUZZ_CHECK(command.front() == first);
  KR_FUZZ_CHECK(frame.GetBody().empty());
  const TStompHeaders& headers = frame.GetHeaders();
  for (int32_t i = 0; i < headers.Count(); ++i) KR_FUZZ_CHECK(!headers[i].Name.empty());
}

void CheckRoundTrip(TKRStompDecoder& decoder, const IStompFrame& frame, TStompVersion version) {
  const TStompHeaders& headers = frame.GetHeaders();
  if (frame.GetCommand() == "CONNECTED" && version >= 3 && HasCarriageReturn(headers)) return;

  const std::string bytes = EncodeFrame(frame, version);
  // The body is empty, so the frame is its header text and the NUL.
  KR_FUZZ_CHECK(!bytes.empty() && bytes.back() == '\0');
  std::shared_ptr<IStompFrame> again;
  try {
    again = decoder.Decode(std::string_view(bytes).substr(0, bytes.size() - 1), version);
  } catch (const EKRStompError& e) {
    std::fprintf(stderr, "re-decoding the encoded frame failed: %s\n", e.what());
    KR_FUZZ_CHECK(!"the encoder's output decodes");
  }
  KR_FUZZ_CHECK(again->GetCommand() == frame.GetCommand());

  TKRStompFrame expected(frame.GetCommand());
  for (int32_t i = 0; i < headers.Count(); ++i)
    expected.AddHeader(headers[i].Name, headers[i].Value);
  const TStompHeaders& got = again->GetHeaders();
  const TStompHeaders& want = expected.GetHeaders();
  KR_FUZZ_CHECK(got.Count() == want.Count());
  for (int32_t i = 0; i < got.Count(); ++i) KR_FUZZ_CHECK(got[i] == want[i]);
}

}  // namespace
}  // namespace korvan::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace korvan;
  if (size == 0) return 0;
  const auto version = static_cast<TStompVersion>(data[0] % 3 + 1);
  std::string text(fuzz::AsText(data + 1, size - 1));
  if (text.size() < 2 || text[text.size() - 1] != LINE_SEP || text[text.size() - 2] != LINE_SEP) {
    text += "\n\n";
  }

  TKRStompDecoder decoder;
  std::shared_ptr<IStompFrame> frame;
  try {
    frame = decoder.Decode(text, version);
  } catch (const EKRStompError&) {
    return 0;
  }
  KR_FUZZ_CHECK(frame != nullptr);
  fuzz::CheckFrame(*frame, text.front());
  fuzz::CheckRoundTrip(decoder, *frame, version);
  return 0;
}
