// The KorvanChatRooms program as a user starts it, as a process on Qt's offscreen platform: its
// command-line options that end or shape the start before any window matters.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "chat/ChatRoomsFrm.h"
#include "chat/ChatStrings.h"
#include "korvan/platform/KRFormat.h"
#include "tests/support/ChildProcess.h"
#include "tests/support/RawFrame.h"
#include "tests/support/ScriptedBroker.h"

namespace korvan::chat::test {
namespace {

using korvan::test::RawFrame;
using korvan::test::Script;
using korvan::test::ScriptedBroker;
using korvan::test::TChildInput;
using korvan::test::TChildProcess;
using korvan::test::TRunResult;
using korvan::test::WriteTempFile;

// The program's own environment: no display but the offscreen one, and settings and runtime
// files in a folder of the test's, so that the user's remembered URL and nickname are neither read
// nor written.
TChildInput ChatInput() {
  const std::filesystem::path settings =
      std::filesystem::path(WriteTempFile("")).concat(".settings");
  std::filesystem::create_directories(settings / "runtime");
  // Qt wants its runtime folder private to the user, and says so on standard error otherwise.
  std::filesystem::permissions(settings / "runtime", std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::replace);
  return {"",
          {{"QT_QPA_PLATFORM", "offscreen"},
           {"XDG_CONFIG_HOME", settings.string()},
           {"XDG_RUNTIME_DIR", (settings / "runtime").string()}},
          {"DISPLAY", "WAYLAND_DISPLAY"}};
}

TRunResult RunChat(const std::vector<std::string>& arguments) {
  return TChildProcess(KORVAN_CHAT_PROGRAM, arguments, ChatInput()).Wait();
}

TEST(ChatProgram, VersionNamesTheProgramAndTheLibrary) {
  const TRunResult r = RunChat({"--version"});
  EXPECT_EQ(r.ExitCode, 0) << r;
  EXPECT_EQ(r.Out, std::string(SApplicationName) + " " + GetLibraryTitle() + "\n") << r;
}

TEST(ChatProgram, AnUnreadablePasswordFileEndsTheStartWithItsName) {
  const std::string path = WriteTempFile("") + ".missing";
  const TRunResult r = RunChat({"--password-file", path});
  EXPECT_EQ(r.ExitCode, 2) << r;
  EXPECT_EQ(r.Err, "KorvanChatRooms: " + Format(SCannotReadPasswordFile, path.c_str()) + "\n") << r;
}

// The password is the file's first line without its line end, never anything after it; the
// URL, user and nickname options start the chat without a dialog.
TEST(ChatProgram, ThePasswordFilesFirstLineIsTheCONNECTsPasscode) {
  ScriptedBroker broker(Script().ExpectFrame("CONNECT").Hold());
  const std::string passwordFile = WriteTempFile("s3cret pass\r\nsecond line\n");
  TChildProcess chat(KORVAN_CHAT_PROGRAM,
                     {"--url", "stomp://127.0.0.1:" + std::to_string(broker.Port()), "--user",
                      "alice", "--password-file", passwordFile, "--nickname", "Alice"},
                     ChatInput());
  ASSERT_TRUE(broker.WaitForFrames(1)) << chat.Wait(std::chrono::milliseconds(0));
  const RawFrame connect = RawFrame::Parse(broker.Frames()[0]);
  EXPECT_EQ(connect.Header("login"), "alice");
  EXPECT_EQ(connect.Header("passcode"), "s3cret pass");
}

}  // namespace
}  // namespace korvan::chat::test
