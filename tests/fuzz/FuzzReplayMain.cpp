// Runs a fuzz target on given inputs without libFuzzer: every file named on the command line, and
// every file in a directory named there, is handed to LLVMFuzzerTestOneInput once, in a buffer of
// exactly its size as libFuzzer hands it over. A broken invariant aborts; an exception that
// escapes the target ends the run with status 1. The input being run is printed first, so the
// output ends with the one that failed. Finding no input at all fails too: a corpus that went
// missing must not pass unnoticed.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size);

namespace {

namespace fs = std::filesystem;

// The files Arguments name, those inside a directory in name order.
std::vector<fs::path> InputFiles(int argc, char** argv) {
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    const fs::path path = argv[i];
    if (!fs::is_directory(path)) {
      files.push_back(path);
      continue;
    }
    std::vector<fs::path> inside;
    for (const fs::directory_entry& entry : fs::directory_iterator(path)) {
      if (entry.is_regular_file()) inside.push_back(entry.path());
    }
    std::sort(inside.begin(), inside.end());
    files.insert(files.end(), inside.begin(), inside.end());
  }
  return files;
}

bool Replay(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "replay: cannot read %s\n", file.c_str());
    return false;
  }
  const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  // A buffer of exactly the input's size, so that a read past its end meets the sanitizer.
  const auto data = std::make_unique<uint8_t[]>(bytes.size());
  std::copy(bytes.begin(), bytes.end(), data.get());
  std::printf("replay: %s (%zu bytes)\n", file.c_str(), bytes.size());
  std::fflush(stdout);
  try {
    LLVMFuzzerTestOneInput(data.get(), bytes.size());
  } catch (const std::exception& e) {
    std::fprintf(stderr, "replay: %s: exception escaped the target: %s\n", file.c_str(), e.what());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<fs::path> files;
  try {
    files = InputFiles(argc, argv);
  } catch (const fs::filesystem_error& e) {
    std::fprintf(stderr, "replay: %s\n", e.what());
    return 1;
  }
  if (files.empty()) {
    std::fprintf(stderr, "replay: no input files\n");
    return 1;
  }
  for (const fs::path& file : files) {
    if (!Replay(file)) return 1;
  }
  std::printf("replay: %zu inputs, none failed\n", files.size());
  return 0;
}
