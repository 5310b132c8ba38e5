/*
 * Page-attribute table start-up: the boot processor decides once whether PAT
 * is used and with which value; later processors copy the value. The two
 * translation tables between cache modes and entry bits follow the value
 * actually in the register.
 */
#include <varno/bug.h>
#include <varno/export.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <asm/pat.h>

#define X86_VENDOR_INTEL 0

/* The value the processor holds after reset: WB, WT, UC-, UC, twice. */
#define PAT_POWER_ON_VALUE 0x0007040600070406ULL

static constexpr u64 pat_value(u64 p0, u64 p1, u64 p2, u64 p3, u64 p4, u64 p5, u64 p6, u64 p7)
{
	return p0 | p1 << 8 | p2 << 16 | p3 << 24 | p4 << 32 | p5 << 40 | p6 << 48 | p7 << 56;
}

/* WB, WC, UC-, UC in both halves with write-through in the last slot. */
static constexpr u64 pat_normal = pat_value(PAT_WB, PAT_WC, PAT_UC_MINUS, PAT_UC,
					    PAT_WB, PAT_WC, PAT_UC_MINUS, PAT_WT);
/* Older Intel parts: keep both halves alike, without write-through. */
static constexpr u64 pat_limited = pat_value(PAT_WB, PAT_WC, PAT_UC_MINUS, PAT_UC,
					     PAT_WB, PAT_WC, PAT_UC_MINUS, PAT_UC);
static_assert(pat_normal == 0x0407010600070106ULL);
static_assert(pat_limited == 0x0007010600070106ULL);

/*
 * Before PAT is set up every mode other than WB and UC degrades to UC-: those
 * are the only ones the power-on PWT/PCD combinations give for certain.
 * Weak so that the page-table code may own the storage instead.
 */
extern "C" {
[[gnu::weak]] u16 __cachemode2pte_tbl[_PAGE_CACHE_MODE_NUM] = {
	[_PAGE_CACHE_MODE_WB] = 0,
	[_PAGE_CACHE_MODE_WC] = _PAGE_PCD,
	[_PAGE_CACHE_MODE_UC_MINUS] = _PAGE_PCD,
	[_PAGE_CACHE_MODE_UC] = _PAGE_PCD | _PAGE_PWT,
	[_PAGE_CACHE_MODE_WT] = _PAGE_PCD,
	[_PAGE_CACHE_MODE_WP] = _PAGE_PCD,
};
[[gnu::weak]] u8 __pte2cachemode_tbl[8] = {
	_PAGE_CACHE_MODE_WB, _PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_UC_MINUS,
	_PAGE_CACHE_MODE_UC, _PAGE_CACHE_MODE_WB, _PAGE_CACHE_MODE_UC_MINUS,
	_PAGE_CACHE_MODE_UC_MINUS, _PAGE_CACHE_MODE_UC,
};
}
EXPORT_SYMBOL(__cachemode2pte_tbl);
EXPORT_SYMBOL(__pte2cachemode_tbl);

static bool pat_disabled;
static bool pat_initialized;
static bool boot_cpu_done;
static bool init_cm_done;
static bool boot_cpu_has_pat;

extern "C" bool pat_enabled(void)
{
	return pat_initialized;
}
EXPORT_SYMBOL_GPL(pat_enabled);

extern "C" void pat_disable(const char *reason)
{
	if (pat_disabled)
		return;
	if (boot_cpu_done) {
		WARN_ONCE(1, "x86/PAT: PAT cannot be disabled after initialization\n");
		return;
	}
	pat_disabled = true;
	pr_info("x86/PAT: %s\n", reason);
}

static int __init nopat(char *str)
{
	pat_disable("PAT support disabled.");
	return 0;
}
early_param("nopat", nopat);

/* PAT index bit 0 is PWT, bit 1 PCD, bit 2 the PAT bit of a 4 KiB entry. */
static constexpr u16 cachemode_bits_of_index(unsigned int idx)
{
	return (u16)(((idx & 1) ? _PAGE_PWT : 0) | ((idx & 2) ? _PAGE_PCD : 0) |
		     ((idx & 4) ? _PAGE_PAT : 0));
}

extern "C" void update_cache_mode_entry(unsigned int entry, enum page_cache_mode cache)
{
	/* Entries without cache bits must stay write-back: everything relies on it. */
	BUG_ON(!entry && cache != _PAGE_CACHE_MODE_WB);
	__cachemode2pte_tbl[cache] = cachemode_bits_of_index(entry);
	__pte2cachemode_tbl[entry] = (u8)cache;
}

extern "C" void __init_cache_modes(u64 pat)
{
	char pat_msg[33];

	pat_msg[32] = 0;
	for (int i = 7; i >= 0; i--) {
		enum page_cache_mode cache;
		const char *label;

		switch ((pat >> (i * 8)) & 7) {
		case PAT_UC:       cache = _PAGE_CACHE_MODE_UC;       label = "UC  "; break;
		case PAT_WC:       cache = _PAGE_CACHE_MODE_WC;       label = "WC  "; break;
		case PAT_WT:       cache = _PAGE_CACHE_MODE_WT;       label = "WT  "; break;
		case PAT_WP:       cache = _PAGE_CACHE_MODE_WP;       label = "WP  "; break;
		case PAT_UC_MINUS: cache = _PAGE_CACHE_MODE_UC_MINUS; label = "UC- "; break;
		default:           /* WB and the reserved types 2 and 3 */
			cache = _PAGE_CACHE_MODE_WB; label = "WB  "; break;
		}
		__builtin_memcpy(pat_msg + 4 * i, label, 4);
		update_cache_mode_entry((unsigned int)i, cache);
	}
	pr_info("x86/PAT: Configuration [0-7]: %s\n", pat_msg);
	init_cm_done = true;
}

static u64 pat_choose_value(const struct pat_cpuinfo *c)
{
	if (c->vendor == X86_VENDOR_INTEL &&
	    ((c->family == 6 && c->model <= 0xd) || (c->family == 0xf && c->model <= 6)))
		return pat_limited;
	return pat_normal;
}

extern "C" void pat_init(void)
{
	struct pat_cpuinfo c;

	if (pat_disabled)
		return;

	pat_hw_identify(&c);
	const u64 pat = pat_choose_value(&c);

	if (!boot_cpu_done) {
		boot_cpu_has_pat = c.has_pat;
		if (!c.has_pat) {
			pat_disable("PAT not supported by CPU.");
			boot_cpu_done = true;
			return;
		}
		if (!pat_hw_read()) {
			pat_disable("PAT MSR is 0, disabled.");
			boot_cpu_done = true;
			return;
		}
		pat_hw_write(pat);
		pat_initialized = true;
		__init_cache_modes(pat);
		boot_cpu_done = true;
		return;
	}

	if (!boot_cpu_has_pat)
		panic("x86/PAT: PAT enabled, but not supported by secondary CPU\n");
	pat_hw_write(pat);
}

extern "C" void init_cache_modes(void)
{
	struct pat_cpuinfo c;
	u64 pat = 0;

	if (init_cm_done)
		return;
	pat_hw_identify(&c);
	if (c.has_pat)
		pat = pat_hw_read();
	/* Without a readable PAT the processor behaves as after reset. */
	__init_cache_modes(pat ? pat : PAT_POWER_ON_VALUE);
}

#ifdef __VARNO_HOST_TEST
/* Host tests boot several processors in one process: back to power-on state. */
extern "C" void pat_host_reset(void)
{
	static const u16 c2p[_PAGE_CACHE_MODE_NUM] = { 0, 0x10, 0x10, 0x18, 0x10, 0x10, 0, 0 };
	static const u8 p2c[8] = { 0, 2, 2, 3, 0, 2, 2, 3 };

	__builtin_memcpy(__cachemode2pte_tbl, c2p, sizeof(c2p));
	__builtin_memcpy(__pte2cachemode_tbl, p2c, sizeof(p2c));
	pat_disabled = pat_initialized = boot_cpu_done = init_cm_done = boot_cpu_has_pat = false;
}
#endif

extern "C" pgprot_t pgprot_writecombine(pgprot_t prot)
{
	return __pgprot(pgprot_val(prot) | cachemode2protval(_PAGE_CACHE_MODE_WC));
}
EXPORT_SYMBOL_GPL(pgprot_writecombine);

extern "C" pgprot_t pgprot_writethrough(pgprot_t prot)
{
	return __pgprot(pgprot_val(prot) | cachemode2protval(_PAGE_CACHE_MODE_WT));
}
EXPORT_SYMBOL_GPL(pgprot_writethrough);
