// Runs a fuzz target's property checks over saved inputs (files, or every file
// in the folders given), without the fuzzer: the seeds and every input that
// ever broke a target are replayed by the ordinary test suite.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);
// A target may say why it cannot run here (a processor without the path it is
// asked to test); the replay is then skipped, with status 77.
extern "C" const char* QzReplaySkipReason() __attribute__((weak));

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (QzReplaySkipReason != nullptr && QzReplaySkipReason() != nullptr) {
    std::printf("skipped: %s\n", QzReplaySkipReason());
    return 77;
  }
  int replayed = 0;
  for (int i = 1; i < argc; ++i) {
    std::vector<fs::path> files;
    if (fs::is_directory(argv[i])) {
      for (const auto& e : fs::directory_iterator(argv[i])) {
        if (e.is_regular_file()) files.push_back(e.path());
      }
    } else if (fs::exists(argv[i])) {
      files.emplace_back(argv[i]);
    }
    for (const fs::path& f : files) {
      std::ifstream in(f, std::ios::binary);
      const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)),
                                            std::istreambuf_iterator<char>());
      LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
      ++replayed;
    }
  }
  std::printf("replayed %d inputs\n", replayed);
  return replayed > 0 ? 0 : 1;
}
