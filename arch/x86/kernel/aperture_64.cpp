/*
 * The GART aperture's boot settings: whether a missing or too small
 * aperture is fixed up, and the fallback aperture's order (1: 64 MiB).
 */
#include <asm/gart.h>

extern "C" {

int fix_aperture = 1;
int fallback_aper_order = 1;
int fallback_aper_force;
int gart_iommu_aperture_allowed;
int gart_iommu_aperture_disabled;

}
