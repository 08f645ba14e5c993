// Writes a well-formed Xilinx .bit file for the emulated cards, whose flash takes any such file: the
// tests' writer makes the header and a bitstream that opens as an FPGA expects. scripts/make-test-image
// builds and runs it.
#include "tests/support/bitfile_writer.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s FILE BITSTREAM_BYTES\n", argv[0]);
        return 2;
    }
    try {
        const std::size_t bytes = std::stoul(argv[2]);
        const std::vector<std::byte> image = vq::testing::bitfile(bytes);
        std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
        file.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
        file.close();
        if (!file) {
            std::fprintf(stderr, "cannot write %s\n", argv[1]);
            return 1;
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "%s\n", error.what());
        return 1;
    }
    return 0;
}
