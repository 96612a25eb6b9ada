#pragma once
// GUIDs for subscription, consumer and transaction identifiers. Usable from any thread.

#include <string>

namespace korvan {

/// A fresh random (version 4) GUID in its 38-character braced upper-case text form,
/// e.g. {3F2504E0-4F89-41D3-9A0C-0305E82C3301}. The bits come from the kernel's random source.
[[nodiscard]] std::string NewGuidText();

}  // namespace korvan
