// tindrelow-headless: the dictation core on fake desktop ports, one JSON object per line in
// (standard input) and out (standard output). See src/headless/driver.hpp for the lines.
//
//   tindrelow-headless [--real-clock] [--rate HZ] [--channels N] [--data-dir DIR] [--voice energy] [--stamps]
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "headless/driver.hpp"

int main(int argc, char** argv) {
  headless::Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--real-clock") {
      options.virtual_clock = false;
    } else if (a == "--rate") {
      options.rate = static_cast<uint32_t>(std::stoul(next()));
    } else if (a == "--channels") {
      options.channels = static_cast<uint16_t>(std::stoul(next()));
    } else if (a == "--data-dir") {
      options.data_dir = next();
    } else if (a == "--voice") {
      options.voice = next();
    } else if (a == "--stamps") {
      options.real_stamps = true;
    } else {
      std::fprintf(stderr, "usage: %s [--real-clock] [--rate HZ] [--channels N] [--data-dir DIR] [--voice energy] [--stamps]\n",
                   argv[0]);
      return 2;
    }
  }
  headless::Driver driver(options, [](const std::string& line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  });
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.empty()) continue;
    if (!driver.handle(line)) break;
  }
  return 0;
}
