/* The host side of the DMI scan (tests/host/common/dmi_scan_host.cpp). */
#pragma once
#include <string>

#include "host_prefix.h"
#include "../../kernel/dmi_made_up.h"
#include "host_unprefix.h"

/* A machine scanned without a table, with an empty reserve (the scan itself may run again). */
void dmi_host_reset();
/* What the scan gave the stack-dump description. */
const std::string &dmi_host_arch_desc();
/* How many bytes the scan fed to the entropy pool. */
unsigned long dmi_host_randomness_bytes();
