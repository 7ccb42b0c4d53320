// Runs a fuzz target's entry point over files, as a plain program: each
// argument is a file or a directory of files (not descended further).
// Exits 1 when no input was found, so that a missing corpus is noticed.
// In a fuzzing build (ZAN_FUZZ_ENGINE) libFuzzer supplies main() instead.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

#ifdef ZAN_FUZZ_ENGINE

// AddressSanitizer keeps freed blocks unused for a while to catch later
// uses; its default (256 MB) cycles every block through fresh pages when
// millions of inputs each allocate a little, and the page faults cost more
// than many a target itself. 16 MB still holds every block one input
// frees, so a use after free within an input, or soon after it, still
// shows. ASAN_OPTIONS overrides this.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=16"; }

#else

int main(int argc, char** argv) {
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    std::filesystem::path path(argv[i]);
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
      for (const auto& entry : std::filesystem::directory_iterator(path, ec))
        if (entry.is_regular_file()) inputs.push_back(entry.path());
    } else if (std::filesystem::is_regular_file(path, ec)) {
      inputs.push_back(path);
    } else {
      std::fprintf(stderr, "%s: not a file or directory\n", argv[i]);
      return 1;
    }
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "no inputs\n");
    return 1;
  }
  for (const auto& path : inputs) {
    std::ifstream in(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  std::printf("%zu inputs replayed\n", inputs.size());
  return 0;
}
#endif  // ZAN_FUZZ_ENGINE
