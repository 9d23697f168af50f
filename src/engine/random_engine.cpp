#include "mervane/random_engine.h"

#include <random>

namespace mervane {

std::uint64_t seedFromDevice() {
    std::random_device device;
    return (static_cast<std::uint64_t>(device()) << 32) ^ static_cast<std::uint64_t>(device());
}

}  // namespace mervane
