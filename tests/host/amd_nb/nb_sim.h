/*
 * The simulated PCI bus of the northbridge tests (amd_nb_test.cpp): devices
 * in discovery order, each with a configuration space of its own; the GART
 * cache-control register (0x9c) stays busy for a few reads after a flush
 * request, and every access to it is recorded.
 */
#pragma once
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host_prefix.h"
#include <varno/pci.h>
#include "host_unprefix.h"

namespace nbsim {

struct FakeDev {
	struct pci_dev pdev = {};
	std::map<int, u32> config;
	int busy_reads = 0; /* reads of 0x9c that still show a flush in progress */
	int refs = 0;	    /* references the PCI searches and gets hold */
};

extern std::vector<std::unique_ptr<FakeDev>> bus;
extern std::vector<std::string> accesses; /* "w9c:0" = write of 0x9c on device index 0, "r9c:0" a read */

/* A vendor 0x1022 device at the end of the bus. */
FakeDev &add(u16 device);

} // namespace nbsim
