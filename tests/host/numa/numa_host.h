/* Controls of the host's early PCI configuration space and boot processor facts. */
#pragma once
#include <cstdint>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

namespace host {
/* (slot, function, offset) on bus 0 -> value; absent registers read as all ones. */
std::map<std::tuple<int, int, int>, uint32_t> &pci_config();
extern unsigned int boot_apicid;
/* (node, its node data) of every node init_cpu_to_node set up without memory. */
std::vector<std::pair<int, void *>> &empty_nodes_inited();
} // namespace host
