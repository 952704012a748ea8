// Command line of calvex-plcsim.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "tools/plcsim/line.h"
#include "tools/plcsim/memory.h"

namespace plcsim {

struct Options {
    bool help = false;
    std::string device;  // empty: create a pseudo-terminal
    LineSettings line;
    std::vector<std::pair<int, int>> stations;  // station number, PlcType
    std::vector<std::pair<Bank, std::size_t>> ranges;
    std::string image;
    std::string log;
    std::uint32_t seed = 1;
    bool control = true;
};

// The full --help text.
std::string usage_text();

// Parses the arguments after the program name. Returns "" or a one-line error message.
std::string parse_options(const std::vector<std::string>& args, Options& options);

}  // namespace plcsim
