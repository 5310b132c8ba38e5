/*
 * The Xen guest's tracepoints, and the hypercall names their lines print.
 */
#include <varno/trace_events_xen.h>
#include <varno/kernel.h>
#include <varno/xen/interface.h>

namespace {

// Builds a table of printable hypercall names at compile time, indexed by hypercall number, and
// looks names up in it for the trace lines. The tracepoints themselves are defined below it, one
// DEFINE_TRACE for each event.
constexpr unsigned int XEN_HYPERCALL_SLOTS = 56;

struct hypercall_names {
	const char *name[XEN_HYPERCALL_SLOTS];
};

constexpr hypercall_names make_names()
{
	// Zeroing first leaves a null pointer in each slot the list doesn't name, which the lookup
	// tests for.
	hypercall_names t = {};
// A list entry (foo, 3) would store "(foo)" in slot 3. A number of 56 or more stops the build, as
// a constant expression can't write past the array.
#define XEN_HC_NAME(n, nr) t.name[nr] = "(" #n ")";
	XEN_HYPERCALL_LIST(XEN_HC_NAME)
#undef XEN_HC_NAME
	return t;
}

constexpr hypercall_names names = make_names();

} // namespace

extern "C" const char *xen_hypercall_name(unsigned int op)
{
	// The bound is tested before the slot is read. Unknown and unnamed numbers both give an empty
	// string, so callers never get null.
	if (op < XEN_HYPERCALL_SLOTS && names.name[op])
		return names.name[op];
	return "";
}

DEFINE_TRACE(xen_mc_batch);
DEFINE_TRACE(xen_mc_issue);
DEFINE_TRACE(xen_mc_entry);
DEFINE_TRACE(xen_mc_entry_alloc);
DEFINE_TRACE(xen_mc_callback);
DEFINE_TRACE(xen_mc_flush_reason);
DEFINE_TRACE(xen_mc_flush);
DEFINE_TRACE(xen_mc_extend_args);
DEFINE_TRACE(xen_mmu_set_pte);
DEFINE_TRACE(xen_mmu_set_pte_atomic);
DEFINE_TRACE(xen_mmu_set_pte_at);
DEFINE_TRACE(xen_mmu_set_domain_pte);
DEFINE_TRACE(xen_mmu_set_pmd);
DEFINE_TRACE(xen_mmu_set_pud);
DEFINE_TRACE(xen_mmu_set_pgd);
DEFINE_TRACE(xen_mmu_ptep_modify_prot_start);
DEFINE_TRACE(xen_mmu_ptep_modify_prot_commit);
DEFINE_TRACE(xen_mmu_pte_clear);
DEFINE_TRACE(xen_mmu_pmd_clear);
DEFINE_TRACE(xen_mmu_pud_clear);
DEFINE_TRACE(xen_mmu_pgd_clear);
DEFINE_TRACE(xen_mmu_alloc_ptpage);
DEFINE_TRACE(xen_mmu_release_ptpage);
DEFINE_TRACE(xen_mmu_pgd_pin);
DEFINE_TRACE(xen_mmu_pgd_unpin);
DEFINE_TRACE(xen_mmu_write_cr3);
DEFINE_TRACE(xen_mmu_flush_tlb);
DEFINE_TRACE(xen_mmu_flush_tlb_all);
DEFINE_TRACE(xen_mmu_flush_tlb_single);
DEFINE_TRACE(xen_mmu_flush_tlb_others);
DEFINE_TRACE(xen_cpu_write_ldt_entry);
DEFINE_TRACE(xen_cpu_write_idt_entry);
DEFINE_TRACE(xen_cpu_load_idt);
DEFINE_TRACE(xen_cpu_write_gdt_entry);
DEFINE_TRACE(xen_cpu_set_ldt);
