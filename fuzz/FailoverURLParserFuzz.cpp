// The failover URL parser against any text. ParseFailoverURL documents EMQException for an
// unknown option or brackets without a broker URL and ERangeError for a negative delay or
// back-off multiplier; those are caught, anything else escapes and counts as a crash.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "korvan/client/KRFailoverURLParser.h"
#include "korvan/platform/KRPlatformErrors.h"
#include "korvan/platform/KRText.h"
#include "korvan/wire/KRStompTypes.h"

namespace korvan::fuzz {
namespace {

constexpr int32_t DefaultPort = 61613;

void CheckParsed(TKRFailoverURLParser& parser, std::string_view text) {
  const TURIArray& members = parser.GetBrokerURIs();
  KR_FUZZ_CHECK(!members.empty());
  // The members are cut out of the text between the brackets, one after another.
  std::size_t bytes = 0;
  for (std::size_t i = 0; i < members.size(); ++i) {
    KR_FUZZ_CHECK(members[i] != nullptr);
    const std::string uri = members[i]->GetURI();
    bytes += uri.size() + (i > 0 ? 1 : 0);
    KR_FUZZ_CHECK(!members[i]->GetPort().empty());
    // Only a comma before a STOMP scheme starts a member.
    if (i > 0) KR_FUZZ_CHECK(LowerCase(uri.substr(0, 5)) == "stomp");
  }
  KR_FUZZ_CHECK(bytes <= text.size());
  KR_FUZZ_CHECK(parser.GetFailoverOptions().BackOffMultiplier >= 0);

  // A second parse starts again from the defaults and an empty member list.
  const TFailoverOptions options = parser.GetFailoverOptions();
  std::vector<std::string> uris;
  for (const auto& member : members) uris.push_back(member->GetURI());
  parser.ParseFailoverURL();
  KR_FUZZ_CHECK(parser.GetFailoverOptions() == options);
  KR_FUZZ_CHECK(parser.GetBrokerURIs().size() == uris.size());
  for (std::size_t i = 0; i < uris.size(); ++i) {
    KR_FUZZ_CHECK(parser.GetBrokerURIs()[i]->GetURI() == uris[i]);
  }
}

}  // namespace
}  // namespace korvan::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  using namespace korvan;
  const std::string_view text = fuzz::AsText(data, size);
  TKRFailoverURLParser parser{std::string(text), fuzz::DefaultPort};
  try {
    parser.ParseFailoverURL();
  } catch (const EMQException&) {
    return 0;
  } catch (const ERangeError&) {
    return 0;
  }
  fuzz::CheckParsed(parser, text);
  return 0;
}
