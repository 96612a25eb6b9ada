#include "tests/support/OwnBroker.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace korvan::test {

OwnBroker::OwnBroker(std::string name, int port, OwnBrokerOptions options)
    : FName(std::move(name)), FPort(port), FOptions(std::move(options)) {}

OwnBroker::~OwnBroker() {
  // The script's stop would resume it too; a paused broker left behind holds its ports forever.
  if (FPaused) (void)Resume();
  (void)Stop();
}

bool OwnBroker::Start(bool keepData) {
  FPaused = false;
  return Run("start", keepData ? "--keep-data" : "");
}

bool OwnBroker::Stop() {
  const bool stopped = Run("stop");
  if (stopped) FPaused = false;
  return stopped;
}

bool OwnBroker::Kill() {
  const bool killed = Run("kill");
  if (killed) FPaused = false;
  return killed;
}

bool OwnBroker::Pause() {
  const bool paused = Run("pause");
  if (paused) FPaused = true;
  return paused;
}

bool OwnBroker::Resume() {
  const bool resumed = Run("resume");
  if (resumed) FPaused = false;
  return resumed;
}

std::string OwnBroker::Url(const std::string& options) const {
  const std::string url = "stomp://127.0.0.1:" + std::to_string(FPort);
  return options.empty() ? url : url + "?" + options;
}

bool OwnBroker::Run(const std::string& action, const std::string& extra) {
  std::string peers;
  for (const int peer : FOptions.NetworkTo) {
    if (!peers.empty()) peers += ',';
    peers += std::to_string(peer);
  }
  // Every setting is given each time, so a start never takes over what an earlier run of the
  // same instance was started with.
  const std::string command = "KORVAN_BROKER_PORT=" + std::to_string(FPort) +
                              " KORVAN_BROKER_PERSISTENT=" + (FOptions.Persistent ? "1" : "0") +
                              " KORVAN_BROKER_NETWORK_TO=" + peers +
                              " '" KORVAN_SOURCE_DIR "/scripts/broker' " + action + " " + FName +
                              (extra.empty() ? "" : " " + extra);
  // The script's lines come after what the test printed so far.
  std::fflush(stdout);
  return std::system(command.c_str()) == 0;
}

}  // namespace korvan::test
