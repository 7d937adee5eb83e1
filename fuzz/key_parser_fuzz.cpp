// libFuzzer target: see tests/fuzz/fuzz_targets.h.
#include <cstddef>
#include <cstdint>

#include "fuzz_targets.h"

// Passes each input unchanged to keyParser and reports it as accepted.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    kelm::fuzz::keyParser(data, size);
    return 0;
}
