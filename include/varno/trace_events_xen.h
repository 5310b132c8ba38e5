/*
 * The Xen guest's tracepoints (system "xen"): the multicall batch, writes
 * of page-table entries, page-table pages joining and leaving address
 * spaces, pinning, CR3 loads, TLB flushes and descriptor-table updates.
 * Page-table values are recorded raw, as the hardware table holds them.
 */
#pragma once
#include <varno/tracepoint.h>
#include <varno/types.h>
#include <asm/paravirt_types.h>
#include <asm/pgtable_types.h>

/* Guest operations are reported here in two layers: the multicall batch, from its opening through
   entries and callbacks to the flush, and the page-table, TLB and descriptor updates. Table
   entries are passed by value next to the pointer to their slot, so a handler gets the new value
   without reading the slot. The two enums give numeric results to the batch events, and
   xen_hypercall_name turns an operation number into text for printing. */
struct mm_struct;
/* Needed only by xen_mmu_flush_tlb_others, which passes the target processors as a read-only mask
   along with the address range. */
struct cpumask;
/* Only xen_mc_entry passes the entry itself; xen_mc_entry_alloc reports just a size. */
struct multicall_entry;
/* Names the table in both the LDT and GDT write events. The LDT event carries the new descriptor
   as a u64 value, the GDT event as an untyped pointer that must be read according to its type
   argument. */
struct desc_struct;
/* Serves both as the table and as the new entry in xen_cpu_write_idt_entry; const marks the new
   entry, which keeps the two from being swapped unnoticed. */
struct gate_desc;
/* Passed as const, so a handler may inspect the table's description but not alter it. */
struct desc_ptr;

/* Why a batch was flushed early, and what became of an extension. */
enum xen_mc_flush_reason {
	/* Zero stands apart from the three numbered causes, so a plain truth test tells whether a
	   cause was given. */
	XEN_MC_FL_NONE = 0,
	XEN_MC_FL_BATCH = 1,
	XEN_MC_FL_ARGS = 2,
	/* The causes 1 to 3 follow the same order as the three indexes that xen_mc_flush reports:
	   mcidx, argidx, cbidx. */
	XEN_MC_FL_CALLBACK = 3,
};
/* Both enum tags are also the names of tracepoints below. Parameters therefore keep the enum
   keyword, which still finds the type where a function or variable of the same name would hide it. */
enum xen_mc_extend_args {
	/* Zero is success, so any other result means the extension was refused. */
	XEN_MC_XE_OK = 0,
	XEN_MC_XE_BAD_OP = 1,
	/* Kept distinct from XEN_MC_XE_BAD_OP so that a handler can tell a lack of room from an
	   unsuitable operation; the event passes op and args to go with either. */
	XEN_MC_XE_NO_SPACE = 2,
};
/* Returns nothing, so a callback cannot report failure through its result. xen_mc_callback passes
   both the function and its data pointer. */
typedef void (*xen_mc_callback_fn_t)(void *);

/* Takes the same lazy mode as xen_mc_issue, so the two can be compared. Among the page-table
   events, xen_mmu_alloc_ptpage passes the mm but xen_mmu_release_ptpage does not: a handler that
   wants the owner at release must remember it by pfn. */
DECLARE_TRACE(xen_mc_batch, TP_PROTO(enum paravirt_lazy_mode mode), TP_ARGS(mode))
DECLARE_TRACE(xen_mc_issue, TP_PROTO(enum paravirt_lazy_mode mode), TP_ARGS(mode))
DECLARE_TRACE(xen_mc_entry, TP_PROTO(struct multicall_entry *mc, unsigned int nargs), TP_ARGS(mc, nargs))
DECLARE_TRACE(xen_mc_entry_alloc, TP_PROTO(size_t args), TP_ARGS(args))
DECLARE_TRACE(xen_mc_callback, TP_PROTO(xen_mc_callback_fn_t fn, void *data), TP_ARGS(fn, data))
DECLARE_TRACE(xen_mc_flush_reason, TP_PROTO(enum xen_mc_flush_reason reason), TP_ARGS(reason))
DECLARE_TRACE(xen_mc_flush, TP_PROTO(unsigned int mcidx, unsigned int argidx, unsigned int cbidx),
	      TP_ARGS(mcidx, argidx, cbidx))
DECLARE_TRACE(xen_mc_extend_args, TP_PROTO(unsigned long op, size_t args, enum xen_mc_extend_args res),
	      TP_ARGS(op, args, res))
DECLARE_TRACE(xen_mmu_set_pte, TP_PROTO(pte_t *ptep, pte_t pteval), TP_ARGS(ptep, pteval))
DECLARE_TRACE(xen_mmu_set_pte_atomic, TP_PROTO(pte_t *ptep, pte_t pteval), TP_ARGS(ptep, pteval))
DECLARE_TRACE(xen_mmu_set_pte_at,
	      TP_PROTO(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pteval),
	      TP_ARGS(mm, addr, ptep, pteval))
DECLARE_TRACE(xen_mmu_set_domain_pte, TP_PROTO(pte_t *ptep, pte_t pteval, unsigned int domid),
	      TP_ARGS(ptep, pteval, domid))
DECLARE_TRACE(xen_mmu_set_pmd, TP_PROTO(pmd_t *pmdp, pmd_t pmdval), TP_ARGS(pmdp, pmdval))
DECLARE_TRACE(xen_mmu_set_pud, TP_PROTO(pud_t *pudp, pud_t pudval), TP_ARGS(pudp, pudval))
DECLARE_TRACE(xen_mmu_set_pgd, TP_PROTO(pgd_t *pgdp, pgd_t *user_pgdp, pgd_t pgdval),
	      TP_ARGS(pgdp, user_pgdp, pgdval))
DECLARE_TRACE(xen_mmu_ptep_modify_prot_start,
	      TP_PROTO(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pteval),
	      TP_ARGS(mm, addr, ptep, pteval))
DECLARE_TRACE(xen_mmu_ptep_modify_prot_commit,
	      TP_PROTO(struct mm_struct *mm, unsigned long addr, pte_t *ptep, pte_t pteval),
	      TP_ARGS(mm, addr, ptep, pteval))
DECLARE_TRACE(xen_mmu_pte_clear, TP_PROTO(struct mm_struct *mm, unsigned long addr, pte_t *ptep),
	      TP_ARGS(mm, addr, ptep))
DECLARE_TRACE(xen_mmu_pmd_clear, TP_PROTO(pmd_t *pmdp), TP_ARGS(pmdp))
DECLARE_TRACE(xen_mmu_pud_clear, TP_PROTO(pud_t *pudp), TP_ARGS(pudp))
DECLARE_TRACE(xen_mmu_pgd_clear, TP_PROTO(pgd_t *pgdp), TP_ARGS(pgdp))
DECLARE_TRACE(xen_mmu_alloc_ptpage,
	      TP_PROTO(struct mm_struct *mm, unsigned long pfn, unsigned int level, bool pinned),
	      TP_ARGS(mm, pfn, level, pinned))
DECLARE_TRACE(xen_mmu_release_ptpage, TP_PROTO(unsigned long pfn, unsigned int level, bool pinned),
	      TP_ARGS(pfn, level, pinned))
DECLARE_TRACE(xen_mmu_pgd_pin, TP_PROTO(struct mm_struct *mm, pgd_t *pgd), TP_ARGS(mm, pgd))
DECLARE_TRACE(xen_mmu_pgd_unpin, TP_PROTO(struct mm_struct *mm, pgd_t *pgd), TP_ARGS(mm, pgd))
DECLARE_TRACE(xen_mmu_write_cr3, TP_PROTO(bool kernel, unsigned long cr3), TP_ARGS(kernel, cr3))
DECLARE_TRACE(xen_mmu_flush_tlb, TP_PROTO(int x), TP_ARGS(x))
DECLARE_TRACE(xen_mmu_flush_tlb_all, TP_PROTO(int x), TP_ARGS(x))
DECLARE_TRACE(xen_mmu_flush_tlb_single, TP_PROTO(unsigned long addr), TP_ARGS(addr))
DECLARE_TRACE(xen_mmu_flush_tlb_others,
	      TP_PROTO(const struct cpumask *cpus, struct mm_struct *mm, unsigned long addr, unsigned long end),
	      TP_ARGS(cpus, mm, addr, end))
DECLARE_TRACE(xen_cpu_write_ldt_entry, TP_PROTO(struct desc_struct *dt, int entrynum, u64 desc),
	      TP_ARGS(dt, entrynum, desc))
DECLARE_TRACE(xen_cpu_write_idt_entry, TP_PROTO(struct gate_desc *dt, int entrynum, const struct gate_desc *ent),
	      TP_ARGS(dt, entrynum, ent))
DECLARE_TRACE(xen_cpu_load_idt, TP_PROTO(const struct desc_ptr *desc), TP_ARGS(desc))
DECLARE_TRACE(xen_cpu_write_gdt_entry,
	      TP_PROTO(struct desc_struct *dt, int entrynum, const void *desc, int type),
	      TP_ARGS(dt, entrynum, desc, type))
DECLARE_TRACE(xen_cpu_set_ldt, TP_PROTO(const void *addr, unsigned int entries), TP_ARGS(addr, entries))

extern "C" {
/* "(name)" of a Xen hypercall number, or "" for a number without one. */
const char *xen_hypercall_name(unsigned int op);
}
