#pragma once
// The list files of the training tools: one "input.wav<TAB>output" pair per line.
#include <fstream>
#include <functional>
#include <iostream>
#include <string>

namespace vad_tools {

// Calls `each(input, output)` for every pair of the list in order, stopping at the first that
// returns false. Prints "N files" and returns 0 when all succeeded, else 1 (an unreadable list
// and a line without a tab are reported under the tool's name).
inline int for_each_pair(const char* tool, const char* list_path, const std::function<bool(const std::string&, const std::string&)>& each) {
  std::ifstream list(list_path);
  if (!list) {
    std::cerr << tool << ": cannot read " << list_path << "\n";
    return 1;
  }
  std::string line;
  std::size_t done = 0;
  while (std::getline(list, line)) {
    if (line.empty()) continue;
    const auto tab = line.find('\t');
    if (tab == std::string::npos) {
      std::cerr << tool << ": bad line: " << line << "\n";
      return 1;
    }
    if (!each(line.substr(0, tab), line.substr(tab + 1))) return 1;
    ++done;
  }
  std::cout << done << " files\n";
  return 0;
}

}  // namespace vad_tools
