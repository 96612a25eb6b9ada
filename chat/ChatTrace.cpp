#include "chat/ChatTrace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <utility>

#include "chat/ChatStrings.h"
#include "korvan/platform/KRFormat.h"

namespace korvan::chat {

namespace {

std::mutex gTraceLock;
std::shared_ptr<TKRFrameTraceOptions> gTrace;

struct TFileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

}  // namespace

bool StartFrameTrace(const std::string& path, std::string& error) {
  // The trace holds what the chat's connections say: it must be the user's file alone. The
  // path is not followed if it is a symbolic link (someone else's link could point anywhere),
  // a pipe or device is not waited for, and a file that existed keeps no wider mode.
  const int descriptor = ::open(
      path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (descriptor < 0) {
    const int reason = errno;
    error = reason == ELOOP ? Format(STraceFileIsLink, path.c_str())
                            : Format(SCannotOpenTraceFile, path.c_str(), std::strerror(reason));
    return false;
  }
  const auto refuse = [&](std::string text) {
    error = std::move(text);
    ::close(descriptor);
    return false;
  };
  struct stat status {};
  if (::fstat(descriptor, &status) != 0) {
    return refuse(Format(SCannotOpenTraceFile, path.c_str(), std::strerror(errno)));
  }
  if (!S_ISREG(status.st_mode)) return refuse(Format(STraceFileNotRegular, path.c_str()));
  if (status.st_uid != ::geteuid()) return refuse(Format(STraceFileOfAnotherUser, path.c_str()));
  if (::fchmod(descriptor, 0600) != 0 ||
      ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) & ~O_NONBLOCK) != 0) {
    return refuse(Format(SCannotOpenTraceFile, path.c_str(), std::strerror(errno)));
  }
  std::FILE* stream = ::fdopen(descriptor, "a");
  if (!stream) return refuse(Format(SCannotOpenTraceFile, path.c_str(), std::strerror(errno)));
  auto options = std::make_shared<TKRFrameTraceOptions>();
  // One write and a flush per line: complete up to a crash, and lines of several connections
  // never mix.
  options->Sink = FileTraceSink(std::shared_ptr<std::FILE>(stream, TFileCloser()));
  const std::lock_guard lock(gTraceLock);
  gTrace = std::move(options);
  return true;
}

void StopFrameTrace() {
  const std::lock_guard lock(gTraceLock);
  gTrace.reset();
}

void ApplyFrameTrace(TKRConnectionFactory& factory) {
  const std::lock_guard lock(gTraceLock);
  if (gTrace) factory.SetFrameTrace(*gTrace);
}

}  // namespace korvan::chat
