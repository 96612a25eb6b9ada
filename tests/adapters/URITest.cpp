#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "korvan/adapters/KRURI.h"

namespace korvan {
namespace {

struct UriCase {
  const char* text;
  const char* protocol;
  const char* host;
  const char* port;
  const char* username;
  const char* password;
  const char* params;
  TIPVersion ipVersion;
};

constexpr TIPVersion v4 = TIPVersion::IPv4;
constexpr TIPVersion v6 = TIPVersion::IPv6;

TEST(URI, SplitsUrlsIntoTheirParts) {
  const UriCase cases[] = {
      // text, protocol, host, port, username, password, params, IP version
      {"stomp://127.0.0.1?connect.heart-beat=10000,5000", "stomp", "127.0.0.1", "", "", "",
       "connect.heart-beat=10000,5000", v4},
      {"stomp://[::1]:61613", "stomp", "::1", "61613", "", "", "", v6},
      {"stomp://localhost:61613/ignored?a=1&b=2", "stomp", "localhost", "61613", "", "", "a=1&b=2",
       v4},
      {"stomp+ssl://broker:61614", "stomp+ssl", "broker", "61614", "", "", "", v4},
      // A failover URL is only told apart by its protocol; its members are not parsed here.
      {"failover:(stomp://a:61613,stomp://b)?randomize=false", "failover:(stomp", "a",
       "61613,stomp:", "", "", "randomize=false", v4},
      // Without "://" only the options are found.
      {"127.0.0.1:61613", "", "", "", "", "", "", v4},
      {"host?a=1", "", "", "", "", "", "a=1", v4},
      {"host/x=1=2", "", "", "", "", "", "1=2", v4},
      // Without '?' the options start after the first '='.
      {"stomp://h:1/a=b", "stomp", "h", "1", "", "", "b", v4},
      {"stomp://h:1?a=b=c?d", "stomp", "h", "1", "", "", "a=b=c?d", v4},
      {"stomp://h?", "stomp", "h", "", "", "", "", v4},
      // User information ends at the last '@' of the authority and splits at its first ':';
      // user and password are percent-decoded, an '@' in the password never reaches the host.
      {"stomp://user:secret@host:61613", "stomp", "host", "61613", "user", "secret", "", v4},
      {"stomp://user@host", "stomp", "host", "", "user", "", "", v4},
      {"stomp://:secret@host", "stomp", "host", "", "", "", "", v4},
      {"stomp://u:p:q@h@x:2", "stomp", "x", "2", "u", "p:q@h", "", v4},
      {"stomp://u:p@[fe80::1]:7?x=1", "stomp", "fe80::1", "7", "u", "p", "x=1", v6},
      {"stomp://u:s3cr@tPart@127.0.0.1", "stomp", "127.0.0.1", "", "u", "s3cr@tPart", "", v4},
      {"stomp+ssl://u:a@b@broker:61612", "stomp+ssl", "broker", "61612", "u", "a@b", "", v4},
      {"stomp://u:p@@[::1]:3", "stomp", "::1", "3", "u", "p@", "", v6},
      {"stomp://us%3Aer%40x:p%40ss%3aw%25rd%2F@h", "stomp", "h", "", "us:er@x", "p@ss:w%rd/", "",
       v4},
      {"stomp://%C3%A9:%E2%82%AC@h", "stomp", "h", "", "\xC3\xA9", "\xE2\x82\xAC", "", v4},
      // A '%' that starts no escape of two hex digits stays as it is.
      {"stomp://u%:p%4%zz%@h", "stomp", "h", "", "u%", "p%4%zz%", "", v4},
      // The split at ':' comes before the decoding: an escaped ':' belongs to the user name.
      {"stomp://%3a:pw@h", "stomp", "h", "", ":", "pw", "", v4},
      // '@' and ':' after the authority belong to path or options.
      {"stomp://h/p@q:9", "stomp", "h", "", "", "", "", v4},
      {"stomp://h?login=a@b", "stomp", "h", "", "", "", "login=a@b", v4},
      // Bracketed hosts.
      {"stomp://[::1]", "stomp", "::1", "", "", "", "", v6},
      {"stomp://[::1]x:99", "stomp", "::1", "99", "", "", "", v6},
      {"stomp://[::1]:1:2", "stomp", "::1", "1:2", "", "", "", v6},
      {"stomp://]x[:5", "stomp", "]x[", "5", "", "", "", v4},
      // Nothing else is validated or decoded.
      {"stomp://h:port%20x", "stomp", "h", "port%20x", "", "", "", v4},
      {"stomp://h%40x?a=%40", "stomp", "h%40x", "", "", "", "a=%40", v4},
      {"stomp://", "stomp", "", "", "", "", "", v4},
  };
  for (const UriCase& c : cases) {
    const TKRURI uri(c.text);
    SCOPED_TRACE(c.text);
    EXPECT_EQ(uri.GetURI(), c.text);
    EXPECT_EQ(uri.GetProtocol(), c.protocol);
    EXPECT_EQ(uri.GetHost(), c.host);
    EXPECT_EQ(uri.GetPort(), c.port);
    EXPECT_EQ(uri.GetUsername(), c.username);
    EXPECT_EQ(uri.GetPassword(), c.password);
    EXPECT_EQ(uri.GetParams(), c.params);
    EXPECT_EQ(uri.GetPath(), "");
    EXPECT_EQ(uri.GetIPVersion(), c.ipVersion);
  }
}

TEST(URI, EmptyTextLeavesEveryPartEmpty) {
  for (const TKRURI& uri : {TKRURI(), TKRURI("")}) {
    EXPECT_EQ(uri.GetURI(), "");
    EXPECT_EQ(uri.GetProtocol(), "");
    EXPECT_EQ(uri.GetHost(), "");
    EXPECT_EQ(uri.GetPort(), "");
    EXPECT_EQ(uri.GetParams(), "");
    EXPECT_EQ(uri.GetIPVersion(), TIPVersion::IPv4);
  }
}

TEST(URI, SetURIForgetsEveryPartOfTheEarlierText) {
  TKRURI uri("stomp://u:p@[::1]:1?a=1");
  uri.SetURI("stomp://h");
  EXPECT_EQ(uri.GetURI(), "stomp://h");
  EXPECT_EQ(uri.GetHost(), "h");
  EXPECT_EQ(uri.GetPort(), "");
  EXPECT_EQ(uri.GetUsername(), "");
  EXPECT_EQ(uri.GetPassword(), "");
  EXPECT_EQ(uri.GetParams(), "");
  EXPECT_EQ(uri.GetIPVersion(), TIPVersion::IPv4);
}

TEST(URI, SetPortKeepsTheUrlText) {
  TKRURI uri("stomp://h:1");
  uri.SetPort("2");
  EXPECT_EQ(uri.GetPort(), "2");
  EXPECT_EQ(uri.GetURI(), "stomp://h:1");
}

TEST(CreateURI, FillsOnlyAnEmptyPortWithTheDefault) {
  const struct {
    const char* text;
    const char* port;
  } cases[] = {
      {"stomp://127.0.0.1?connect.heart-beat=10000,5000", "61613"},
      {"stomp://[::1]", "61613"},
      {"stomp://h:1234", "1234"},
      {"stomp://h:abc", "abc"},
      {"", "61613"},
  };
  for (const auto& c : cases) {
    const std::shared_ptr<IURI> uri = CreateURI(c.text, 61613);
    ASSERT_NE(uri, nullptr);
    EXPECT_EQ(uri->GetPort(), c.port) << c.text;
    EXPECT_EQ(uri->GetURI(), c.text);
  }
  EXPECT_EQ(CreateURI("stomp://h", 7)->GetPort(), "7");
}

TEST(CutToken, CutsAtTheFirstDelimiter) {
  const struct {
    const char* input;
    const char* delimiter;
    const char* token;
    const char* rest;
  } cases[] = {
      {"a:b:c", ":", "a", "b:c"},
      {"abc", ":", "abc", ""},
      {":x", ":", "", "x"},
      {"x:", ":", "x", ""},
      {"a://b://c", "://", "a", "b://c"},
      {"aXbxc", "x", "aXb", "c"},
      {"", ":", "", ""},
  };
  for (const auto& c : cases) {
    std::string input = c.input;
    EXPECT_EQ(CutToken(input, c.delimiter, true), c.token) << c.input;
    EXPECT_EQ(input, c.rest) << c.input;
    std::string kept = c.input;
    EXPECT_EQ(CutToken(kept, c.delimiter, false), c.token) << c.input;
    EXPECT_EQ(kept, c.input);
  }
}

}  // namespace
}  // namespace korvan
