// Broker URIs and option lists from any text. The first byte is the delimiter of the option
// list; the rest is both the URL that TKRURI and CreateURI split and the text that
// TKROptionList splits at that delimiter. Neither raises for any text, so no exception is
// caught: one that escapes counts as a crash.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/FuzzCheck.h"
#include "korvan/adapters/KRURI.h"
#include "korvan/platform/KROptionList.h"
#include "korvan/platform/KRText.h"

namespace korvan::fuzz {
namespace {

constexpr int32_t DefaultPort = 61613;

bool Contains(std::string_view text, std::string_view part) {
  return text.find(part) != std::string_view::npos;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The text with every "%" and two hex digits decoded, as user and password are. No escape can
// straddle the ends of the user information (":", "@" and "/" are no hex digits), so a decoded
// user or password is part of the decoded text.
std::string PercentDecoded(std::string_view text) {
  std::string decoded;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
        HexValue(text[i + 2]) >= 0) {
      decoded += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      decoded += text[i];
    }
  }
  return decoded;
}

// Every part but user and password is cut out of the text unchanged: no decoding, no trimming.
void CheckURI(const IURI& uri, std::string_view text) {
  KR_FUZZ_CHECK(uri.GetURI() == text);
  KR_FUZZ_CHECK(uri.GetPath().empty());
  const std::string protocol = uri.GetProtocol();
  const std::string params = uri.GetParams();
  KR_FUZZ_CHECK(protocol.empty() || text.substr(0, protocol.size() + 3) == protocol + "://");
  KR_FUZZ_CHECK(text.size() >= params.size() && text.substr(text.size() - params.size()) == params);
  const std::string decoded = PercentDecoded(text);
  KR_FUZZ_CHECK(Contains(decoded, uri.GetUsername()));
  KR_FUZZ_CHECK(Contains(decoded, uri.GetPassword()));
  KR_FUZZ_CHECK(uri.GetPassword().empty() || !uri.GetUsername().empty());
  if (uri.GetIPVersion() == TIPVersion::IPv6) {
    KR_FUZZ_CHECK(Contains(text, "[" + uri.GetHost() + "]"));
  } else {
    KR_FUZZ_CHECK(Contains(text, uri.GetHost()));
  }
}

void CheckCreateURI(std::string_view text) {
  const TKRURI plain{std::string(text)};
  const std::shared_ptr<IURI> created = CreateURI(std::string(text), DefaultPort);
  KR_FUZZ_CHECK(created != nullptr);
  CheckURI(plain, text);
  if (plain.GetPort().empty()) {
    KR_FUZZ_CHECK(created->GetPort() == std::to_string(DefaultPort));
  } else {
    KR_FUZZ_CHECK(Contains(text, plain.GetPort()));
    KR_FUZZ_CHECK(created->GetPort() == plain.GetPort());
  }
  KR_FUZZ_CHECK(created->GetHost() == plain.GetHost());
  KR_FUZZ_CHECK(created->GetParams() == plain.GetParams());
}

void CheckOptionList(std::string_view text, char delimiter) {
  const TKROptionList options(text, delimiter);
  KR_FUZZ_CHECK(static_cast<std::size_t>(options.Count()) == options.Entries().size());
  // Splitting only drops blanks, delimiters and quotes, and reads "" as one quote.
  std::size_t bytes = 0;
  bool rejoinable = true;
  for (int32_t i = 0; i < options.Count(); ++i) {
    const std::string& entry = options.Entry(i);
    bytes += entry.size();
    const std::size_t separator = entry.find('=');
    if (separator == std::string::npos) {
      KR_FUZZ_CHECK(options.Name(i).empty() && options.Value(i).empty());
    } else {
      KR_FUZZ_CHECK(options.Name(i) + "=" + options.Value(i) == entry);
      const int32_t found = options.IndexOfName(options.Name(i));
      KR_FUZZ_CHECK(found >= 0 && found <= i);
      KR_FUZZ_CHECK(EqualsIgnoringAsciiCase(options.Name(found), options.Name(i)));
      KR_FUZZ_CHECK(options.Values(options.Name(i)) == options.Value(found));
    }
    rejoinable = rejoinable && !entry.empty() && entry.front() != '"';
    for (const char c : entry) rejoinable = rejoinable && !IsBlankChar(c) && c != delimiter;
  }
  KR_FUZZ_CHECK(bytes <= text.size());

  // Entries that need no quoting split back into themselves once joined.
  if (rejoinable && options.Count() > 0 && delimiter != '"' && !IsBlankChar(delimiter)) {
    std::string joined = options.Entry(0);
    for (int32_t i = 1; i < options.Count(); ++i) {
      joined += delimiter;
      joined += options.Entry(i);
    }
    KR_FUZZ_CHECK(TKROptionList(joined, delimiter) == options);
  }
}

}  // namespace
}  // namespace korvan::fuzz

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const auto delimiter = static_cast<char>(data[0]);
  const std::string_view text = korvan::fuzz::AsText(data + 1, size - 1);
  korvan::fuzz::CheckCreateURI(text);
  korvan::fuzz::CheckOptionList(text, delimiter);
  return 0;
}
