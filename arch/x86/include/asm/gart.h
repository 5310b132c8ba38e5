/*
 * The AMD GART IOMMU's settings, chosen on the command line through the
 * "iommu=" option's GART keywords.
 */
#pragma once

#ifdef __cplusplus
extern "C" {
#endif

extern int iommu_fullflush;
extern unsigned long iommu_size;
extern int no_agp;
extern int fix_aperture;
extern int fallback_aper_order;
extern int fallback_aper_force;
extern int gart_iommu_aperture_allowed;
extern int gart_iommu_aperture_disabled;

void gart_parse_options(char *p);

#ifdef __cplusplus
}
#endif
