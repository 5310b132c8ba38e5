/*
 * AGP bridges of AMD64 systems ("agpgart-amd64"): the aperture is
 * translated by the GART in every processor's northbridge, so the bridge
 * is only told where the aperture lies. The driver checks (or repairs) the
 * aperture the firmware left in the northbridges, points every GART at the
 * generic GATT, and copies the aperture into the shadow registers of the
 * NVIDIA and ULi chipsets. The GART IOMMU calls agp_amd64_init itself when
 * it shares the aperture.
 */
#define MODULE_PARAM_PREFIX "amd64_agp."
#include "agp.h"
#include <asm/amd_nb.h>
#include <asm/gart.h>
#include <varno/device.h>
#include <varno/device/bus.h>
#include <varno/errno.h>
#include <varno/init.h>
#include <asm/io.h>
#include <varno/ioport.h>
#include <varno/module.h>
#include <varno/moduleparam.h>
#include <varno/pci.h>
#include <varno/printk.h>

namespace {

/* GATT entries: address bits 12-31 in place, bits 32-39 in entry bits 4-11. */
constexpr u32 GPTE_VALID = 1u << 0;
constexpr u32 GPTE_COHERENT = 1u << 1;

constexpr int AMD8151_APSIZE = AGPAPSIZE; /* the bridge's 16-bit size register, from its AGP capability */

/* The chipsets' shadow registers. */
constexpr int NVIDIA_X86_64_0_APBASE = 0x10;
constexpr int NVIDIA_X86_64_1_APBASE1 = 0x50;
constexpr int NVIDIA_X86_64_1_APLIMIT1 = 0x54;
constexpr int NVIDIA_X86_64_1_APSIZE = 0xa8;
constexpr int NVIDIA_X86_64_1_APBASE2 = 0xd8;
constexpr int NVIDIA_X86_64_1_APLIMIT2 = 0xdc;
constexpr int ULI_X86_64_BASE_ADDR = 0x10;
constexpr int ULI_X86_64_HTT_FEA_REG = 0x50;
constexpr int ULI_X86_64_ENU_SCR_REG = 0x54;

constexpr u16 PCI_VENDOR_AMD = 0x1022, PCI_VENDOR_NVIDIA = 0x10de, PCI_VENDOR_AL = 0x10b9;
constexpr u16 PCI_DEVICE_AMD_8151 = 0x7454;

constexpr u64 APERTURE_LIMIT = 1ull << 32;
constexpr u32 MIN_APERTURE = 32u << 20;

constinit bool agp_try_unsupported = true;
constinit int agp_bridges_found;
constinit struct resource *aperture_resource;

/* size MiB, GATT entries, page order (one more than the entries need), bits 1-3 of the control register */
constinit const struct aper_size_info_32 amd64_aperture_sizes[] = {
	{32, 8192, 4, 0x0},     {64, 16384, 5, 0x2},     {128, 32768, 6, 0x4},   {256, 65536, 7, 0x6},
	{512, 131072, 8, 0x8},  {1024, 262144, 9, 0xa},  {2048, 524288, 10, 0xc},
};

/* The driver's own rows, as the AMD 8151 encodes them. */
constinit const struct aper_size_info_32 amd_8151_sizes[] = {
	{2048, 524288, 9, 0x000}, {1024, 262144, 8, 0x400}, {512, 131072, 7, 0x600}, {256, 65536, 6, 0x700},
	{128, 32768, 5, 0x720},   {64, 16384, 4, 0x730},    {32, 8192, 3, 0x738},
};
constexpr int NUM_AMD64_SIZES = sizeof(amd64_aperture_sizes) / sizeof(amd64_aperture_sizes[0]);
static_assert(NUM_AMD64_SIZES == sizeof(amd_8151_sizes) / sizeof(amd_8151_sizes[0]));

struct pci_dev *nb_misc(int i) { return node_to_amd_nb(i)->misc; }

int amd64_fetch_size(void)
{
	if (!amd_nb_num())
		return 0;
	u32 temp;
	pci_read_config_dword(nb_misc(0), AMD64_GARTAPERTURECTL, &temp);
	temp = (temp & 0xe);
	for (int i = 0; i < agp_bridge->driver->num_aperture_sizes && i < NUM_AMD64_SIZES; i++) {
		if (temp == amd64_aperture_sizes[i].size_value) {
			agp_bridge->previous_size = agp_bridge->current_size =
				const_cast<struct aper_size_info_32 *>(&amd64_aperture_sizes[i]);
			agp_bridge->aperture_size_idx = i;
			return amd64_aperture_sizes[i].size;
		}
	}
	return 0;
}

void amd64_tlbflush(struct agp_memory *) { amd_flush_garts(); }

/*
 * A page's GATT entry, or 0 for an address no entry can express (above 40
 * bits or not on a page boundary).
 */
u32 gart_entry(unsigned long addr)
{
	if ((addr & (PAGE_SIZE - 1)) || addr >> 40)
		return 0;
	return static_cast<u32>((addr & 0xfffff000ul) | ((addr >> 28) & 0xff0ul)) | GPTE_VALID | GPTE_COHERENT;
}

int amd64_insert_memory(struct agp_memory *mem, off_t pg_start, int type)
{
	struct agp_bridge_data *bridge = mem->bridge;
	const int num_entries = agp_num_entries();
	if (type != static_cast<int>(mem->type))
		return -EINVAL;
	if (bridge->driver->agp_type_to_mask_type(bridge, type) != 0)
		return -EINVAL;
	if (pg_start < 0 || static_cast<size_t>(pg_start) + mem->page_count > static_cast<size_t>(num_entries) ||
	    static_cast<size_t>(pg_start) + mem->page_count < mem->page_count)
		return -EINVAL;

	for (size_t j = static_cast<size_t>(pg_start); j < static_cast<size_t>(pg_start) + mem->page_count; j++) {
		u32 entry = readl(agp_bridge->gatt_table + j);
		if (entry != 0 && entry != static_cast<u32>(agp_bridge->scratch_page))
			return -EBUSY;
	}
	/* Refused before anything is written: no entry is left half-bound. */
	for (size_t i = 0; i < mem->page_count; i++)
		if (!gart_entry(bridge->driver->mask_memory(bridge, page_to_phys(mem->pages[i]), 0)))
			return -EINVAL;

	if (!mem->is_flushed) {
		global_cache_flush();
		mem->is_flushed = true;
	}
	size_t j = static_cast<size_t>(pg_start);
	for (size_t i = 0; i < mem->page_count; i++, j++) {
		unsigned long addr = bridge->driver->mask_memory(bridge, page_to_phys(mem->pages[i]), 0);
		writel(gart_entry(addr), agp_bridge->gatt_table + j);
		readl(agp_bridge->gatt_table + j);
	}
	amd64_tlbflush(mem);
	return 0;
}

int amd_8151_configure(void)
{
	if (!amd_nb_has_feature(AMD_NB_GART))
		return 0;
	const u32 gatt_reg = static_cast<u32>((agp_bridge->gatt_bus_addr >> 12) << 4);
	for (int i = 0; i < amd_nb_num(); i++) {
		struct pci_dev *dev = nb_misc(i);
		pci_write_config_dword(dev, AMD64_GARTTABLEBASE, gatt_reg);
		u32 tmp;
		pci_read_config_dword(dev, AMD64_GARTAPERTURECTL, &tmp);
		tmp |= GARTEN | DISTLBWALKPRB;
		tmp &= ~(DISGARTCPU | DISGARTIO);
		pci_write_config_dword(dev, AMD64_GARTAPERTURECTL, tmp);
		u32 base;
		pci_read_config_dword(dev, AMD64_GARTAPERTUREBASE, &base);
		agp_bridge->gart_bus_addr = static_cast<unsigned long>(base & 0x7f) << 25;
	}
	amd_flush_garts();
	return 0;
}

void amd64_cleanup(void)
{
	if (!amd_nb_has_feature(AMD_NB_GART))
		return;
	for (int i = 0; i < amd_nb_num(); i++) {
		u32 tmp;
		pci_read_config_dword(nb_misc(i), AMD64_GARTAPERTURECTL, &tmp);
		pci_write_config_dword(nb_misc(i), AMD64_GARTAPERTURECTL, tmp & ~GARTEN);
	}
}

/*
 * The northbridges decode the whole aperture whatever table the GATT code
 * manages to allocate: a smaller table than the aperture's would let the
 * GART walk past its end, so a table that had to step down a row is given
 * back and the bridge refused.
 */
int amd64_create_gatt_table(struct agp_bridge_data *bridge)
{
	void *row = bridge->current_size;
	int ret = agp_generic_create_gatt_table(bridge);
	if (ret || bridge->current_size == row)
		return ret;
	agp_generic_free_gatt_table(bridge);
	bridge->current_size = row;
	return -ENOMEM;
}

constinit const struct agp_bridge_driver amd_8151_driver = {
	.owner = nullptr,
	.aperture_sizes = amd_8151_sizes,
	.num_aperture_sizes = NUM_AMD64_SIZES,
	.size_type = U32_APER_SIZE,
	.cant_use_aperture = false,
	.needs_scratch_page = true,
	.masks = nullptr,
	.fetch_size = amd64_fetch_size,
	.configure = amd_8151_configure,
	.agp_enable = agp_generic_enable,
	.cleanup = amd64_cleanup,
	.tlb_flush = amd64_tlbflush,
	.mask_memory = agp_generic_mask_memory,
	.cache_flush = global_cache_flush,
	.create_gatt_table = amd64_create_gatt_table,
	.free_gatt_table = agp_generic_free_gatt_table,
	.insert_memory = amd64_insert_memory,
	.remove_memory = agp_generic_remove_memory,
	.alloc_by_type = agp_generic_alloc_by_type,
	.free_by_type = agp_generic_free_by_type,
	.agp_alloc_page = agp_generic_alloc_page,
	.agp_alloc_pages = agp_generic_alloc_pages,
	.agp_destroy_page = agp_generic_destroy_page,
	.agp_destroy_pages = agp_generic_destroy_pages,
	.agp_type_to_mask_type = agp_generic_type_to_mask_type,
};

/* An aperture the GART may use: below 4 GiB, not RAM, large enough, and reserved as "aperture". */
bool agp_aperture_valid(u64 aper, u32 size)
{
	if (!aperture_valid(aper, size, MIN_APERTURE))
		return false;
	if (aperture_resource)
		return true;
	aperture_resource = __request_region(&iomem_resource, aper, size, "aperture", 0);
	if (!aperture_resource) {
		pr_err("agpgart: Aperture conflicts with PCI mapping.\n");
		return false;
	}
	return true;
}

/*
 * Checks the aperture of one northbridge against the AGP bridge's and,
 * when the northbridge's is unusable, moves it to the bridge's.
 */
bool fix_northbridge(struct pci_dev *nb, struct pci_dev *agp, u16 cap)
{
	u32 nb_order, nb_base;
	pci_read_config_dword(nb, AMD64_GARTAPERTURECTL, &nb_order);
	nb_order = (nb_order >> 1) & 7;
	pci_read_config_dword(nb, AMD64_GARTAPERTUREBASE, &nb_base);
	const u64 nb_aper = static_cast<u64>(nb_base & 0x7f) << 25;

	u16 apsize;
	pci_read_config_word(agp, cap + AMD8151_APSIZE, &apsize);
	if (apsize == 0xffff)
		return agp_aperture_valid(nb_aper, MIN_APERTURE << nb_order);

	apsize &= 0xfff;
	if (apsize & 0xff)
		apsize |= 0xf00;
	int order = 7 - hweight16(apsize);
	const u64 aper = pci_resource_start(agp, 0);

	if (order >= 0 && aper + (static_cast<u64>(MIN_APERTURE) << order) > APERTURE_LIMIT) {
		dev_info(&agp->dev, "aperture size %u MB is not right, using settings from NB\n", 32u << order);
		order = static_cast<int>(nb_order);
	}
	if (nb_order >= static_cast<u32>(order) && agp_aperture_valid(nb_aper, MIN_APERTURE << nb_order))
		return true;

	dev_info(&agp->dev, "aperture from AGP @ %llx size %u MB\n", static_cast<unsigned long long>(aper),
		 order >= 0 ? 32u << order : 32u >> -order);
	if (order < 0 || !agp_aperture_valid(aper, MIN_APERTURE << order))
		return false;
	pci_write_config_dword(nb, AMD64_GARTAPERTURECTL, static_cast<u32>(order) << 1);
	pci_write_config_dword(nb, AMD64_GARTAPERTUREBASE, static_cast<u32>(aper >> 25));
	return true;
}

int cache_nbs(struct pci_dev *pdev, u16 cap_ptr)
{
	if (amd_cache_northbridges() < 0 || !amd_nb_num() || !amd_nb_has_feature(AMD_NB_GART))
		return -ENODEV;
	for (int i = 0; i < amd_nb_num(); i++) {
		struct pci_dev *dev = nb_misc(i);
		if (!fix_northbridge(dev, pdev, cap_ptr)) {
			dev_err(&dev->dev, "no usable aperture found\n");
			dev_err(&dev->dev, "consider rebooting with iommu=memaper=2 to get a good aperture\n");
			return -ENODEV;
		}
	}
	return 0;
}

/* The AMD 8151 revisions by their names. */
constexpr struct {
	u8 rev;
	const char *name;
} amd8151_revisions[] = {
	{0x01, "A0"}, {0x02, "A1"}, {0x11, "B0"}, {0x12, "B1"}, {0x13, "B2"}, {0x14, "B3"},
};

void amd8151_init(struct pci_dev *pdev, struct agp_bridge_data *bridge)
{
	const char *revstring = "??";
	for (const auto &r : amd8151_revisions)
		if (r.rev == pdev->revision)
			revstring = r.name;
	dev_info(&pdev->dev, "AMD 8151 AGP Bridge rev %s\n", revstring);
	/* Early revisions report AGP 3.5 but speak 3.0. */
	if (pdev->revision < 0x13) {
		dev_info(&pdev->dev, "correcting AGP revision (reports 3.5, is really 3.0)\n");
		bridge->major_version = 3;
		bridge->minor_version = 0;
	}
}

/* The aperture base of the first northbridge, or -ENODEV when it lies above 4 GiB. */
int first_nb_aperture(u32 *base)
{
	u32 apbase;
	pci_read_config_dword(nb_misc(0), AMD64_GARTAPERTUREBASE, &apbase);
	if (apbase & 0x7f80)
		return -ENODEV;
	*base = (apbase & 0x7fff) << 25;
	return 0;
}

constinit const struct {
	u32 size_mib;
	u8 value;
} nforce3_sizes[] = {
	{512, 0x0}, {256, 0x8}, {128, 0xc}, {64, 0xe}, {32, 0xf},
};

int nforce3_agp_init(struct pci_dev *pdev)
{
	const u32 size = static_cast<u32>(amd64_fetch_size());
	dev_info(&pdev->dev, "setting up Nforce3 AGP\n");

	struct pci_dev *dev1 = pci_get_slot(pdev->bus, PCI_DEVFN(11, 0));
	if (!dev1) {
		dev_info(&pdev->dev, "can't find Nforce3 secondary device\n");
		return -ENODEV;
	}
	int ret = -ENODEV;
	int code = -1;
	for (const auto &row : nforce3_sizes)
		if (row.size_mib == size)
			code = row.value;
	if (code < 0) {
		dev_info(&pdev->dev, "no NForce3 size found for %d\n", static_cast<int>(size));
	} else {
		u8 tmp;
		pci_read_config_byte(dev1, NVIDIA_X86_64_1_APSIZE, &tmp);
		tmp = static_cast<u8>((tmp & 0xf0) | code);
		pci_write_config_byte(dev1, NVIDIA_X86_64_1_APSIZE, tmp);

		u32 apbase;
		if (first_nb_aperture(&apbase) < 0) {
			dev_info(&pdev->dev, "aperture base > 4G\n");
		} else {
			u32 bar;
			pci_read_config_dword(pdev, NVIDIA_X86_64_0_APBASE, &bar);
			pci_write_config_dword(pdev, NVIDIA_X86_64_0_APBASE, (bar & 0xf) | apbase);
			const u32 aplimit = apbase + (size * 1024 * 1024) - 1;
			pci_write_config_dword(dev1, NVIDIA_X86_64_1_APBASE1, apbase);
			pci_write_config_dword(dev1, NVIDIA_X86_64_1_APLIMIT1, aplimit);
			pci_write_config_dword(dev1, NVIDIA_X86_64_1_APBASE2, apbase);
			pci_write_config_dword(dev1, NVIDIA_X86_64_1_APLIMIT2, aplimit);
			ret = 0;
		}
	}
	pci_dev_put(dev1);
	return ret;
}

constinit const u32 uli_sizes[] = {256, 128, 64, 32, 16, 8, 4};

int uli_agp_init(struct pci_dev *pdev)
{
	const u32 size = static_cast<u32>(amd64_fetch_size());
	dev_info(&pdev->dev, "setting up ULi AGP\n");

	struct pci_dev *dev1 = pci_get_slot(pdev->bus, PCI_DEVFN(0, 0));
	if (!dev1) {
		dev_info(&pdev->dev, "can't find ULi secondary device\n");
		return -ENODEV;
	}
	int ret = -ENODEV;
	bool known = false;
	for (u32 s : uli_sizes)
		known |= s == size;
	u32 apbase;
	if (!known) {
		dev_info(&pdev->dev, "no ULi size found for %d\n", static_cast<int>(size));
	} else if (first_nb_aperture(&apbase) == 0) {
		u32 bar;
		pci_read_config_dword(pdev, ULI_X86_64_BASE_ADDR, &bar);
		pci_write_config_dword(pdev, ULI_X86_64_BASE_ADDR, (bar & 0xf) | apbase);
		pci_write_config_dword(dev1, ULI_X86_64_HTT_FEA_REG, apbase);
		pci_write_config_dword(dev1, ULI_X86_64_ENU_SCR_REG, apbase + (size * 1024 * 1024) - 1);
		ret = 0;
	}
	pci_dev_put(dev1);
	return ret;
}

int agp_amd64_probe(struct pci_dev *pdev, const struct pci_device_id *)
{
	/* At most one bridge: the northbridges' GARTs have one aperture. */
	if (agp_bridges_found)
		return -ENODEV;
	const u16 cap_ptr = static_cast<u16>(pci_find_capability(pdev, PCI_CAP_ID_AGP));
	if (!cap_ptr)
		return -ENODEV;
	struct agp_bridge_data *bridge = agp_alloc_bridge();
	if (!bridge)
		return -ENOMEM;

	if (pdev->vendor == PCI_VENDOR_AMD && pdev->device == PCI_DEVICE_AMD_8151)
		amd8151_init(pdev, bridge);
	else
		dev_info(&pdev->dev, "AGP bridge [%04x/%04x]\n", pdev->vendor, pdev->device);

	bridge->driver = &amd_8151_driver;
	bridge->dev = pdev;
	bridge->capndx = cap_ptr;
	pci_read_config_dword(pdev, bridge->capndx + 0x04, &bridge->mode);

	int err = cache_nbs(pdev, cap_ptr);
	if (err == 0 && pdev->vendor == PCI_VENDOR_NVIDIA)
		err = nforce3_agp_init(pdev);
	if (err == 0 && pdev->vendor == PCI_VENDOR_AL)
		err = uli_agp_init(pdev);
	if (err) {
		agp_put_bridge(bridge);
		return err;
	}

	err = agp_add_bridge(bridge);
	if (err < 0)
		return err;
	pci_set_drvdata(pdev, bridge);
	agp_bridges_found++;
	return 0;
}

/*
 * Only what this driver reserved is released here: the aperture range
 * reserved by the check stays until the driver goes.
 */
void agp_amd64_remove(struct pci_dev *pdev)
{
	auto *bridge = static_cast<struct agp_bridge_data *>(pci_get_drvdata(pdev));
	agp_remove_bridge(bridge);
	agp_put_bridge(bridge);
	pci_set_drvdata(pdev, nullptr);
	agp_bridges_found--;
}

int agp_amd64_suspend(struct pci_dev *pdev, pm_message_t state)
{
	pci_save_state(pdev);
	pci_set_power_state(pdev, pci_choose_state(pdev, state.event));
	return 0;
}

int agp_amd64_resume(struct pci_dev *pdev)
{
	pci_set_power_state(pdev, PCI_D0);
	pci_restore_state(pdev);
	if (pdev->vendor == PCI_VENDOR_NVIDIA)
		nforce3_agp_init(pdev);
	return amd_8151_configure();
}

#define AMD64_ID(v, d)                                                                                  \
	{.vendor = (v), .device = (d), .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID,                \
	 .class_ = 0x060000, .class_mask = ~0u, .driver_data = 0}

constinit const struct pci_device_id agp_amd64_pci_table[] = {
	AMD64_ID(PCI_VENDOR_AMD, PCI_DEVICE_AMD_8151), /* AMD 8151 */
	AMD64_ID(PCI_VENDOR_AL, 0x1689),               /* ULi M1689 */
	AMD64_ID(0x1106, 0x0282), AMD64_ID(0x1106, 0x3188), AMD64_ID(0x1106, 0x0204), AMD64_ID(0x1106, 0x0336),
	AMD64_ID(0x1106, 0x0238), AMD64_ID(0x1106, 0xb188),  /* VIA K8T800Pro, K8T800, K8M800/K8N800, ... */
	AMD64_ID(PCI_VENDOR_NVIDIA, 0x00d1), AMD64_ID(PCI_VENDOR_NVIDIA, 0x00e1), /* nForce3, nForce3 250Gb */
	AMD64_ID(0x1039, 0x0755), AMD64_ID(0x1039, 0x0760),  /* SiS 755, 760 */
	AMD64_ID(PCI_VENDOR_AL, 0x1695),                     /* ULi M1695 */
	{},
};

/* Any device at all: for the bridges tried although no row names them. */
constinit const struct pci_device_id agp_amd64_pci_promisc_table[] = {
	{.vendor = PCI_ANY_ID, .device = PCI_ANY_ID, .subvendor = PCI_ANY_ID, .subdevice = PCI_ANY_ID,
	 .class_ = 0, .class_mask = 0, .driver_data = 0},
	{},
};

} // namespace

module_param(agp_try_unsupported, bool, 0);

extern "C" {

struct pci_driver agp_amd64_pci_driver = {
	.node = {},
	.name = "agpgart-amd64",
	.id_table = agp_amd64_pci_table,
	.probe = agp_amd64_probe,
	.remove = agp_amd64_remove,
	.suspend = agp_amd64_suspend,
	.resume = agp_amd64_resume,
	.driver = {.name = "agpgart-amd64"},
};

void amd64_release_aperture(void)
{
	if (aperture_resource)
		__release_region(&iomem_resource, aperture_resource->start, resource_size(aperture_resource));
	aperture_resource = nullptr;
}

int agp_amd64_init(void)
{
	if (agp_off)
		return -EINVAL;
	int err = pci_register_driver(&agp_amd64_pci_driver);
	if (err < 0)
		return err;
	if (agp_bridges_found)
		return 0;

	if (!agp_try_unsupported && !agp_try_unsupported_boot) {
		pr_info("agpgart: No supported AGP bridge found.\n");
		pr_info("agpgart: You can boot with agp=try_unsupported\n");
		pci_unregister_driver(&agp_amd64_pci_driver);
		return -ENODEV;
	}
	/* Without an AMD northbridge there is no GART to drive. */
	struct pci_dev *nb = next_northbridge(nullptr, amd_nb_misc_ids);
	if (!nb) {
		pci_unregister_driver(&agp_amd64_pci_driver);
		return -ENODEV;
	}
	pci_dev_put(nb);

	/* Try every bridge there is. */
	agp_amd64_pci_driver.id_table = agp_amd64_pci_promisc_table;
	err = driver_attach(&agp_amd64_pci_driver.driver);
	if (err == 0 && agp_bridges_found == 0) {
		pci_unregister_driver(&agp_amd64_pci_driver);
		err = -ENODEV;
	}
	return err;
}
EXPORT_SYMBOL_GPL(agp_amd64_init);

} // extern "C"

namespace {

int __init agp_amd64_mod_init(void)
{
	/* The GART IOMMU owns the aperture and has set the driver up already. */
	if (gart_iommu_aperture)
		return agp_bridges_found ? 0 : -ENODEV;
	return agp_amd64_init();
}
device_initcall(agp_amd64_mod_init);

void __exit agp_amd64_cleanup(void)
{
	if (gart_iommu_aperture)
		return;
	amd64_release_aperture();
	pci_unregister_driver(&agp_amd64_pci_driver);
}
module_exit(agp_amd64_cleanup);

} // namespace
