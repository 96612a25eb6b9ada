// A program outside Korvan, built against a package of it: the build tree's CMake package, an
// installed pkg-config file or an unpacked Debian package. It checks that the version the package
// states (KORVAN_PACKAGE_VERSION, given by its build) is the library's own, and it uses the parts
// that need the libraries Korvan is built with (the connection's transport, which holds the TLS
// stream, and map messages in XML), so a package that leaves one out fails to link. No broker is
// needed: the connection is made, never started.
#include <iostream>
#include <memory>
#include <string>

#include "korvan/context/KRConnectionFactory.h"
#include "korvan/session/KRMapTransformer.h"

#ifndef KORVAN_PACKAGE_VERSION
#error "KORVAN_PACKAGE_VERSION is the version the package states, e.g. \"10.3.0\""
#endif

int main() {
  using namespace korvan;
  const std::string package = KORVAN_PACKAGE_VERSION;
  const auto factory =
      std::make_shared<TKRConnectionFactory>("user", "secret", "stomp://127.0.0.1:61613");
  const std::shared_ptr<IConnection> connection = factory->CreateConnection();
  UseMapMessages(*connection, TKRMapFormat::Xml);
  const std::string library = factory->GetClientLibraryInfo()->GetVersion();
  // The package's version is the library's "major.minor" and a patch number.
  const std::string patch =
      package.rfind(library + ".", 0) == 0 ? package.substr(library.size() + 1) : "";
  const bool agree = !library.empty() && !patch.empty() &&
                     patch.find_first_not_of("0123456789") == std::string::npos;
  std::cout << "library " << library << ", package " << package << '\n';
  return agree ? 0 : 1;
}
