/*
 * The AMD GART IOMMU: its settings and the "iommu=" keywords that choose
 * them.
 */
#include <varno/types.h>
#include <varno/ctype.h>
#include <varno/init.h>
#include <varno/kstrtox.h>
#include <varno/string.h>
#include <asm/gart.h>

extern "C" {

/* A flush after every allocation is the safe default; "nofullflush" trades it for speed. */
int iommu_fullflush = 1;
unsigned long iommu_size;
int no_agp;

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
