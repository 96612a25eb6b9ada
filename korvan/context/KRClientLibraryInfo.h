#pragma once
// Who the library is: name, version and copyright, as a connection factory reports them.
// Values only: any thread may read them.

#include <memory>
#include <string>

#include "korvan/session/KRMQInterfaces.h"

namespace korvan {

/// Name, version and copyright of the library.
class TKRClientLibraryInfo final : public IClientLibraryInfo {
 public:
  TKRClientLibraryInfo(std::string name, std::string version, std::string copyright);

  [[nodiscard]] std::string GetName() const override { return FName; }
  [[nodiscard]] std::string GetVersion() const override { return FVersion; }
  [[nodiscard]] std::string GetCopyright() const override { return FCopyright; }
  /// An empty map of its own.
  [[nodiscard]] std::shared_ptr<IPrimitiveMap> GetProperties() const override {
    return FProperties;
  }

 private:
  std::string FCopyright;
  std::string FName;
  std::string FVersion;
  std::shared_ptr<IPrimitiveMap> FProperties;
};

}  // namespace korvan
