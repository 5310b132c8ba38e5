/*
 * What a PV guest's architecture set-up reaches outside Xen's code: the
 * callbacks it registers (each answered as the test says), the processor
 * features it may clear, and the switches it turns off.
 */
#include "xen_sim.h"

#include <algorithm>
#include <sys/mman.h>
#include <cstring>

#include "host_prefix.h"
#include <varno/xen/hypercall.h>
#include <varno/xen/interface.h>
#include <varno/init.h>
#include <asm/cpufeature.h>
#include <asm/e820.h>
#include <asm/page.h>
#include <asm/setup.h>
#include <varno/memblock.h>
#include <varno/early_ioremap.h>
#include <asm/hw_irq.h>
#include <asm/desc.h>
#include <asm/fixmap.h>
#include <asm/pgtable.h>
#include "common/physmem_host.h"
#include "host_unprefix.h"

namespace xensim {
SetupSim setup;
}
using namespace xensim;

extern "C" {

char boot_command_line[COMMAND_LINE_SIZE];
int numa_off;

long HYPERVISOR_callback_op(int cmd, void *arg)
{
	const auto *cb = static_cast<const struct callback_register *>(arg);
	setup.callbacks.push_back({ cmd, cb->type, cb->flags, cb->address });
	auto it = setup.callback_results.find(cb->type);
	return it == setup.callback_results.end() ? 0 : it->second;
}

void setup_clear_cpu_cap(unsigned int bit)
{
	clear_bit(bit, (unsigned long *)boot_cpu_data.x86_capability);
	setup.cleared_caps.push_back(bit);
}

void disable_acpi(void) { setup.acpi_disabled = true; }
void disable_cpuidle(void) { setup.cpuidle_disabled = true; }
void disable_cpufreq(void) { setup.cpufreq_disabled = true; }
bool xen_set_default_idle(void)
{
	setup.halt_idle = true;
	return setup.idle_was_chosen;
}

/* The entry stubs are machine code for the guest; here only their addresses are registered. */
void xen_syscall_target(void) {}
void xen_syscall32_target(void) {}
void xen_sysenter_target(void) {}

/* The kernel's memory map as the set-up builds it. */
static struct e820map sim_e820;
struct e820map *e820 = &sim_e820;
unsigned long max_pfn_mapped;
void *high_memory;
/* Where the kernel image lies: its physical place follows from phys_base (the test sets it). */
/* 2 MiB aligned, as the kernel links it: its 2 MiB mapping starts at _text. */
[[gnu::aligned(2 << 20)]] char _text[4096];
char __bss_stop[1];

void e820_add_region(u64 start, u64 size, int type)
{
	if (e820->nr_map < E820_X_MAX)
		e820->map[e820->nr_map++] = { start, size, (u32)type };
}

/* Sorts the records and merges touching ones of one type; the tests' maps do not overlap otherwise. */
int sanitize_e820_map(struct e820entry *biosmap, int max_nr_map, u32 *pnr_map)
{
	std::vector<struct e820entry> v(biosmap, biosmap + *pnr_map);
	std::sort(v.begin(), v.end(), [](const e820entry &a, const e820entry &b) { return a.addr < b.addr; });
	std::vector<struct e820entry> out;
	for (const auto &e : v) {
		if (!out.empty() && out.back().type == e.type && out.back().addr + out.back().size >= e.addr) {
			const u64 end = std::max(out.back().addr + out.back().size, e.addr + e.size);
			out.back().size = end - out.back().addr;
			continue;
		}
		/* A reserved record inside RAM splits it. */
		if (!out.empty() && out.back().addr + out.back().size > e.addr) {
			const e820entry prev = out.back();
			out.back().size = e.addr - prev.addr;
			out.push_back(e);
			if (prev.addr + prev.size > e.addr + e.size)
				out.push_back({ e.addr + e.size, prev.addr + prev.size - (e.addr + e.size), prev.type });
			continue;
		}
		out.push_back(e);
	}
	std::sort(out.begin(), out.end(), [](const e820entry &a, const e820entry &b) { return a.addr < b.addr; });
	*pnr_map = (u32)std::min<size_t>(out.size(), (size_t)max_nr_map);
	std::copy(out.begin(), out.begin() + *pnr_map, biosmap);
	return 0;
}

int memblock_reserve(phys_addr_t base, phys_addr_t size)
{
	setup.reserved.emplace_back(base, base + size);
	return 0;
}

int memblock_free(phys_addr_t base, phys_addr_t size)
{
	/* Gives back exactly [base, base + size): reservations are cut around it. */
	dma.boot_frees.emplace_back(base, size);
	std::vector<std::pair<uint64_t, uint64_t>> left;
	for (const auto &r : setup.reserved) {
		if (r.second <= base || r.first >= base + size) {
			left.push_back(r);
			continue;
		}
		if (r.first < base)
			left.emplace_back(r.first, base);
		if (r.second > base + size)
			left.emplace_back(base + size, r.second);
	}
	setup.reserved = left;
	return 0;
}

bool memblock_is_region_reserved(phys_addr_t base, phys_addr_t size)
{
	for (const auto &r : setup.reserved)
		if (r.first < base + size && r.second > base)
			return true;
	return false;
}

void *early_memremap(resource_size_t phys_addr, unsigned long size)
{
	return __va(phys_addr);
}

void *early_memremap_ro(resource_size_t phys_addr, unsigned long size)
{
	setup.ro_maps.push_back(phys_addr);
	return __va(phys_addr);
}

void early_memunmap(void *addr, unsigned long size) {}

/* The boot allocator's pages: guest pages (only single pages are asked for here). */
void *memblock_virt_alloc_try_nid(phys_addr_t size, phys_addr_t align, phys_addr_t min_addr, phys_addr_t max_addr,
				  int nid)
{
	unsigned long pfn;
	return size <= 4096 ? guest_page(&pfn) : nullptr;
}

/* The interrupt descriptor tables: which vectors the system took, and the gates installed. */
unsigned long used_vectors[NR_VECTORS / (8 * sizeof(unsigned long))];
int first_system_vector = 0xfe;
void alloc_intr_gate(unsigned int n, const void *addr)
{
	set_bit(n, used_vectors);
	if (first_system_vector > (int)n)
		first_system_vector = (int)n;
	setup.gates.push_back({ n, addr, false });
}
void _trace_set_gate(int gate, unsigned type, const void *addr, unsigned dpl, unsigned ist, unsigned seg)
{
	setup.gates.push_back({ (unsigned int)gate, addr, true });
}
void xen_hvm_callback_vector(void) {}

/* The fixmap's entries as written, and the user tables' copy of the vsyscall page. */
void __native_set_fixmap(enum fixed_addresses idx, pte_t pte) { setup.fixmap[(unsigned int)idx] = pte.pte; }
void set_pte_vaddr_pud(pud_t *pud_page, unsigned long vaddr, pte_t new_pte)
{
	setup.user_vsyscall.emplace_back((unsigned long)pud_page, new_pte.pte);
}

} // extern "C"

namespace {
constexpr unsigned long RELOCATED_P2M = 1UL << 40;
#if defined(__SANITIZE_ADDRESS__)
constexpr unsigned long shadow_of(unsigned long addr) { return (addr >> 3) + 0x7fff8000UL; }
#endif
void map_fixed(unsigned long addr, size_t size, int prot)
{
	const unsigned long start = addr & ~4095UL, end = (addr + size + 4095) & ~4095UL;
	const int extra = prot == PROT_NONE ? MAP_NORESERVE : 0;
	void *p = mmap(reinterpret_cast<void *>(start), end - start, prot,
		       MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED | extra, -1, 0);
	if (p != reinterpret_cast<void *>(start))
		abort();
}
}

void xensim::back_relocated_p2m(size_t size)
{
#if defined(__SANITIZE_ADDRESS__)
	map_fixed(shadow_of(RELOCATED_P2M), size / 8 + 1, PROT_READ | PROT_WRITE);
#endif
	map_fixed(RELOCATED_P2M, size, PROT_READ | PROT_WRITE);
}

/* Inaccessible again, as the gap was. */
void xensim::unback_relocated_p2m(size_t size)
{
	map_fixed(RELOCATED_P2M, size, PROT_NONE);
#if defined(__SANITIZE_ADDRESS__)
	map_fixed(shadow_of(RELOCATED_P2M), size / 8 + 1, PROT_NONE);
#endif
}


namespace xensim {

/*
 * update_va_mapping of a page outside the direct map: the page is a window
 * on the machine frame named, so that what is written through it lands in
 * that frame and what the frame holds shows through it. A frame that is
 * no guest page is the window's own.
 */
void window_map(unsigned long va, unsigned long mfn)
{
	SetupSim::Window &w = setup.windows[va];
	char *page = reinterpret_cast<char *>(va);
	auto guest = [](unsigned long frame) -> char * {
		if (frame >= mmu.m2p.size() || mmu.m2p[frame] == ~0UL)
			return nullptr;
		char *p = static_cast<char *>(__va(mmu.m2p[frame] << PAGE_SHIFT));
		return physmem_host_contains(p, PAGE_SIZE) ? p : nullptr;
	};
	if (w.away) {
		if (char *shown = guest(w.mfn))
			memcpy(shown, page, PAGE_SIZE);
	} else {
		w.own.assign(page, page + PAGE_SIZE);
	}
	w.mfn = mfn;
	if (char *shown = guest(mfn)) {
		memcpy(page, shown, PAGE_SIZE);
		w.away = true;
	} else {
		memcpy(page, w.own.data(), PAGE_SIZE);
		w.away = false;
	}
}

} // namespace xensim

extern "C" {

} // extern "C"
