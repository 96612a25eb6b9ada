/*
 * Pins down how raw frames are built, parsed and found in a byte stream, with literals whose s
 * suffix keeps the embedded NUL bytes.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "tests/support/RawFrame.h"

namespace korvan::test {
namespace {

using namespace std::string_literals;

TEST(RawFrame, BuildWritesNulAndLfAfterTheBody) {
  EXPECT_EQ(BuildFrame("RECEIPT", {{"receipt-id", "r-1"}}), "RECEIPT\nreceipt-id:r-1\n\n\0\n"s);
  EXPECT_EQ(BuildFrame("MESSAGE", {{"b", "2"}, {"a", "1"}}, "hi"), "MESSAGE\nb:2\na:1\n\nhi\0\n"s);
}

TEST(RawFrame, ParseKeepsHeadersRawAndInOrder) {
  const RawFrame frame = RawFrame::Parse(
      "SEND\ndestination:/queue/a\\cb\nx:1\r\nx:2\ncontent-length:3\n\n\x00\x01\x02\x00"s);
  EXPECT_EQ(frame.Command(), "SEND");
  EXPECT_EQ(frame.HeaderNames(),
            (std::vector<std::string>{"destination", "x", "x", "content-length"}));
  EXPECT_EQ(frame.Header("destination"), "/queue/a\\cb");
  // Of the two x headers the first one counts, and its CR stays part of the value.
  EXPECT_EQ(frame.Header("x"), "1\r");
  EXPECT_FALSE(frame.HasHeader("receipt"));
  EXPECT_EQ(frame.Header("receipt"), "");
  EXPECT_EQ(frame.Body(), "\x00\x01\x02"s);
  EXPECT_EQ(RawFrame::Parse("DISCONNECT\n\n\0\n"s).Body(), "");
}

TEST(RawFrame, ParseRejectsWhatIsNotOneFrame) {
  // In turn: a header without colon, no closing NUL, a stray byte after the NUL, a body longer
  // than its content-length, and headers without the blank line that ends them.
  for (const std::string& bytes : {"SEND\nnocolon\n\n\0"s, "SEND\n\nbody"s, "SEND\n\n\0X"s,
                                   "SEND\ncontent-length:2\n\nabc\0"s, "SEND\nx:1\n"s}) {
    EXPECT_THROW((void)RawFrame::Parse(bytes), std::invalid_argument) << bytes;
  }
}

TEST(RawFrame, FrameEndWaitsForTheWholeFrame) {
  const std::string counted = "SEND\ncontent-length:2\n\n\0\0\0"s;
  const std::string uncounted = "SEND\r\nx:1\r\n\r\nab\0"s;
  for (const std::string& frame : {counted, uncounted}) {
    for (std::size_t length = 0; length < frame.size(); ++length) {
      EXPECT_FALSE(FrameEnd(std::string_view(frame).substr(0, length))) << length;
    }
    // The result is the index of the closing NUL, not the position after it: 25 for the 26 bytes
    // of counted, whose two body NULs must not end the frame early.
    EXPECT_EQ(FrameEnd(frame + "NEXT\n\n"s), frame.size() - 1);
  }
}

}  // namespace
}  // namespace korvan::test
