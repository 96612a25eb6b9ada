/*
 * Moves the three texts in and creates the property map at construction, so GetProperties returns
 * the same non-null map each time.
 */
#include "korvan/context/KRClientLibraryInfo.h"

#include "korvan/messages/KRPrimitiveMap.h"

namespace korvan {

TKRClientLibraryInfo::TKRClientLibraryInfo(std::string name, std::string version,
                                           std::string copyright)
    : FCopyright(std::move(copyright)),
      FName(std::move(name)),
      FVersion(std::move(version)),
      FProperties(std::make_shared<TPrimitiveMap>()) {}

}  // namespace korvan
