#pragma once
// Map messages that Java programs read as javax.jms.MapMessage: a message transformer that turns
// a map message's entries into the broker's JSON or XML form on the way out and back into
// entries on the way in (ActiveMQ's transformations "jms-map-json" and "jms-map-xml").
//
//   UseMapMessages(*connection, TKRMapFormat::Json);   // before Start
//   auto map = session->CreateMapMessage();
//   map->SetString("name", "Ann");
//   map->SetLong("id", 9999999999);
//
// String, boolean, int, long, double and byte-array entries travel as those Java types; Java's
// byte, short, char and float entries arrive readable as text and numbers and go back as their
// own type. A consumer that wants maps asks the broker for them with its destination's option
// (queue.orders?transformation=jms-map-json) or with the URL's subscribe.transformation for every
// consumer of the connection; both forms are read whichever the connection writes.

#include <cstdint>
#include <memory>

#include "korvan/session/KRMQInterfaces.h"

namespace korvan {

/// \addtogroup messages
/// @{

/// The form a map message's content is written in.
enum class TKRMapFormat : uint8_t {
  Json,  ///< "jms-map-json"
  Xml,   ///< "jms-map-xml"
};

/// The broker's transformation name of Format: "jms-map-json" or "jms-map-xml".
[[nodiscard]] const char* MapTransformationName(TKRMapFormat format) noexcept;

/// A transformer that writes every map message it sends in Format (its entries become its
/// content; other messages pass unchanged) and reads every map message it receives in the form
/// its "transformation" property names (its content becomes its entries). Next, when given, is
/// the application's own transformer for everything else: it sees a message after the map was
/// read on the way in and before the map is written on the way out, and its replacement counts.
///
/// A received map whose content is not in its form raises EMQException from the receive (or
/// reaches the listener's caller as one): the broker's conversion never writes one.
[[nodiscard]] std::shared_ptr<IMessageTransformer> MakeMapTransformer(
    TKRMapFormat format, std::shared_ptr<IMessageTransformer> next = nullptr);

/// Makes Connection send and receive map messages in Format: installs MakeMapTransformer(Format,
/// the transformer installed before, unless that was one of these) and sets the map
/// transformation ID. Like SetMessageTransformer only before Start. A connection or context that
/// takes no transformer raises EIllegalArgumentException.
void UseMapMessages(IMessageTransformerSupport& connection, TKRMapFormat format);
/// UseMapMessages on a connection of this library.
void UseMapMessages(IConnection& connection, TKRMapFormat format);
/// UseMapMessages on a context's connection.
void UseMapMessages(IMQContext& context, TKRMapFormat format);

/// @}

}  // namespace korvan
