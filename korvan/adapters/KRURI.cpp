#include "korvan/adapters/KRURI.h"

#include <string>
#include <utility>

#include "korvan/platform/KRFormat.h"
#include "korvan/platform/KRStrings.h"
#include "korvan/platform/KRText.h"
#include "korvan/wire/KRStompTypes.h"

namespace korvan {

namespace {

// The options begin after '?'; a URL without '?' is read as having them after its first '='.
std::string::size_type FindParamsStart(const std::string& text) {
  const std::string::size_type question = text.find('?');
  return question != std::string::npos ? question : text.find('=');
}

int HexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Text with each "%" and two hex digits replaced by the byte they stand for; a "%" that starts
// no such escape stays as it is.
std::string PercentDecoded(std::string_view text) {
  std::string decoded;
  decoded.reserve(text.size());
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

}  // namespace

std::string CutToken(std::string& input, std::string_view delimiter, bool remove) {
  const std::string::size_type pos = input.find(delimiter);
  if (pos == std::string::npos) {
    std::string result = input;
    if (remove) input.clear();
    return result;
  }
  std::string result = input.substr(0, pos);
  if (remove) input.erase(0, pos + delimiter.size());
  return result;
}

TKRURI::TKRURI(std::string text) {
  if (!text.empty()) SetURI(std::move(text));
}

void TKRURI::SetURI(std::string text) {
  FURI = std::move(text);
  FProtocol.clear();
  FHost.clear();
  FPort.clear();
  FPath.clear();
  FUsername.clear();
  FPassword.clear();
  FParams.clear();
  FIPVersion = TIPVersion::IPv4;

  std::string rest = FURI;
  if (rest.find("://") == std::string::npos) {
    const std::string::size_type paramsStart = FindParamsStart(rest);
    if (paramsStart != std::string::npos) FParams = rest.substr(paramsStart + 1);
    return;
  }
  FProtocol = CutToken(rest, "://", true);

  const std::string::size_type paramsStart = FindParamsStart(rest);
  if (paramsStart != std::string::npos) {
    FParams = rest.substr(paramsStart + 1);
    rest.erase(paramsStart);
  }

  std::string authority = CutToken(rest, "/", true);

  // The host follows the last '@': a password may hold '@' (written as it is or as %40), and
  // none of it may reach the resolver or the TLS server name.
  const std::string::size_type at = authority.rfind('@');
  if (at != std::string::npos) {
    std::string userInfo = authority.substr(0, at);
    authority.erase(0, at + 1);
    FUsername = PercentDecoded(CutToken(userInfo, ":", true));
    // A password without a user name would never be sent on its own.
    FPassword = FUsername.empty() ? std::string() : PercentDecoded(userInfo);
  }

  const std::string::size_type open = authority.find('[');
  const std::string::size_type close = authority.find(']');
  if (open != std::string::npos && close != std::string::npos && close > open) {
    FHost = authority.substr(open + 1, close - open - 1);
    std::string afterBracket = authority.substr(close + 1);
    CutToken(afterBracket, ":", true);
    FPort = afterBracket;
    FIPVersion = TIPVersion::IPv6;
  } else {
    FHost = CutToken(authority, ":", true);
    FPort = authority;
  }
}

bool IsStompTlsURL(std::string_view url) noexcept {
  static constexpr std::string_view TlsScheme = "stomp+ssl:";
  url = Trim(url);
  return EqualsIgnoringAsciiCase(url.substr(0, TlsScheme.size()), TlsScheme);
}

std::shared_ptr<IURI> CreateURI(std::string text, int32_t defaultPort) {
  auto uri = std::make_shared<TKRURI>(std::move(text));
  if (uri->GetPort().empty()) uri->SetPort(std::to_string(defaultPort));
  return uri;
}

uint16_t BrokerPortNumber(std::string_view port) {
  uint32_t number = 0;
  // Five digits after any leading zeros, so the number cannot overflow before it is compared.
  std::string_view digits = port;
  while (digits.size() > 1 && digits.front() == '0') digits.remove_prefix(1);
  bool valid = !digits.empty() && digits.size() <= 5;
  for (const char c : digits) {
    if (c < '0' || c > '9') valid = false;
    if (valid) number = number * 10 + static_cast<uint32_t>(c - '0');
  }
  if (!valid || number < 1 || number > 65535) {
    throw EConfigurationException(Format(SInvalidBrokerPort, std::string(port).c_str()));
  }
  return static_cast<uint16_t>(number);
}

}  // namespace korvan
