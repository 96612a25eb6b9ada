#pragma once
// An ordered list of name=value entries split from delimited text, as broker URLs carry their
// options ("a=1&b=2") and destination lists their parts ("a,b"). A value type; used by one
// thread at a time, or shared read-only.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace korvan {

class TKROptionList final {
 public:
  TKROptionList() = default;
  /// The entries of Text split at Delimiter; see SetDelimitedText.
  TKROptionList(std::string_view text, char delimiter);

  /// Replaces the entries with Text split at Delimiter, by the lenient rules that URL options
  /// have always been read with:
  /// - blanks and control characters (bytes up to ' ') before and after an entry are dropped;
  /// - an unquoted entry ends at the delimiter or at a blank, so "a=x y" gives "a=x" and "y";
  /// - an entry that begins with '"' runs to the closing quote, may hold blanks and delimiters,
  ///   and reads "" as one quote; without a closing quote it runs to the end of the text. Text
  ///   right after the closing quote starts the next entry;
  /// - a delimiter that is the last character adds one empty entry; empty text gives no entries.
  void SetDelimitedText(std::string_view text, char delimiter);

  [[nodiscard]] int32_t Count() const noexcept { return static_cast<int32_t>(FEntries.size()); }
  [[nodiscard]] bool IsEmpty() const noexcept { return FEntries.empty(); }

  /// The whole text of the entry at Index. Raises EArgumentOutOfRange outside 0..Count-1.
  [[nodiscard]] const std::string& Entry(int32_t index) const;
  /// The text before the first '=' of the entry at Index; empty when it has no '='.
  [[nodiscard]] std::string Name(int32_t index) const;
  /// The text after the first '=' of the entry at Index; empty when it has no '='.
  [[nodiscard]] std::string Value(int32_t index) const;

  /// The first entry whose name equals Name ignoring ASCII case, or -1. An entry without '=' has
  /// no name and is never found.
  [[nodiscard]] int32_t IndexOfName(std::string_view name) const noexcept;
  /// The value of the entry IndexOfName finds; empty when there is none.
  [[nodiscard]] std::string Values(std::string_view name) const;

  void Add(std::string entry);
  void Clear() noexcept { FEntries.clear(); }

  [[nodiscard]] const std::vector<std::string>& Entries() const noexcept { return FEntries; }
  [[nodiscard]] auto begin() const noexcept { return FEntries.begin(); }
  [[nodiscard]] auto end() const noexcept { return FEntries.end(); }

  friend bool operator==(const TKROptionList&, const TKROptionList&) = default;

 private:
  std::vector<std::string> FEntries;
};

}  // namespace korvan
