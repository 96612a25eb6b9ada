#pragma once
// The frame and decoder interfaces of the wire format and the frame's header list.
// Thread safety: a frame or header list is used by one thread at a time while it is built or
// decoded, and only read afterwards; a decoder keeps no state and may serve any thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "korvan/wire/KRStompTypes.h"

namespace korvan {

/// An ordered list of header items; the same name may occur more than once.
class TStompHeaders final {
 public:
  TStompHeaders() = default;
  /// Adopts Items as they are, in their order. NamesDistinct promises that no two items have
  /// the same name (a decoder that indexed the names knows it for free).
  explicit TStompHeaders(std::vector<TStompHeaderItem> items, bool namesDistinct = false) noexcept
      : FItems(std::move(items)), FNamesDistinct(namesDistinct) {}

  [[nodiscard]] int32_t Count() const noexcept { return static_cast<int32_t>(FItems.size()); }

  void Add(TStompHeaderItem item);

  /// Inserts before Index; Index may be 0..Count. Raises EArgumentOutOfRange otherwise.
  void Insert(int32_t index, TStompHeaderItem item);

  /// Raises EArgumentOutOfRange when Index is outside 0..Count-1.
  [[nodiscard]] const TStompHeaderItem& operator[](int32_t index) const;

  /// The first item named exactly Name (case-sensitive), or nullptr.
  [[nodiscard]] const TStompHeaderItem* Find(std::string_view name) const noexcept;

  void Reserve(int32_t capacity);

  /// The items in list order, for passes that need no index checks.
  [[nodiscard]] const std::vector<TStompHeaderItem>& Items() const noexcept { return FItems; }
  /// Moves the items out and leaves the list empty.
  [[nodiscard]] std::vector<TStompHeaderItem> TakeItems() noexcept {
    FNamesDistinct = false;
    return std::move(FItems);
  }
  /// True only when the list was made with distinct names and nothing was added since; false
  /// says nothing.
  [[nodiscard]] bool NamesDistinct() const noexcept { return FNamesDistinct; }

 private:
  std::vector<TStompHeaderItem> FItems;
  bool FNamesDistinct = false;
};

/// A STOMP frame in memory: command, ordered headers and a body of raw bytes. Knows nothing of
/// escaping or protocol versions.
class IStompFrame {
 public:
  virtual ~IStompFrame() = default;

  [[nodiscard]] virtual const std::string& GetBody() const = 0;
  [[nodiscard]] virtual const std::string& GetCommand() const = 0;
  /// Replaces the body; no "content-length" header is touched.
  virtual void SetBody(std::string bytes) = 0;
  virtual void SetCommand(std::string command) = 0;
  /// Appends the header, or puts it at the front when Name already has a non-empty value, so the
  /// newest value is found first and goes out first. Raises EIllegalArgumentException for an empty
  /// name.
  virtual void AddHeader(std::string name, std::string value) = 0;
  /// "content-length" as an integer; 0 when it is absent, empty or not a decimal number.
  [[nodiscard]] virtual int32_t GetContentLength() const = 0;
  /// The value of the first header named exactly Name; empty when there is none.
  [[nodiscard]] virtual std::string GetHeader(std::string_view name) const = 0;
  /// The frame's own list; it stays owned by the frame.
  [[nodiscard]] virtual const TStompHeaders& GetHeaders() const = 0;
  /// A copy of the item at Index. Index >= count is an assertion failure, a negative Index raises
  /// EArgumentOutOfRange.
  [[nodiscard]] virtual TStompHeaderItem GetHeaderItem(int32_t index) const = 0;
  /// The body as UTF-8 text: each maximal ill-formed byte sequence becomes one U+FFFD, the
  /// rest is returned as it is. GetBody keeps the raw bytes.
  [[nodiscard]] virtual std::string GetBodyAsString() const = 0;
};

/// Builds a frame from the header section a broker sent: the command line, the header lines and
/// the empty line, each ended by LF, with CRs already removed.
class IStompDecoder {
 public:
  virtual ~IStompDecoder() = default;

  /// A new frame with command and headers set and an empty body. Raises EKRStompError for
  /// malformed input and EAssertionFailed for a violated precondition (version 0, text not ending
  /// in two LFs).
  [[nodiscard]] virtual std::shared_ptr<IStompFrame> Decode(std::string_view headerText,
                                                            TStompVersion version) = 0;
};

}  // namespace korvan
