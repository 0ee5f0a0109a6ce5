#include <iostream>
#include <span>

#include "diagpack/collector.hpp"
#include "diagpack/component.hpp"
#include "diagpack/settings.hpp"

int main(int argc, char** argv) {
    using namespace velmora::diagpack;
    return collect_component_info(std::span<const char* const>(argv, static_cast<std::size_t>(argc)),
                                  kKspComponent, CollectorSettings::from_system(), std::cout,
                                  std::cerr);
}
