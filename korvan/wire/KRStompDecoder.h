#pragma once
// Builds frames from the header sections a broker sends. Keeps no state between calls, so one
// decoder serves every frame of a connection, from any thread.

#include <memory>
#include <string>
#include <string_view>

#include "korvan/wire/KRStompInterfaces.h"
#include "korvan/wire/KRStompTypes.h"

namespace korvan {

class TKRStompDecoder final : public IStompDecoder {
 public:
  /// Accepts CONNECTED, ERROR, MESSAGE and RECEIPT, told apart by the first character alone.
  /// Raises EKRStompError for another first character, a header line without a colon, a second
  /// unescaped colon in a line (STOMP 1.1 and later), an undefined escape sequence and a header
  /// name that is empty on the wire or after unescaping. Repeated names are ordered as
  /// IStompFrame::AddHeader orders them, in time linear in the size of the text.
  [[nodiscard]] std::shared_ptr<IStompFrame> Decode(std::string_view headerText,
                                                    TStompVersion version) override;
};

/// Undoes the escaping of one header name or value: nothing at STOMP 1.0; backslash-backslash,
/// \c and \n at 1.1; \r too at 1.2. In a CONNECTED frame only the doubled backslash is undone. A
/// backslash that ends the text is dropped. Raises EKRStompError for an undefined sequence.
[[nodiscard]] std::string UnescapeHeader(std::string_view text, bool isConnectedFrame,
                                         TStompVersion version);

}  // namespace korvan
