// Command line of the simulator and the boxes it describes.
#pragma once

#include <string>
#include <vector>

#include "sim/box/box.h"
#include "sim/box/seal.h"

namespace boxsim {

struct SimOptions {
    std::vector<Box> boxes;
    int reboot_silence_ms = 3000;
    Block seal_key{};
    Block seal_chain{};
    bool usbip = true;
    bool mgmt = true;
};

// Fills `out` from argv; on a bad command line returns false with the reason in `error`.
bool parse_options(int argc, char** argv, const Block& default_key, const Block& default_chain,
                   SimOptions& out, std::string& error);

}  // namespace boxsim
