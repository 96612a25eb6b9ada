// The pure frame parser fed the way a socket delivers bytes: each stream of the table whole, cut
// in two at every byte position, and byte by byte, always giving the same frames, heart-beats
// and error, since the parser resumes where it stopped. The limits are met just at and just
// over. The phase and the header text reported when bytes stop coming come last.

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "korvan/platform/KRFormat.h"
#include "korvan/platform/KRPlatformErrors.h"
#include "korvan/platform/KRStrings.h"
#include "korvan/wire/KRStompDecoder.h"
#include "korvan/wire/KRStompFrameParser.h"

namespace korvan {
namespace {

using namespace std::string_literals;
using Items = std::vector<TStompHeaderItem>;

// A copy of what a frame held, kept after the frame itself is gone. Equality includes the order of
// the headers and any repeated ones.
struct TFrameSeen {
  std::string Command;
  Items Headers;
  std::string Body;
  bool operator==(const TFrameSeen&) const = default;
};

// GoogleTest finds this by argument-dependent lookup when a comparison fails. The body goes
// through PrintToString so that NULs and other unprintable bytes show up as escapes.
void PrintTo(const TFrameSeen& frame, std::ostream* out) {
  *out << frame.Command << " {";
  for (const TStompHeaderItem& item : frame.Headers) *out << item.Name << ":" << item.Value << ";";
  *out << "} [" << ::testing::PrintToString(frame.Body) << "]";
}

// What a stream gave: the frames, the heart-beats counted by the calls that returned, the text
// of the error that ended it, and the bytes left unconsumed at its end.
struct TOutcome {
  // The tests fill this struct by position, as {frames, heart-beats, error, left}, so the order of
  // the fields matters.
  std::vector<TFrameSeen> Frames;
  int32_t Heartbeats = 0;
  std::string Error;
  std::size_t Left = 0;
};

// Feeds Stream to a new parser in pieces of the given sizes (the last piece runs to the end),
// dropping the consumed bytes after each call as the adapter drops them from its buffer, and
// calling again after every frame.
TOutcome Feed(std::string_view stream, TStompVersion version, const TKRFrameLimits& limits,
              const std::vector<std::size_t>& pieces) {
  TOutcome outcome;
  // One parser serves the whole stream, because its state between calls is what the cuttings put
  // to the test.
  TKRStompFrameParser parser(std::make_shared<TKRStompDecoder>());
  std::string buffer;
  std::size_t fed = 0;
  try {
    for (std::size_t i = 0; i < pieces.size() && fed < stream.size(); ++i) {
      // The last piece takes all that remains, whatever its stated size.
      const std::size_t piece = i + 1 == pieces.size() ? stream.size() - fed : pieces[i];
      buffer.append(stream.substr(fed, piece));
      fed += piece;
      // A call gives at most one frame, though the buffer may already hold several. Only a result
      // without a frame means that more bytes are needed.
      for (;;) {
        const TKRStompFrameParser::TResult result = parser.Parse(buffer, version, limits);
        EXPECT_LE(result.Consumed, buffer.size());
        // The next call expects the buffer to begin at the first byte not yet consumed. Without
        // this, bytes already handled would be parsed again.
        buffer.erase(0, result.Consumed);
        // Added before the check for a frame, since a call can count heart-beats and still return
        // no frame, as with a stream of line ends only.
        outcome.Heartbeats += result.Heartbeats;
        if (!result.Frame) break;
        const IStompFrame& frame = *result.Frame;
        outcome.Frames.push_back({frame.GetCommand(), frame.GetHeaders().Items(), frame.GetBody()});
      }
    }
  } catch (const EKRStompError& e) {
    // Frames from earlier calls stay in the outcome, so a test can expect good frames followed by
    // an error. The try encloses the whole loop, so nothing more is fed after a failure; an
    // exception of another type leaves Feed and fails the test.
    outcome.Error = e.what();
  } catch (const ELineTooLong& e) {
    outcome.Error = e.what();
  }
  outcome.Left = buffer.size();
  return outcome;
}

// The order is longest line in bytes, number of headers, then frame size in bytes.
TKRFrameLimits Limits(int32_t line, int32_t headers, int64_t frame) {
  return {line, headers, frame};
}

// Every way of cutting Stream the test feeds: whole, in two at each inner position, byte by byte.
std::vector<std::vector<std::size_t>> Cuttings(std::size_t size) {
  // A stream of n bytes, n above zero, gives n + 1 cuttings: for 5 bytes, one whole, four in two
  // pieces and one of single bytes.
  std::vector<std::vector<std::size_t>> cuttings = {{size}};
  for (std::size_t at = 1; at < size; ++at) cuttings.push_back({at, size - at});
  // This makes one vector of size ones. The braces used for the other cuttings would instead make
  // a vector of the two numbers size and 1.
  cuttings.emplace_back(size, 1);
  return cuttings;
}

// Feeds Stream in every cutting and expects the same outcome each time. After an error the
// heart-beats and the bytes left are not compared: the call that failed reports neither.
void Check(std::string_view stream, TStompVersion version, const TKRFrameLimits& limits,
           const TOutcome& expected) {
  for (const std::vector<std::size_t>& pieces : Cuttings(stream.size())) {
    // The number of pieces tells the kind of cutting, so a failure message names the place of the
    // cut.
    SCOPED_TRACE(pieces.size() == 2   ? "cut at " + std::to_string(pieces[0])
                 : pieces.size() == 1 ? "whole"s
                                      : "byte by byte"s);
    const TOutcome outcome = Feed(stream, version, limits, pieces);
    EXPECT_EQ(outcome.Frames, expected.Frames);
    EXPECT_EQ(outcome.Error, expected.Error);
    // An EXPECT macro records a failure and runs on, so the comparisons are repeated into a flag
    // that can end the loop. Otherwise one fault could be reported again for each cutting.
    bool same = outcome.Frames == expected.Frames && outcome.Error == expected.Error;
    if (expected.Error.empty()) {
      EXPECT_EQ(outcome.Heartbeats, expected.Heartbeats);
      EXPECT_EQ(outcome.Left, expected.Left);
      same = same && outcome.Heartbeats == expected.Heartbeats && outcome.Left == expected.Left;
    }
    if (!same) return;  // the first cutting that fails tells the fault
  }
}

// Built by count, because a literal "\0" turned into a string would be empty. Joining it with +
// lets the streams below hold NULs among plain literals.
const std::string Nul(1, '\0');

// The LF after a frame's NUL belongs to the frame and is no heart-beat. In the row with two
// receipts, three line ends come before the first frame, two more follow its closing LF, and one
// CR LF follows that of the second: 6 in all. The frame left unfinished stays whole in the buffer:
// 8 bytes of command line, 17 of header line, 1 of empty line and 2 of body make 28.
TEST(StompFrameParser, FramesAndHeartbeatsHoweverTheBytesArrive) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<TFrameSeen> frames;
    int32_t heartbeats;
    std::size_t left;  // bytes not consumed at the end
    TStompVersion version;
  };
  const Case cases[] = {
      {"text body up to the NUL",
       "MESSAGE\ndestination:/queue/a\n\nhello" + Nul + "\n",
       {{"MESSAGE", {{"destination", "/queue/a"}}, "hello"}},
       0,
       0,
       3},
      {"counted body holding NULs and LFs",
       "MESSAGE\ncontent-length:5\n\na" + Nul + "\n" + Nul + "b" + Nul + "\n",
       {{"MESSAGE", {{"content-length", "5"}}, "a" + Nul + "\n" + Nul + "b"}},
       0,
       0,
       3},
      {"content-length 0 is a text body",
       "RECEIPT\ncontent-length:0\n\n" + Nul + "\n",
       {{"RECEIPT", {{"content-length", "0"}}, ""}},
       0,
       0,
       3},
      {"heart-beats before, between and after frames, LF and CR LF alike",
       "\n\r\n\nRECEIPT\nreceipt-id:1\n\n" + Nul + "\n\n\nRECEIPT\nreceipt-id:2\n\n" + Nul +
           "\n\r\n",
       {{"RECEIPT", {{"receipt-id", "1"}}, ""}, {"RECEIPT", {{"receipt-id", "2"}}, ""}},
       6,
       0,
       3},
      {"a CR at the end waits for what follows it",
       "RECEIPT\n\n" + Nul + "\n\r",
       {{"RECEIPT", {}, ""}},
       0,
       1,
       3},
      {"only heart-beats", "\n\n\r\n\n", {}, 4, 0, 3},
      {"frames back to back",
       "ERROR\nmessage:m\n\nwhy" + Nul + "\nCONNECTED\nversion:1.2\n\n" + Nul + "\n",
       {{"ERROR", {{"message", "m"}}, "why"}, {"CONNECTED", {{"version", "1.2"}}, ""}},
       0,
       0,
       3},
      {"a frame begun stays in the buffer",
       "RECEIPT\n\n" + Nul + "\nMESSAGE\ncontent-length:4\n\nab",
       {{"RECEIPT", {}, ""}},
       0,
       28,
       3},
      {"CR LF line ends are dropped before decoding, a CR in the body stays",
       "MESSAGE\r\ndestination:/queue/a\r\nx:y\r\n\r\nb\r" + Nul + "\n",
       {{"MESSAGE", {{"destination", "/queue/a"}, {"x", "y"}}, "b\r"}},
       0,
       0,
       3},
      {"escapes decoded by the version: 1.2",
       "MESSAGE\nx:a\\cb\\\\c\n\n" + Nul + "\n",
       {{"MESSAGE", {{"x", "a:b\\c"}}, ""}},
       0,
       0,
       3},
      {"escapes decoded by the version: 1.0 keeps them",
       "MESSAGE\nx:a\\cb\n\n" + Nul + "\n",
       {{"MESSAGE", {{"x", "a\\cb"}}, ""}},
       0,
       0,
       1},
      {"a text body is repaired UTF-8, a counted one stays raw bytes",
       "MESSAGE\n\na\xFF" + Nul + "\nMESSAGE\ncontent-length:2\n\na\xFF" + Nul + "\n",
       {{"MESSAGE", {}, "a\xEF\xBF\xBD"}, {"MESSAGE", {{"content-length", "2"}}, "a\xFF"}},
       0,
       0,
       3},
      {"invalid UTF-8 in a header is repaired",
       "MESSAGE\nx:\xC3(\n\n" + Nul + "\n",
       {{"MESSAGE", {{"x", "\xEF\xBF\xBD("}}, ""}},
       0,
       0,
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The default limits apply here, so each stream has to stay within them.
    Check(c.stream, c.version, TKRFrameLimits{}, {c.frames, c.heartbeats, "", c.left});
  }
}

TEST(StompFrameParser, MalformedStreamsFailAsTheParserReportsThem) {
  struct Case {
    const char* name;
    std::string stream;
    // Frames the parser must still hand over before it reaches the faulty one.
    std::vector<TFrameSeen> framesBefore;
    std::string error;
  };
  // The expected error text repeats this header block up to and including its empty line. The
  // heart-beat LF put in front of it in the stream is not part of that text.
  const std::string unknown = "SEND\nx:1\n\n";
  // The character in the first two errors is the byte found where another was due: with
  // content-length 2 the body is "ab", so 'c' stands where the NUL should be, and 'X' stands where
  // the LF should be.
  const Case cases[] = {
      {"a counted body not followed by NUL",
       "MESSAGE\ncontent-length:2\n\nabc" + Nul + "\n",
       {},
       Format(SInvalidTrailingEndSep, 'c', 0)},
      {"NUL not followed by LF, after a good frame",
       "RECEIPT\n\n" + Nul + "\nRECEIPT\n\n" + Nul + "X",
       {{"RECEIPT", {}, ""}},
       Format(SInvalidTrailingLineSep, 'X', 10)},
      {"negative content-length",
       "MESSAGE\ncontent-length:-1\n\n" + Nul + "\n",
       {},
       Format(SInvalidContentLength, -1)},
      {"a command no broker sends",
       "\n" + unknown + Nul + "\n",
       {},
       std::string(SUnknownFrameType) + "83\r\n" + SFrameHeader + "\r\n" + unknown},
      {"a header line without a colon",
       "MESSAGE\nx\n\n" + Nul + "\n",
       {},
       Format(SHeaderLineWithoutColon, "x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The zeros only fill their places, as each row here expects an error.
    Check(c.stream, 3, TKRFrameLimits{}, {c.framesBefore, 0, c.error, 0});
  }
}

TEST(StompFrameParser, LimitsJustMetAndJustExceeded) {
  struct Case {
    const char* name;
    std::string stream;
    TKRFrameLimits limits;
    std::vector<TFrameSeen> frames;
    std::string error;
  };
  // A frame's size runs from its command to the end of its body: 15 + 10 bytes here. Its
  // longest line is "MESSAGE", 7 bytes; a body is no line.
  const std::string header = "MESSAGE\nab:cd\n\n";
  // The closing NUL and LF do not count towards the frame size, which is why a limit of 25 lets
  // this frame through and 24 refuses it.
  const std::string text = header + "0123456789" + Nul + "\n";
  // Each CR is dropped from its line, so "MESSAGE" still measures 7 and the result equals that of
  // the LF stream.
  const std::string crlf = "MESSAGE\r\nab:cd\r\n\r\n0123456789" + Nul + "\n";
  const TFrameSeen textFrame{"MESSAGE", {{"ab", "cd"}}, "0123456789"};
  // 26 + 3 bytes.
  const std::string counted = "MESSAGE\ncontent-length:3\n\nabc" + Nul + "\n";
  const TFrameSeen countedFrame{"MESSAGE", {{"content-length", "3"}}, "abc"};
  // The lines are short and the block is 21 bytes, far below the other two limits, so only the
  // header count decides.
  const std::string headers = "MESSAGE\na:1\nb:2\nc:3\n\n" + Nul + "\n";
  const TFrameSeen threeHeaders{"MESSAGE", {{"a", "1"}, {"b", "2"}, {"c", "3"}}, ""};
  // Longer than the line limit of 50 and sent without an LF in one row: the parser has to refuse
  // it then, or an endless line would keep filling the buffer.
  const std::string longName(100, 'x');
  // Plays the same part for a text body, which is refused by size although its NUL has not come.
  // With limits of -1 both long texts pass.
  const std::string longBody(300, 'y');
  const Case cases[] = {
      {"line length at the limit", text, Limits(7, 10, 1000), {textFrame}, ""},
      {"line length over the limit", text, Limits(6, 10, 1000), {}, SMaxLineLengthExceeded},
      {"a CR before the LF is no part of the line", crlf, Limits(7, 10, 1000), {textFrame}, ""},
      {"a line over the limit is refused before its LF",
       "MESSAGE\n" + longName,
       Limits(50, 10, 1000),
       {},
       SMaxLineLengthExceeded},
      {"header count at the limit", headers, Limits(100, 3, 1000), {threeHeaders}, ""},
      {"header count over the limit",
       headers,
       Limits(100, 2, 1000),
       {},
       Format(STooManyHeaders, 2)},
      {"text frame size at the limit", text, Limits(100, 10, 25), {textFrame}, ""},
      {"text frame size over the limit",
       text,
       Limits(100, 10, 24),
       {},
       Format(SFrameTooLarge, 24LL)},
      {"text frame over the limit before its NUL comes",
       header + longBody,
       Limits(100, 10, 24),
       {},
       Format(SFrameTooLarge, 24LL)},
      {"header block over the frame size",
       header + Nul + "\n",
       Limits(100, 10, 14),
       {},
       Format(SFrameTooLarge, 14LL)},
      {"counted frame size at the limit", counted, Limits(100, 10, 29), {countedFrame}, ""},
      {"counted frame size over the limit, refused by its header",
       counted,
       Limits(100, 10, 28),
       {},
       Format(SFrameTooLarge, 28LL)},
      {"limits below zero are no limits",
       "MESSAGE\n" + longName + ":1\n\n" + longBody + Nul + "\n",
       Limits(-1, -1, -1),
       {{"MESSAGE", {{longName, "1"}}, longBody}},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Check(c.stream, 3, c.limits, {c.frames, 0, c.error, 0});
  }
}

// A lone CR is still Idle, as it may turn into a heart-beat. A counted body goes straight to
// Trailer, even with 2 of its 3 bytes there, while a text body stays in TextBody until its NUL
// arrives.
TEST(StompFrameParser, PhaseAndHeaderSoFarWhereTheBytesStop) {
  using TPhase = TKRStompFrameParser::TPhase;
  struct PhaseCase {
    std::string input;
    TPhase phase;
    // Holds complete lines only, with CRs dropped and invalid UTF-8 repaired: after "x:\xFF" and
    // an unfinished "y:2", just the command and the x line appear. In phases other than Headers it
    // is empty.
    std::string headerSoFar;
  };
  const PhaseCase cases[] = {
      {"", TPhase::Idle, ""},
      {"\n\r\n", TPhase::Idle, ""},
      {"\r", TPhase::Idle, ""},
      {"\nM", TPhase::CommandLine, ""},
      {"MESSAGE\r", TPhase::CommandLine, ""},
      {"MESSAGE\n", TPhase::Headers, "MESSAGE\n"},
      {"MESSAGE\r\nx:\xFF\r\ny:2", TPhase::Headers, "MESSAGE\nx:\xEF\xBF\xBD\n"},
      {"MESSAGE\nx:1\n\nab", TPhase::TextBody, ""},
      {"MESSAGE\ncontent-length:3\n\nab", TPhase::Trailer, ""},
      {"MESSAGE\n\nab" + Nul, TPhase::Trailer, ""},
  };
  for (const PhaseCase& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    TKRStompFrameParser parser(std::make_shared<TKRStompDecoder>());
    std::string buffer = c.input;
    const TKRStompFrameParser::TResult result = parser.Parse(buffer, 3, TKRFrameLimits{});
    // No row completes a frame; even the one ending in NUL still lacks the LF that must follow.
    EXPECT_EQ(result.Frame, nullptr);
    // HeaderSoFar is given the buffer as the next Parse would get it, so the consumed heart-beats
    // have to be gone first.
    buffer.erase(0, result.Consumed);
    EXPECT_EQ(parser.Phase(), c.phase);
    EXPECT_EQ(parser.HeaderSoFar(buffer), c.headerSoFar);
    // Reset gives up the frame begun, from whichever phase the row reached.
    parser.Reset();
    EXPECT_EQ(parser.Phase(), TPhase::Idle);
  }
}

}  // namespace
}  // namespace korvan
