// The chat's trace file (--trace FILE) without a window or a real broker: the file is the user's
// alone whatever was at the path before, a planted symbolic link or another user's file is
// refused, and the URL's trace options hold for the lines written to it.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "chat/ChatTrace.h"
#include "korvan/context/KRConnectionFactory.h"
#include "tests/support/ScriptedBroker.h"

namespace korvan::chat::test {
namespace {

using korvan::test::Script;
using korvan::test::ScriptedBroker;

// Reads the whole file in one go through the stream's buffer. A file that can't be opened gives an
// empty string rather than a failure, so an expected empty content proves nothing about the file
// being there; the callers check the mode or search for text as well.
std::string Content(const std::string& path) {
  std::ifstream file(path);
  std::stringstream content;
  content << file.rdbuf();
  return content.str();
}

// Replaces what the file held. The temporary stream is closed at the end of its statement, so the
// content is written out before the mode changes. The mode is set with chmod because the process's
// umask would take bits from one given at creation, 0666 becoming 0644 under umask 022. A failed
// ASSERT leaves this helper but not the test that called it.
void Write(const std::string& path, const std::string& content, mode_t mode) {
  std::ofstream(path) << content;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Uses lstat, so a symbolic link is looked at itself and not followed. The mask drops the file
// type and keeps the permission and set-id bits: 0100600 for a regular file becomes 0600. When
// lstat fails the test is marked as failed and the zeroed struct gives 0.
mode_t Mode(const std::string& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// A directory of the test's own for the files at the paths the trace is given.
class ChatTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the name it chose over the six X's, so it needs a writable buffer, and the
    // string holds the real path afterwards.
    std::string pattern = ::testing::TempDir() + "chat-trace-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    FDirectory = pattern;
  }
  void TearDown() override {
    // A test that left through a failed ASSERT may still have the trace running, so it is stopped
    // before its file is removed.
    StopFrameTrace();
    // rmdir removes an empty directory only, so a file name used by a new test has to be added
    // here. Removing a name that was not made just fails, and removing a link leaves its target.
    for (const char* name : {"trace.log", "target.log", "link.log", "pipe.log"}) {
      std::remove(Path(name).c_str());
    }
    ::rmdir(FDirectory.c_str());
  }
  [[nodiscard]] std::string Path(const std::string& name) const { return FDirectory + "/" + name; }

 private:
  std::string FDirectory;
};

TEST_F(ChatTrace, MakesANewOrAnExistingFileReadableByTheUserOnlyAndAppendsToIt) {
  const struct {
    const char* name;
    bool exists;
    mode_t mode;
  } cases[] = {{"new file", false, 0},
               {"file readable by all", true, 0644},
               {"file writable by all", true, 0666},
               {"file of the user", true, 0600}};
  const std::string path = Path("trace.log");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The case before left the file behind with mode 0600, which would hide whether this case's
    // own start sets the mode.
    std::remove(path.c_str());
    if (c.exists) Write(path, "earlier line\n", c.mode);
    std::string error;
    ASSERT_TRUE(StartFrameTrace(path, error)) << error;
    // Checked while the trace is still running: the mode must be right from the start, not after
    // the file is closed.
    EXPECT_EQ(Mode(path), 0600u);
    // Nothing has been traced yet, so an existing file must hold just its earlier line; opening it
    // with truncation would give an empty one.
    EXPECT_EQ(Content(path), c.exists ? "earlier line\n" : "");
    StopFrameTrace();
  }
}

TEST_F(ChatTrace, RefusesASymbolicLinkAndLeavesItsTargetAlone) {
  const std::string path = Path("link.log");
  const std::string target = Path("target.log");
  const struct {
    const char* name;
    bool targetExists;
  } cases[] = {{"link to a file", true}, {"dangling link", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::remove(path.c_str());
    std::remove(target.c_str());
    if (c.targetExists) Write(target, "not for the trace\n", 0644);
    // symlink doesn't need its target to exist, which makes the dangling case possible.
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    std::string error;
    EXPECT_FALSE(StartFrameTrace(path, error));
    EXPECT_EQ(error, "Refusing the trace file " + path + ": it is a symbolic link");
    struct stat status {};
    if (c.targetExists) {
      EXPECT_EQ(Mode(target), 0644u);
      EXPECT_EQ(Content(target), "not for the trace\n");
    } else {
      // Opening a dangling link with O_CREAT would make the target, so its absence shows that the
      // link was not followed.
      EXPECT_NE(::lstat(target.c_str(), &status), 0) << "the link's target was created";
    }
  }
}

TEST_F(ChatTrace, RefusesAFileOfAnotherUserAndWhatIsNoFile) {
  // A named pipe with a reader (so that opening it for writing does not wait for one).
  const std::string pipe = Path("pipe.log");
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0666), 0);
  // mkfifo's mode is cut by the umask, so it is set again for the comparison with 0666 below.
  ASSERT_EQ(::chmod(pipe.c_str(), 0666), 0);
  // With O_NONBLOCK the read end opens at once although nobody writes yet.
  const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  std::string error;
  EXPECT_FALSE(StartFrameTrace(pipe, error));
  EXPECT_EQ(error, "Refusing the trace file " + pipe + ": it is not a regular file");
  // The refusal must come before the mode is tightened to 0600, or a refused path would be changed
  // all the same.
  EXPECT_EQ(Mode(pipe), 0666u);
  ::close(reader);

  // The pipe has been checked by now, so a run as another user skips just the part about
  // ownership.
  if (::geteuid() != 0) {
    GTEST_SKIP() << "only root can give a file to another user";
  }
  const std::string path = Path("trace.log");
  Write(path, "someone else's\n", 0666);
  // The file is regular and root could write to it, so the owner is the one reason left to refuse
  // it.
  ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  EXPECT_FALSE(StartFrameTrace(path, error));
  EXPECT_EQ(error, "Refusing the trace file " + path + ": it belongs to another user");
  EXPECT_EQ(Mode(path), 0666u);
  EXPECT_EQ(Content(path), "someone else's\n");
}

TEST_F(ChatTrace, FileTakesTheUrlsSecretHeadersAndBodyOptions) {
  const std::string path = Path("trace.log");
  Script script;
  // The broker answers CONNECT, takes one SEND and then keeps the link open, so the connection is
  // still up when Close is called.
  script.ExpectFrame("CONNECT").Connected().ExpectFrame("SEND").Hold();
  ScriptedBroker broker(script);
  std::string error;
  ASSERT_TRUE(StartFrameTrace(path, error)) << error;
  TKRConnectionFactory factory("user", "pw-chat-5d1c",
                               broker.Url() + "?trace.secret_headers=x-api-key&trace.bodies=true");
  // The factory gets the trace before it makes the connection, so the CONNECT frame with the
  // password goes through the trace too.
  ApplyFrameTrace(factory);
  const auto connection = factory.CreateConnection();
  const auto session = connection->CreateSession(amAutoAcknowledge);
  const auto message = session->CreateTextMessage("chat line");
  message->SetStringProperty("x-api-key", "TOPSECRET-KEY");
  connection->Start();
  session->CreateProducer(session->CreateQueue("q"))->Send(message);
  // The two frames are CONNECT and SEND; without the wait the connection could be closed before
  // the message has reached the broker.
  ASSERT_TRUE(broker.WaitForFrames(2));
  connection->Close();
  StopFrameTrace();

  const std::string trace = Content(path);
  EXPECT_NE(trace.find("x-api-key:***"), std::string::npos) << trace;
  // "chat line" is 9 bytes long: 4 letters, a space and 4 letters.
  EXPECT_NE(trace.find("} body 9 bytes: \"chat line\""), std::string::npos) << trace;
  EXPECT_EQ(trace.find("TOPSECRET-KEY"), std::string::npos) << trace;
  EXPECT_EQ(trace.find("pw-chat-5d1c"), std::string::npos) << trace;
}

}  // namespace
}  // namespace korvan::chat::test
