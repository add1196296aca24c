// A stand-in for libFuzzer's driver: feeds every file named on the
// command line (folders: every file in them, sorted) to the target once,
// then writes how many inputs it ran to the harness summary folder
// ($VEXLOR_TEST_TMP/harness-summary/fuzz-<target>.txt).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; i++) {
    fs::path p(argv[i]);
    if (fs::is_directory(p)) {
      for (const auto& e : fs::directory_iterator(p)) {
        if (e.is_regular_file()) inputs.push_back(e.path());
      }
    } else if (fs::exists(p)) {
      inputs.push_back(p);
    }
  }
  std::sort(inputs.begin(), inputs.end());
  for (const fs::path& p : inputs) {
    std::ifstream in(p, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
  // An empty input too: the smallest case every target must take.
  LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(""), 0);
  const char* tmp = std::getenv("VEXLOR_TEST_TMP");
  std::string name = fs::path(argv[0]).filename().string();
  if (tmp != nullptr) {
    fs::path dir = fs::path(tmp) / "harness-summary";
    std::error_code ec;
    fs::create_directories(dir, ec);
    std::ofstream out(dir / ("fuzz-" + name + ".txt"));
    out << "fuzz_inputs " << inputs.size() + 1 << "\n";
  }
  std::printf("%s: %zu inputs replayed\n", name.c_str(), inputs.size() + 1);
  return 0;
}
