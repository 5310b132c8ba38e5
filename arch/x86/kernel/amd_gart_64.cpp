/*
 * The AMD GART IOMMU: its settings and the "iommu=" keywords that choose
 * them, the aperture settings kept for resume, and the switch-off of
 * translation in every northbridge at shutdown.
 */
#include <varno/types.h>
#include <varno/ctype.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/string.h>
#include <varno/pci.h>
#include <asm/amd_nb.h>
#include <asm/gart.h>

extern "C" {

/* A flush after every allocation is the safe default; "nofullflush" trades it for speed. */
int iommu_fullflush = 1;
unsigned long iommu_size;
int no_agp;

}

namespace {

/* An aperture the kernel allocated itself: the northbridges lose it over suspend. */
constinit bool fix_up_north_bridges;
constinit u32 aperture_order;
constinit u32 aperture_alloc;

} // namespace

extern "C" void set_up_gart_resume(u32 aper_order, u32 aper_alloc)
{
	fix_up_north_bridges = true;
	aperture_order = aper_order;
	aperture_alloc = aper_alloc;
}

/* Translation off in every northbridge, unless the AGP driver owns the aperture. */
extern "C" void gart_iommu_shutdown(void)
{
	if (!no_agp)
		return;
	if (!amd_nb_has_feature(AMD_NB_GART))
		return;
	for (int i = 0; i < amd_nb_num(); i++) {
		struct pci_dev *dev = node_to_amd_nb(i)->misc;
		u32 ctl;
		pci_read_config_dword(dev, AMD64_GARTAPERTURECTL, &ctl);
		ctl &= ~GARTEN;
		pci_write_config_dword(dev, AMD64_GARTAPERTURECTL, ctl);
	}
}

namespace {

bool starts_with(const char *p, const char *word)
{
	return strncmp(p, word, strlen(word)) == 0;
}

} // namespace

/* One token of "iommu=", after the generic keywords; the token ends at a comma. */
extern "C" void __init gart_parse_options(char *p)
{
	if (isdigit(*p)) {
		char *end;
		iommu_size = simple_strtoul(p, &end, 0);
		p = end;
	}
	if (starts_with(p, "fullflush"))
		iommu_fullflush = 1;
	if (starts_with(p, "nofullflush"))
		iommu_fullflush = 0;
	if (starts_with(p, "noagp"))
		no_agp = 1;
	if (starts_with(p, "noaperture"))
		fix_aperture = 0;
	/* "force" also asks for the aperture where a chipset quirk would switch it off. */
	if (starts_with(p, "force") || starts_with(p, "allowed"))
		gart_iommu_aperture_allowed = 1;
	if (starts_with(p, "memaper")) {
		fallback_aper_force = 1;
		p += strlen("memaper");
		if (*p == '=' && isdigit(p[1]))
			fallback_aper_order = (int)simple_strtoul(p + 1, nullptr, 0);
	}
}
