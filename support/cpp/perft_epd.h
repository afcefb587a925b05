// The published perft counts in tests/data/perft.epd: one position a line, FEN fields 1-4, then ";D<depth> <nodes>"
// entries; lines starting with '#' are comments.
#pragma once

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace kelvarn::testing {

struct PerftCase {
  std::string fen;
  std::map<int, std::uint64_t> nodes;  // by depth
};

inline std::vector<PerftCase> read_perft_epd(const std::string& path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot open " + path);
  std::vector<PerftCase> cases;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    const std::size_t first = line.find(';');
    if (first == std::string::npos) throw std::runtime_error("no counts in: " + line);
    PerftCase entry;
    entry.fen = line.substr(0, line.find_last_not_of(' ', first - 1) + 1);
    for (std::size_t at = first; at != std::string::npos; at = line.find(';', at + 1)) {
      int depth = 0;
      unsigned long long count = 0;
      if (std::sscanf(line.c_str() + at, ";D%d %llu", &depth, &count) != 2) {
        throw std::runtime_error("bad count in: " + line);
      }
      entry.nodes[depth] = count;
    }
    cases.push_back(std::move(entry));
  }
  return cases;
}

}  // namespace kelvarn::testing
