/*
 * What the Intel AGP bridge driver and the graphics translation table
 * code share: the integrated-graphics bridge operations the table code
 * installs, and the table's own tear-down they run as cleanup.
 */
#pragma once
#include "agp.h"

extern "C" {
extern const struct agp_bridge_driver intel_fake_agp_driver;
/* The integrated bridge's cleanup: the variant's tear-down, the mappings and the scratch page. */
void intel_gtt_cleanup(void);
/* Places a flush page in the host bridge's memory windows. */
int intel_alloc_chipset_flush_resource(void);
}
