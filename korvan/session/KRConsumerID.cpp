/*
 * Fixes a consumer's subscription id at construction, generating one if needed.
 */
#include "korvan/session/KRConsumerID.h"

#include "korvan/platform/KRGuid.h"

namespace korvan {

TKRConsumerID::TKRConsumerID(std::string id) : FID(id.empty() ? NewGuidText() : std::move(id)) {}

}  // namespace korvan
