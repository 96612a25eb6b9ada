#pragma once
// The README's table of URL options as the option table of korvan/adapters/KRURLOptions.h makes
// it: the URL option test compares it with README.md, and korvan_url_option_table prints it for
// pasting.

#include <string>
#include <string_view>
#include <vector>

#include "korvan/adapters/KRURLOptions.h"

namespace korvan {

inline constexpr std::string_view URLOptionTableHeader =
    "| Option | Where | Default | What it does | Since |";
inline constexpr std::string_view URLOptionTableRule = "|---|---|---|---|---|";

[[nodiscard]] inline std::string_view URLOptionPlaceText(TURLOptionPlace place) {
  switch (place) {
    case TURLOptionPlace::Broker:
      return "broker URL";
    case TURLOptionPlace::Connect:
      return "broker URL, CONNECT header";
    case TURLOptionPlace::Failover:
      return "failover URL";
    case TURLOptionPlace::Destination:
      return "destination";
  }
  return "";
}

[[nodiscard]] inline std::string URLOptionTableRow(const TURLOption& option) {
  std::string row = "| `";
  row.append(option.Name).append("` | ").append(URLOptionPlaceText(option.Place)).append(" | ");
  row.append(option.Default).append(" | ").append(option.Description).append(" | ");
  row.append(option.Since).append(" |");
  return row;
}

/// The header, the rule and one row for each option, in the table's order.
[[nodiscard]] inline std::vector<std::string> URLOptionTableLines() {
  std::vector<std::string> lines = {std::string(URLOptionTableHeader),
                                    std::string(URLOptionTableRule)};
  for (const TURLOption& option : URLOptions) lines.push_back(URLOptionTableRow(option));
  return lines;
}

}  // namespace korvan
