#pragma once
// A queue in one block of memory that is reused: elements are added at the back and taken from
// the front, and the block grows (to twice its size) only when it is full. Unlike std::deque,
// a queue that stays about the same length allocates nothing after its first fill, which
// matters where one thread adds and another takes: memory freed on a thread other than the one
// that took it is the allocator's slow path.
//
// Elements taken from the front are not destroyed but kept for reuse: PushBack returns the
// element in the slot as the last PopFront left it, and the caller sets every member of it.
// Growing moves the elements to a new block, so references to them last only until the next
// PushBack. Not thread-safe.

#include <cstddef>
#include <iterator>
#include <vector>

namespace korvan {

template <class T>
class TRing {
 public:
  template <class Ring, class Value>
  class TIterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = Value*;
    using reference = Value&;

    TIterator() = default;
    TIterator(Ring* ring, std::size_t index) : FRing(ring), FIndex(index) {}
    reference operator*() const { return (*FRing)[FIndex]; }
    pointer operator->() const { return &(*FRing)[FIndex]; }
    TIterator& operator++() {
      ++FIndex;
      return *this;
    }
    TIterator operator++(int) {
      TIterator before = *this;
      ++FIndex;
      return before;
    }
    friend bool operator==(const TIterator& a, const TIterator& b) { return a.FIndex == b.FIndex; }

   private:
    Ring* FRing = nullptr;
    std::size_t FIndex = 0;
  };
  using iterator = TIterator<TRing, T>;
  using const_iterator = TIterator<const TRing, const T>;

  [[nodiscard]] std::size_t size() const noexcept { return FCount; }
  [[nodiscard]] bool empty() const noexcept { return FCount == 0; }
  /// The I-th element from the front.
  T& operator[](std::size_t i) noexcept { return FSlots[Slot(i)]; }
  const T& operator[](std::size_t i) const noexcept { return FSlots[Slot(i)]; }
  T& front() noexcept { return FSlots[FHead]; }
  T& back() noexcept { return FSlots[Slot(FCount - 1)]; }

  /// Adds an element at the back and returns it, as the last PopFront of its slot left it (a
  /// default-constructed T in a slot not used before).
  T& PushBack() {
    if (FCount == FSlots.size()) Grow();
    ++FCount;
    return back();
  }
  void PopFront() noexcept {
    FHead = Slot(1);
    --FCount;
  }
  void PopBack() noexcept { --FCount; }

  iterator begin() noexcept { return iterator(this, 0); }
  iterator end() noexcept { return iterator(this, FCount); }
  const_iterator begin() const noexcept { return const_iterator(this, 0); }
  const_iterator end() const noexcept { return const_iterator(this, FCount); }

 private:
  [[nodiscard]] std::size_t Slot(std::size_t i) const noexcept {
    const std::size_t slot = FHead + i;
    return slot < FSlots.size() ? slot : slot - FSlots.size();
  }
  void Grow() {
    std::vector<T> slots(FSlots.empty() ? 16 : FSlots.size() * 2);
    for (std::size_t i = 0; i < FCount; ++i) slots[i] = std::move((*this)[i]);
    FSlots.swap(slots);
    FHead = 0;
  }

  std::vector<T> FSlots;
  std::size_t FHead = 0;
  std::size_t FCount = 0;
};

}  // namespace korvan
