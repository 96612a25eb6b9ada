#include "chat/ChatTrace.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

namespace korvan::chat {

namespace {

std::mutex gTraceLock;
std::shared_ptr<TKRFrameTraceOptions> gTrace;

struct TFileCloser {
  void operator()(std::FILE* file) const noexcept { std::fclose(file); }
};

}  // namespace

bool StartFrameTrace(const std::string& path, std::string& error) {
  const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (descriptor < 0) {
    error = "Cannot open the trace file " + path + ": " + std::strerror(errno);
    return false;
  }
  std::FILE* stream = ::fdopen(descriptor, "a");
  if (!stream) {
    error = "Cannot open the trace file " + path + ": " + std::strerror(errno);
    ::close(descriptor);
    return false;
  }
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
