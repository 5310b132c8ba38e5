/*
 * Trace events of the Xen guest (system "xen"): the multicall batch,
 * page-table entry writes, page-table pages, pinning, CR3, TLB flushes
 * and descriptor tables. Page-table values are recorded raw; a line shows
 * each value both through the platform's read operation (under Xen the
 * guest's frame number) and as stored.
 */
#include "../trace_event_class.h"

#include <varno/trace_events_xen.h>
#include <varno/bitmap.h>
#include <varno/cpumask.h>
#include <varno/string.h>
#include <varno/xen/interface.h>
#include <asm/desc.h>
#include <asm/paravirt.h>

namespace {

// Each event class here is five pieces tied together by its name: a trace_event_raw_ record, a
// fill_ function, an output_ function, a _fields table and a print_fmt_ string. The macros at the
// end are given only the class name, so a new class needs all five under matching names, even
// where some are just aliases of another class's. Fill runs when the event fires and copies plain
// values into the record; output runs later, when the record is read, and so must work from what
// the record holds. This string is the system name given to every class.
const char XEN[] = "xen";

/* The platform's view of a stored entry, as the line prints it first. */
unsigned long long read_pte(pteval_t v) { return paravirt_pte_val(pte_t{ v }); }
// Hands the bare value to the pmd_val hook in pv_mmu_ops, where the pte and pgd readers wrap
// theirs in a pte_t or pgd_t first. The readers are called only by output functions, so the
// translation is done when a line is printed and not when the event is recorded.
unsigned long long read_pmd(pmdval_t v) { return PVOP_CALLEE1(pmdval_t, pv_mmu_ops.pmd_val.func, v); }
unsigned long long read_pud(pudval_t v) { return PVOP_CALLEE1(pudval_t, pv_mmu_ops.pud_val.func, v); }
unsigned long long read_pgd(pgdval_t v) { return paravirt_pgd_val(pgd_t{ v }); }

/* Both values of an entry: 16 zero-padded hexadecimal digits each. */
constexpr int VAL_WIDTH = (int)sizeof(pteval_t) * 2;

/* ---- the multicall batch ---- */

struct trace_event_raw_xen_mc__batch {
	// The common header has to stay the first member of each record: an output function is handed
	// a pointer to the header and gets back to the whole record from it.
	struct trace_entry ent;
	enum paravirt_lazy_mode mode;
};
// The asserts pin the binary layout that the field tables describe to readers of the raw buffer.
// Here the 16-byte header plus a 4-byte enum gives 20, with no tail padding, so a record of 4-byte
// fields may end on a 4-byte boundary.
static_assert(sizeof(trace_event_raw_xen_mc__batch) == 20);

void fill_xen_mc__batch(trace_event_raw_xen_mc__batch *e, enum paravirt_lazy_mode mode) { e->mode = mode; }

void output_xen_mc__batch(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_xen_mc__batch>(ent);
	// Any mode other than MMU or CPU prints as NONE, so an unexpected value is not told apart from
	// the real "none" mode. The format string below makes the same choice.
	trace_seq_printf(s, "start batch LAZY_%s\n",
			 e->mode == PARAVIRT_LAZY_MMU ? "MMU" : e->mode == PARAVIRT_LAZY_CPU ? "CPU" : "NONE");
}

// Describes the payload to readers of the raw records. The last argument of TRACE_FIELD marks a
// signed value: in this file the int fields pass 1, while enums, pointers, bools and unsigned
// types pass 0.
const struct ftrace_event_field xen_mc__batch_fields[] = {
	TRACE_FIELD(trace_event_raw_xen_mc__batch, "enum paravirt_lazy_mode", mode, 0),
};
// The same line as the output function prints, in the form that tools decoding raw records parse,
// with REC standing for the record. Nothing ties the two texts together, so a change to one has to
// be made in the other by hand.
const char print_fmt_xen_mc__batch[] =
	"\"start batch LAZY_%s\", (REC->mode == PARAVIRT_LAZY_MMU) ? \"MMU\" : (REC->mode == PARAVIRT_LAZY_CPU) "
	"? \"CPU\" : \"NONE\"";

struct trace_event_raw_xen_mc_entry {
	struct trace_entry ent;
	unsigned int op;
	// Holds the caller's count as given, even when it is above 6; the printed line does not show
	// it.
	unsigned int nargs;
	unsigned long args[6];
};
// 16 for the header, 4 + 4 for op and nargs, then 6 * 8 for the arguments gives 72 without any
// padding.
static_assert(sizeof(trace_event_raw_xen_mc_entry) == 72);

// Copies the call out of the batch entry, so the record stays valid once that entry is reused.
// With nargs 2 and arguments a and b, the record gets a, b, 0, 0, 0, 0; with nargs 8 it gets the
// first six arguments, while nargs still says 8.
void fill_xen_mc_entry(trace_event_raw_xen_mc_entry *e, struct multicall_entry *mc, unsigned int nargs)
{
	/* No site passes more than the entry holds; a larger count is cut to it. */
	const unsigned int n = nargs < 6 ? nargs : 6;
	// The record keeps the operation number as 32 bits, which is also what the name lookup is
	// given at print time.
	e->op = (unsigned int)mc->op;
	e->nargs = nargs;
	// All six slots are written because output prints all six regardless of nargs; a skipped slot
	// would show whatever the record's memory held before. The source is read only below n, so
	// arguments the caller did not set are not picked up.
	for (unsigned int i = 0; i < 6; i++)
		e->args[i] = i < n ? mc->args[i] : 0;
}

void output_xen_mc_entry(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_xen_mc_entry>(ent);
	// The name follows the number with no space in the format, so any separator has to come from
	// the string that xen_hypercall_name returns.
	trace_seq_printf(s, "op %u%s args [%lx, %lx, %lx, %lx, %lx, %lx]\n", e->op, xen_hypercall_name(e->op),
			 e->args[0], e->args[1], e->args[2], e->args[3], e->args[4], e->args[5]);
}

const struct ftrace_event_field xen_mc_entry_fields[] = {
	TRACE_FIELD(trace_event_raw_xen_mc_entry, "unsigned int", op, 0),
	TRACE_FIELD(trace_event_raw_xen_mc_entry, "unsigned int", nargs, 0),
	TRACE_FIELD(trace_event_raw_xen_mc_entry, "unsigned long[6]", args, 0),
};
const char print_fmt_xen_mc_entry[] =
	"\"op %u%s args [%lx, %lx, %lx, %lx, %lx, %lx]\", REC->op, xen_hypercall_name(REC->op), REC->args[0], "
	"REC->args[1], REC->args[2], REC->args[3], REC->args[4], REC->args[5]";

struct trace_event_raw_xen_mc_entry_alloc {
	struct trace_entry ent;
	// A size in bytes, not a number of arguments, as the printed text says.
	size_t args;
};
static_assert(sizeof(trace_event_raw_xen_mc_entry_alloc) == 24);

void fill_xen_mc_entry_alloc(trace_event_raw_xen_mc_entry_alloc *e, size_t args) { e->args = args; }

void output_xen_mc_entry_alloc(struct trace_seq *s, struct trace_entry *ent)
{
	trace_seq_printf(s, "alloc entry %zu arg bytes\n", trace_event_rec<trace_event_raw_xen_mc_entry_alloc>(ent)->args);
}

const struct ftrace_event_field xen_mc_entry_alloc_fields[] = {
	TRACE_FIELD(trace_event_raw_xen_mc_entry_alloc, "size_t", args, 0),
};
const char print_fmt_xen_mc_entry_alloc[] = "\"alloc entry %zu arg bytes\", REC->args";

struct trace_event_raw_xen_mc_callback {
	struct trace_entry ent;
	// Stored as a pointer and turned into a symbol only when the line is printed, which keeps the
	// recording side cheap.
	xen_mc_callback_fn_t fn;
	void *data;
};
static_assert(sizeof(trace_event_raw_xen_mc_callback) == 32);

void fill_xen_mc_callback(trace_event_raw_xen_mc_callback *e, xen_mc_callback_fn_t fn, void *data)
{
	e->fn = fn;
	e->data = data;
}

void output_xen_mc_callback(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_xen_mc_callback>(ent);
	// %pf prints the name of the function at the address. The cast is there because the format
	// takes a plain void pointer, and a function pointer does not convert to one implicitly. The
	// data pointer is printed as a value and not followed, since what it points to may be gone by
	// the time the record is read.
	trace_seq_printf(s, "callback %pf, data %p\n", reinterpret_cast<void *>(e->fn), e->data);
}

const struct ftrace_event_field xen_mc_callback_fields[] = {
	TRACE_FIELD(trace_event_raw_xen_mc_callback, "xen_mc_callback_fn_t", fn, 0),
	TRACE_FIELD(trace_event_raw_xen_mc_callback, "void *", data, 0),
};
const char print_fmt_xen_mc_callback[] = "\"callback %pf, data %p\", REC->fn, REC->data";

struct trace_event_raw_xen_mc_flush_reason {
	struct trace_entry ent;
	enum xen_mc_flush_reason reason;
};
static_assert(sizeof(trace_event_raw_xen_mc_flush_reason) == 20);

void fill_xen_mc_flush_reason(trace_event_raw_xen_mc_flush_reason *e, enum xen_mc_flush_reason reason)
{
	e->reason = reason;
}

void output_xen_mc_flush_reason(struct trace_seq *s, struct trace_entry *ent)
{
	// Indexed by the numeric value of the enum, so the order must match XEN_MC_FL_NONE, BATCH,
	// ARGS, CALLBACK counted from 0. The format string compares by enumerator name instead, so
	// renumbering the enum would make only this table wrong.
	static const char *const names[] = { "NONE", "BATCH", "ARGS", "CALLBACK" };
	const unsigned int r = (unsigned int)trace_event_rec<trace_event_raw_xen_mc_flush_reason>(ent)->reason;
	trace_seq_printf(s, "flush reason %s\n", r < ARRAY_SIZE(names) ? names[r] : "??");
}

const struct ftrace_event_field xen_mc_flush_reason_fields[] = {
	TRACE_FIELD(trace_event_raw_xen_mc_flush_reason, "enum xen_mc_flush_reason", reason, 0),
};
const char print_fmt_xen_mc_flush_reason[] =
	"\"flush reason %s\", (REC->reason == XEN_MC_FL_NONE) ? \"NONE\" : (REC->reason == XEN_MC_FL_BATCH) ? "
	"\"BATCH\" : (REC->reason == XEN_MC_FL_ARGS) ? \"ARGS\" : (REC->reason == XEN_MC_FL_CALLBACK) ? "
	"\"CALLBACK\" : \"??\"";

struct trace_event_raw_xen_mc_flush {
	struct trace_entry ent;
	// The three counters are in different units: mcidx counts hypercalls, argidx counts bytes of
	// argument space and cbidx counts callbacks.
	unsigned mcidx;
	unsigned argidx;
	unsigned cbidx;
};
// Three 4-byte counters after the 16-byte header: 16 + 12 = 28, again with no tail padding.
static_assert(sizeof(trace_event_raw_xen_mc_flush) == 28);

void fill_xen_mc_flush(trace_event_raw_xen_mc_flush *e, unsigned int mcidx, unsigned int argidx, unsigned int cbidx)
{
	e->mcidx = mcidx;
	e->argidx = argidx;
	e->cbidx = cbidx;
}

void output_xen_mc_flush(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_xen_mc_flush>(ent);
	trace_seq_printf(s, "flushing %u hypercalls, %u arg bytes, %u callbacks\n", e->mcidx, e->argidx, e->cbidx);
}

const struct ftrace_event_field xen_mc_flush_fields[] = {
	TRACE_FIELD(trace_event_raw_xen_mc_flush, "unsigned", mcidx, 0),
	TRACE_FIELD(trace_event_raw_xen_mc_flush, "unsigned", argidx, 0),
	TRACE_FIELD(trace_event_raw_xen_mc_flush, "unsigned", cbidx, 0),
};
const char print_fmt_xen_mc_flush[] =
	"\"flushing %u hypercalls, %u arg bytes, %u callbacks\", REC->mcidx, REC->argidx, REC->cbidx";

// Records an attempt to grow the arguments of a batched call along with its outcome, so refused
// attempts show up in the trace as well as successful ones.
struct trace_event_raw_xen_mc_extend_args {
	struct trace_entry ent;
	unsigned int op;
	size_t args;
	enum xen_mc_extend_args res;
};
// op sits at 16, 4 bytes of padding follow so that args is aligned at 24, and res at 32 is padded
// out to the 8-byte alignment of the record: 40 in all.
static_assert(sizeof(trace_event_raw_xen_mc_extend_args) == 40);

void fill_xen_mc_extend_args(trace_event_raw_xen_mc_extend_args *e, unsigned long op, size_t args,
			     enum xen_mc_extend_args res)
{
	// The caller's op is an unsigned long; only its low 32 bits are kept, as in xen_mc_entry.
	e->op = (unsigned int)op;
	e->args = args;
	e->res = res;
}

void output_xen_mc_extend_args(struct trace_seq *s, struct trace_entry *ent)
{
	// Indexed by enum value like the flush reasons, so it must follow the order XEN_MC_XE_OK,
	// BAD_OP, NO_SPACE. The fallback here has three question marks, and the format string below
	// has to match that.
	static const char *const names[] = { "OK", "BAD_OP", "NO_SPACE" };
	auto *e = trace_event_rec<trace_event_raw_xen_mc_extend_args>(ent);
	const unsigned int r = (unsigned int)e->res;
	trace_seq_printf(s, "extending op %u%s by %zu bytes res %s\n", e->op, xen_hypercall_name(e->op), e->args,
			 r < ARRAY_SIZE(names) ? names[r] : "???");
}

const struct ftrace_event_field xen_mc_extend_args_fields[] = {
	TRACE_FIELD(trace_event_raw_xen_mc_extend_args, "unsigned int", op, 0),
	TRACE_FIELD(trace_event_raw_xen_mc_extend_args, "size_t", args, 0),
	TRACE_FIELD(trace_event_raw_xen_mc_extend_args, "enum xen_mc_extend_args", res, 0),
};
const char print_fmt_xen_mc_extend_args[] =
	"\"extending op %u%s by %zu bytes res %s\", REC->op, xen_hypercall_name(REC->op), REC->args, REC->res == "
	"XEN_MC_XE_OK ? \"OK\" : REC->res == XEN_MC_XE_BAD_OP ? \"BAD_OP\" : REC->res == XEN_MC_XE_NO_SPACE ? "
	"\"NO_SPACE\" : \"???\"";

/* ---- page-table entries ---- */

#define XEN_PTE_VALUES(rd, val) VAL_WIDTH, rd(val), VAL_WIDTH, (unsigned long long)(val)

// Shared by the plain and the atomic set_pte events. The record and line are identical for both,
// so only the event's own name tells which kind of write was made.
struct trace_event_raw_xen_mmu__set_pte {
	struct trace_entry ent;
	pte_t *ptep;
	pteval_t pteval;
};
static_assert(sizeof(trace_event_raw_xen_mmu__set_pte) == 32);

void fill_xen_mmu__set_pte(trace_event_raw_xen_mmu__set_pte *e, pte_t *ptep, pte_t pteval)
{
	e->ptep = ptep;
	// Takes the stored bits directly rather than through pte_val, which would run the platform's
	// read operation and lose the raw value that the line also shows.
	e->pteval = pteval.pte;
}

void output_xen_mmu__set_pte(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_xen_mmu__set_pte>(ent);
	// Each "%0*llx" consumes two arguments, a width and a value, so XEN_PTE_VALUES supplies four:
	// width, translated value, width, raw value. The explicit width of 16 keeps columns aligned; a
	// raw value of 0x67 prints as 0000000000000067. The cast in the macro makes the raw value
	// match %llx whatever type pteval_t is.
	trace_seq_printf(s, "ptep %p pteval %0*llx (raw %0*llx)\n", e->ptep, XEN_PTE_VALUES(read_pte, e->pteval));
}

const struct ftrace_event_field xen_mmu__set_pte_fields[] = {
	TRACE_FIELD(trace_event_raw_xen_mmu__set_pte, "pte_t *", ptep, 0),
	TRACE_FIELD(trace_event_raw_xen_mmu__set_pte, "pteval_t", pteval, 0),
};
// The translation is spelled as pte_val(native_make_pte(...)) here, which is the textual
// counterpart of read_pte in the output function.
const char print_fmt_xen_mmu__set_pte[] =
	"\"ptep %p pteval %0*llx (raw %0*llx)\", REC->ptep, (int)sizeof(pteval_t) * 2, (unsigned long "
	"long)pte_val(native_make_pte(REC->pteval)), (int)sizeof(pteval_t) * 2, (unsigned long long)REC->pteval";

/* set_pte_at and the two protection-change events share one layout and text. */
struct trace_event_raw_xen_mmu_set_pte_at {
	struct trace_entry ent;
	// Recorded as an identity only. The mm may have been freed before the trace is read, so the
	// pointer is printed and not followed.
	struct mm_struct *mm;
	unsigned long addr;
	pte_t *ptep;
	pteval_t pteval;
};
// Four 8-byte fields after the header: 16 + 32 = 48.
static_assert(sizeof(trace_event_raw_xen_mmu_set_pte_at) == 48);
using trace_event_raw_xen_mmu_ptep_modify_prot = trace_event_raw_xen_mmu_set_pte_at;

void fill_xen_mmu_set_pte_at(trace_event_raw_xen_mmu_set_pte_at *e, struct mm_struct *mm, unsigned long addr,
			     pte_t *ptep, pte_t pteval)
{
	e->mm = mm;
	e->addr = addr;
	e->ptep = ptep;
	e->pteval = pteval.pte;
}
// A constant function pointer, which gives the protection-change class its own fill name without a
// second copy of the code. Changing the parameters of fill_xen_mmu_set_pte_at therefore changes
// them for the start and commit events too.
constexpr auto fill_xen_mmu_ptep_modify_prot = fill_xen_mmu_set_pte_at;

void output_xen_mmu_set_pte_at(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_xen_mmu_set_pte_at>(ent);
	trace_seq_printf(s, "mm %p addr %lx ptep %p pteval %0*llx (raw %0*llx)\n", e->mm, e->addr, e->ptep,
			 XEN_PTE_VALUES(read_pte, e->pteval));
}
// The output is shared as well, so a change to the set_pte_at line also changes the lines of both
// protection-change events.
constexpr auto output_xen_mmu_ptep_modify_prot = output_xen_mmu_set_pte_at;

const struct ftrace_event_field xen_mmu_set_pte_at_fields[] = {
	TRACE_FIELD(trace_event_raw_xen_mmu_set_pte_at, "struct mm_struct *", mm, 0),
	TRACE_FIELD(trace_event_raw_xen_mmu_set_pte_at, "unsigned long", addr, 0),
	TRACE_FIELD(trace_event_raw_xen_mmu_set_pte_at, "pte_t *", ptep, 0),
	TRACE_FIELD(trace_event_raw_xen_mmu_set_pte_at, "pteval_t", pteval, 0),
};
// A reference rather than a plain auto: auto alone would decay the array to a pointer and lose its
// element count.
constexpr auto &xen_mmu_ptep_modify_prot_fields = xen_mmu_set_pte_at_fields;
const char print_fmt_xen_mmu_set_pte_at[] =
	"\"mm %p addr %lx ptep %p pteval %0*llx (raw %0*llx)\", REC->mm, REC->addr, REC->ptep, "
	"(int)sizeof(pteval_t) * 2, (unsigned long long)pte_val(native_make_pte(REC->pteval)), "
	"(int)sizeof(pteval_t) * 2, (unsigned long long)REC->pteval";
// Bound by reference for the same reason, so that it keeps the type of a char array and sizeof
// still gives the length of the string.
constexpr auto &print_fmt_xen_mmu_ptep_modify_prot = print_fmt_xen_mmu_set_pte_at;

// The set_pte record with a domain number added, for mappings where the caller names a domain
// along with the entry.
struct trace_event_raw_xen_mmu_set_domain_pte {
	struct trace_entry ent;
	pte_t *ptep;
	pteval_t pteval;
	unsigned domid;
};
// domid at offset 32 takes 4 bytes, and 4 more pad the record to a multiple of 8, giving 40.
static_assert(sizeof(trace_event_raw_xen_mmu_set_domain_pte) == 40);

void fill_xen_mmu_set_domain_pte(trace_event_raw_xen_mmu_set_domain_pte *e, pte_t *ptep, pte_t pteval,
				 unsigned int domid)
{
	e->ptep = ptep;
	e->pteval = pteval.pte;
	e->domid = domid;
}

void output_xen_mmu_set_domain_pte(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_xen_mmu_set_domain_pte>(ent);
	trace_seq_printf(s, "ptep %p pteval %0*llx (raw %0*llx) domid %u\n", e->ptep,
			 XEN_PTE_VALUES(read_pte, e->pteval), e->domid);
}

const struct ftrace_event_field xen_mmu_set_domain_pte_fields[] = {
	TRACE_FIELD(trace_event_raw_xen_mmu_set_domain_pte, "pte_t *", ptep, 0),
	TRACE_FIELD(trace_event_raw_xen_mmu_set_domain_pte, "pteval_t", pteval, 0),
	TRACE_FIELD(trace_event_raw_xen_mmu_set_domain_pte, "unsigned", domid, 0),
};
const char print_fmt_xen_mmu_set_domain_pte[] =
	"\"ptep %p pteval %0*llx (raw %0*llx) domid %u\", REC->ptep, (int)sizeof(pteval_t) * 2, (unsigned long "
	"long)pte_val(native_make_pte(REC->pteval)), (int)sizeof(pteval_t) * 2, (unsigned long long)REC->pteval, "
	"REC->domid";

// Same shape as the set_pte record, one level up. It has its own type because both the field names
// and the read operation differ by level.
struct trace_event_raw_xen_mmu_set_pmd {
	struct trace_entry ent;
	pmd_t *pmdp;
	pmdval_t pmdval;
};
static_assert(sizeof(trace_event_raw_xen_mmu_set_pmd) == 32);

void fill_xen_mmu_set_pmd(trace_event_raw_xen_mmu_set_pmd *e, pmd_t *pmdp, pmd_t pmdval)
{
	e->pmdp = pmdp;
	e->pmdval = pmdval.pmd;
}

void output_xen_mmu_set_pmd(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_xen_mmu_set_pmd>(ent);
	// Has to use read_pmd and not read_pte, since each level has its own read hook in the
	// platform's operations. The width macro is shared, which relies on entries of all levels
	// being 8 bytes; the asserts on the record sizes hold that in place.
	trace_seq_printf(s, "pmdp %p pmdval %0*llx (raw %0*llx)\n", e->pmdp, XEN_PTE_VALUES(read_pmd, e->pmdval));
}

const struct ftrace_event_field xen_mmu_set_pmd_fields[] = {
	TRACE_FIELD(trace_event_raw_xen_mmu_set_pmd, "pmd_t *", pmdp, 0),
	TRACE_FIELD(trace_event_raw_xen_mmu_set_pmd, "pmdval_t", pmdval, 0),
};
const char print_fmt_xen_mmu_set_pmd[] =
	"\"pmdp %p pmdval %0*llx (raw %0*llx)\", REC->pmdp, (int)sizeof(pmdval_t) * 2, (unsigned long "
	"long)pmd_val(native_make_pmd(REC->pmdval)), (int)sizeof(pmdval_t) * 2, (unsigned long long)REC->pmdval";

struct trace_event_raw_xen_mmu_set_pud {
	struct trace_entry ent;
	pud_t *pudp;
	pudval_t pudval;
};
// Header 16, pointer 8, value 8: 32, so pudval must be 8 bytes wide for this to build.
static_assert(sizeof(trace_event_raw_xen_mmu_set_pud) == 32);

void fill_xen_mmu_set_pud(trace_event_raw_xen_mmu_set_pud *e, pud_t *pudp, pud_t pudval)
{
	e->pudp = pudp;
	e->pudval = pudval.pud;
}

void output_xen_mmu_set_pud(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_xen_mmu_set_pud>(ent);
	// The pud hook does the translation here; the raw half is the value just as it was passed to
	// the event.
	trace_seq_printf(s, "pudp %p pudval %0*llx (raw %0*llx)\n", e->pudp, XEN_PTE_VALUES(read_pud, e->pudval));
}

const struct ftrace_event_field xen_mmu_set_pud_fields[] = {
	TRACE_FIELD(trace_event_raw_xen_mmu_set_pud, "pud_t *", pudp, 0),
	TRACE_FIELD(trace_event_raw_xen_mmu_set_pud, "pudval_t", pudval, 0),
};
const char print_fmt_xen_mmu_set_pud[] =
	"\"pudp %p pudval %0*llx (raw %0*llx)\", REC->pudp, (int)sizeof(pudval_t) * 2, (unsigned long "
	"long)pud_val(native_make_pud(REC->pudval)), (int)sizeof(pudval_t) * 2, (unsigned long long)REC->pudval";

struct trace_event_raw_xen_mmu_set_pgd {
	struct trace_entry ent;
	pgd_t *pgdp;
	// A second top-level entry pointer, recorded next to the first. It is printed as given, so a
	// null pointer is harmless to both fill and output.
	pgd_t *user_pgdp;
	pgdval_t pgdval;
};
static_assert(sizeof(trace_event_raw_xen_mmu_set_pgd) == 40);

void fill_xen_mmu_set_pgd(trace_event_raw_xen_mmu_set_pgd *e, pgd_t *pgdp, pgd_t *user_pgdp, pgd_t pgdval)
{
	e->pgdp = pgdp;
	e->user_pgdp = user_pgdp;
	e->pgdval = pgdval.pgd;
}

void output_xen_mmu_set_pgd(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_xen_mmu_set_pgd>(ent);
	// One value is printed for both pointers, because the event records a single pgdval.
	trace_seq_printf(s, "pgdp %p user_pgdp %p pgdval %0*llx (raw %0*llx)\n", e->pgdp, e->user_pgdp,
			 XEN_PTE_VALUES(read_pgd, e->pgdval));
}

const struct ftrace_event_field xen_mmu_set_pgd_fields[] = {
	TRACE_FIELD(trace_event_raw_xen_mmu_set_pgd, "pgd_t *", pgdp, 0),
	TRACE_FIELD(trace_event_raw_xen_mmu_set_pgd, "pgd_t *", user_pgdp, 0),
	TRACE_FIELD(trace_event_raw_xen_mmu_set_pgd, "pgdval_t", pgdval, 0),
};
const char print_fmt_xen_mmu_set_pgd[] =
	"\"pgdp %p user_pgdp %p pgdval %0*llx (raw %0*llx)\", REC->pgdp, REC->user_pgdp, (int)sizeof(pgdval_t) * "
	"2, (unsigned long long)pgd_val(native_make_pgd(REC->pgdval)), (int)sizeof(pgdval_t) * 2, (unsigned long "
	"long)REC->pgdval";

#undef XEN_PTE_VALUES

// Records where an entry was cleared but not what it held, so the earlier value has to be found
// from a preceding set event in the trace.
struct trace_event_raw_xen_mmu_pte_clear {
	struct trace_entry ent;
	struct mm_struct *mm;
	unsigned long addr;
	pte_t *ptep;
};
static_assert(sizeof(trace_event_raw_xen_mmu_pte_clear) == 40);

void fill_xen_mmu_pte_clear(trace_event_raw_xen_mmu_pte_clear *e, struct mm_struct *mm, unsigned long addr,
			    pte_t *ptep)
{
	e->mm = mm;
	e->addr = addr;
	e->ptep = ptep;
}

void output_xen_mmu_pte_clear(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_xen_mmu_pte_clear>(ent);
	trace_seq_printf(s, "mm %p addr %lx ptep %p\n", e->mm, e->addr, e->ptep);
}

const struct ftrace_event_field xen_mmu_pte_clear_fields[] = {
	TRACE_FIELD(trace_event_raw_xen_mmu_pte_clear, "struct mm_struct *", mm, 0),
	TRACE_FIELD(trace_event_raw_xen_mmu_pte_clear, "unsigned long", addr, 0),
	TRACE_FIELD(trace_event_raw_xen_mmu_pte_clear, "pte_t *", ptep, 0),
};
const char print_fmt_xen_mmu_pte_clear[] = "\"mm %p addr %lx ptep %p\", REC->mm, REC->addr, REC->ptep";

/* The clears of one upper-level entry: a pointer each, named by its level. */
template <typename T> struct trace_event_raw_xen_mmu_entry_clear {
	struct trace_entry ent;
	// The member has one neutral name for all levels, while the field tables below publish it as
	// pmdp, pudp or pgdp.
	T *p;
};
using trace_event_raw_xen_mmu_pmd_clear = trace_event_raw_xen_mmu_entry_clear<pmd_t>;
using trace_event_raw_xen_mmu_pud_clear = trace_event_raw_xen_mmu_entry_clear<pud_t>;
using trace_event_raw_xen_mmu_pgd_clear = trace_event_raw_xen_mmu_entry_clear<pgd_t>;
// One assert covers all three types, since each is the header plus one pointer: 16 + 8 = 24.
static_assert(sizeof(trace_event_raw_xen_mmu_pmd_clear) == 24);

template <typename T> void fill_entry_clear(trace_event_raw_xen_mmu_entry_clear<T> *e, T *p) { e->p = p; }
// Naming the instantiation with <pmd_t> yields an ordinary function pointer under the name that
// the class macro expects.
constexpr auto fill_xen_mmu_pmd_clear = fill_entry_clear<pmd_t>;
constexpr auto fill_xen_mmu_pud_clear = fill_entry_clear<pud_t>;
constexpr auto fill_xen_mmu_pgd_clear = fill_entry_clear<pgd_t>;

// The output functions are written out per level because the label is part of the text, and each
// names its own record type.
void output_xen_mmu_pmd_clear(struct trace_seq *s, struct trace_entry *ent)
{
	trace_seq_printf(s, "pmdp %p\n", trace_event_rec<trace_event_raw_xen_mmu_pmd_clear>(ent)->p);
}
void output_xen_mmu_pud_clear(struct trace_seq *s, struct trace_entry *ent)
{
	trace_seq_printf(s, "pudp %p\n", trace_event_rec<trace_event_raw_xen_mmu_pud_clear>(ent)->p);
}
void output_xen_mmu_pgd_clear(struct trace_seq *s, struct trace_entry *ent)
{
	trace_seq_printf(s, "pgdp %p\n", trace_event_rec<trace_event_raw_xen_mmu_pgd_clear>(ent)->p);
}

// Written by hand since the published name pmdp differs from the member p. The values are type,
// name, offset 16 (right after the header), size 8, and 0 for unsigned. They are not computed from
// the struct, so a change to the record or the header has to be repeated here and in the two
// tables below.
const struct ftrace_event_field xen_mmu_pmd_clear_fields[] = { { "pmd_t *", "pmdp", 16, 8, 0, FILTER_OTHER, {} } };
const struct ftrace_event_field xen_mmu_pud_clear_fields[] = { { "pud_t *", "pudp", 16, 8, 0, FILTER_OTHER, {} } };
const struct ftrace_event_field xen_mmu_pgd_clear_fields[] = { { "pgd_t *", "pgdp", 16, 8, 0, FILTER_OTHER, {} } };
// REC->pmdp refers to the name in the field table, not to the C++ member; using p here would name
// a field that the table does not declare.
const char print_fmt_xen_mmu_pmd_clear[] = "\"pmdp %p\", REC->pmdp";
const char print_fmt_xen_mmu_pud_clear[] = "\"pudp %p\", REC->pudp";
const char print_fmt_xen_mmu_pgd_clear[] = "\"pgdp %p\", REC->pgdp";

/* ---- page-table pages, pinning and CR3 ---- */

struct trace_event_raw_xen_mmu_alloc_ptpage {
	struct trace_entry ent;
	struct mm_struct *mm;
	// A page frame number, not an address; it is printed in hexadecimal without a 0x prefix.
	unsigned long pfn;
	unsigned level;
	bool pinned;
};
// level at 32 and pinned at 36 share the last 8 bytes with 3 bytes of padding, so the size is 40.
static_assert(sizeof(trace_event_raw_xen_mmu_alloc_ptpage) == 40);

void fill_xen_mmu_alloc_ptpage(trace_event_raw_xen_mmu_alloc_ptpage *e, struct mm_struct *mm, unsigned long pfn,
			       unsigned int level, bool pinned)
{
	e->mm = mm;
	e->pfn = pfn;
	e->level = level;
	e->pinned = pinned;
}

void output_xen_mmu_alloc_ptpage(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_xen_mmu_alloc_ptpage>(ent);
	// The double spaces between the items are part of the text and appear in the format string
	// too, so scripts that match one match the other. A false pinned puts "un" in front of the
	// word.
	trace_seq_printf(s, "mm %p  pfn %lx  level %d  %spinned\n", e->mm, e->pfn, e->level, e->pinned ? "" : "un");
}

const struct ftrace_event_field xen_mmu_alloc_ptpage_fields[] = {
	TRACE_FIELD(trace_event_raw_xen_mmu_alloc_ptpage, "struct mm_struct *", mm, 0),
	TRACE_FIELD(trace_event_raw_xen_mmu_alloc_ptpage, "unsigned long", pfn, 0),
	TRACE_FIELD(trace_event_raw_xen_mmu_alloc_ptpage, "unsigned", level, 0),
	TRACE_FIELD(trace_event_raw_xen_mmu_alloc_ptpage, "bool", pinned, 0),
};
const char print_fmt_xen_mmu_alloc_ptpage[] =
	"\"mm %p  pfn %lx  level %d  %spinned\", REC->mm, REC->pfn, REC->level, REC->pinned ? \"\" : \"un\"";

// Unlike the alloc record this has no mm, so a release is matched to its allocation by pfn and
// level.
struct trace_event_raw_xen_mmu_release_ptpage {
	struct trace_entry ent;
	unsigned long pfn;
	unsigned level;
	bool pinned;
};
// pfn at 16, level at 24 and pinned at 28, with 3 bytes of tail padding: 32.
static_assert(sizeof(trace_event_raw_xen_mmu_release_ptpage) == 32);

void fill_xen_mmu_release_ptpage(trace_event_raw_xen_mmu_release_ptpage *e, unsigned long pfn, unsigned int level,
				 bool pinned)
{
	e->pfn = pfn;
	e->level = level;
	e->pinned = pinned;
}

void output_xen_mmu_release_ptpage(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_xen_mmu_release_ptpage>(ent);
	trace_seq_printf(s, "pfn %lx  level %d  %spinned\n", e->pfn, e->level, e->pinned ? "" : "un");
}

const struct ftrace_event_field xen_mmu_release_ptpage_fields[] = {
	TRACE_FIELD(trace_event_raw_xen_mmu_release_ptpage, "unsigned long", pfn, 0),
	TRACE_FIELD(trace_event_raw_xen_mmu_release_ptpage, "unsigned", level, 0),
	TRACE_FIELD(trace_event_raw_xen_mmu_release_ptpage, "bool", pinned, 0),
};
const char print_fmt_xen_mmu_release_ptpage[] =
	"\"pfn %lx  level %d  %spinned\", REC->pfn, REC->level, REC->pinned ? \"\" : \"un\"";

// One layout for both pin and unpin. The line does not say which of them happened; that shows only
// in the event name.
struct trace_event_raw_xen_mmu_pgd {
	struct trace_entry ent;
	struct mm_struct *mm;
	pgd_t *pgd;
};
static_assert(sizeof(trace_event_raw_xen_mmu_pgd) == 32);

void fill_xen_mmu_pgd(trace_event_raw_xen_mmu_pgd *e, struct mm_struct *mm, pgd_t *pgd)
{
	e->mm = mm;
	e->pgd = pgd;
}

void output_xen_mmu_pgd(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_xen_mmu_pgd>(ent);
	trace_seq_printf(s, "mm %p pgd %p\n", e->mm, e->pgd);
}

const struct ftrace_event_field xen_mmu_pgd_fields[] = {
	TRACE_FIELD(trace_event_raw_xen_mmu_pgd, "struct mm_struct *", mm, 0),
	TRACE_FIELD(trace_event_raw_xen_mmu_pgd, "pgd_t *", pgd, 0),
};
const char print_fmt_xen_mmu_pgd[] = "\"mm %p pgd %p\", REC->mm, REC->pgd";

struct trace_event_raw_xen_mmu_write_cr3 {
	struct trace_entry ent;
	// Tells which of two page-table roots the cr3 value is for; output turns it into the word
	// "kernel" or "user".
	bool kernel;
	unsigned long cr3;
};
// The bool takes one byte at 16 and 7 bytes of padding follow, so cr3 is aligned at 24 and the
// total is 32. Moving the bool behind cr3 would keep the size but change the published offsets.
static_assert(sizeof(trace_event_raw_xen_mmu_write_cr3) == 32);

void fill_xen_mmu_write_cr3(trace_event_raw_xen_mmu_write_cr3 *e, bool kernel, unsigned long cr3)
{
	e->kernel = kernel;
	e->cr3 = cr3;
}

void output_xen_mmu_write_cr3(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_xen_mmu_write_cr3>(ent);
	trace_seq_printf(s, "%s cr3 %lx\n", e->kernel ? "kernel" : "user", e->cr3);
}

const struct ftrace_event_field xen_mmu_write_cr3_fields[] = {
	TRACE_FIELD(trace_event_raw_xen_mmu_write_cr3, "bool", kernel, 0),
	TRACE_FIELD(trace_event_raw_xen_mmu_write_cr3, "unsigned long", cr3, 0),
};
const char print_fmt_xen_mmu_write_cr3[] = "\"%s cr3 %lx\", REC->kernel ? \"kernel\" : \"user\", REC->cr3";

/* ---- TLB flushes ---- */

/* The local flushes carry nothing but the header. */
struct trace_event_raw_xen_mmu_flush_tlb {
	struct trace_entry ent;
	// A zero-length array (a compiler extension) takes no space, so the record stays exactly as
	// long as the 16-byte header.
	char __data[0];
};
static_assert(sizeof(trace_event_raw_xen_mmu_flush_tlb) == 16);
using trace_event_raw_xen_mmu_flush_tlb_all = trace_event_raw_xen_mmu_flush_tlb;

// The int is accepted only to match the argument that the event passes and is dropped, as there is
// no field to store it in.
void fill_xen_mmu_flush_tlb(trace_event_raw_xen_mmu_flush_tlb *, int) {}
constexpr auto fill_xen_mmu_flush_tlb_all = fill_xen_mmu_flush_tlb;

// The record pointer is left unnamed because there is no payload to read; the event name and
// header carry all the information.
void output_xen_mmu_flush_tlb(struct trace_seq *s, struct trace_entry *) { trace_seq_printf(s, "%s\n", ""); }
constexpr auto output_xen_mmu_flush_tlb_all = output_xen_mmu_flush_tlb;

// Stands in for an empty payload: zero bytes at offset 16, just past the header. Spelled out by
// hand because the published name is not that of the struct's member.
const struct ftrace_event_field xen_mmu_flush_tlb_fields[] = { { "char[0]", "x", 16, 0, 1, FILTER_OTHER, {} } };
constexpr auto &xen_mmu_flush_tlb_all_fields = xen_mmu_flush_tlb_fields;
const char print_fmt_xen_mmu_flush_tlb[] = "\"%s\", \"\"";
const char print_fmt_xen_mmu_flush_tlb_all[] = "\"%s\", \"\"";

/* flush_tlb_single and load_idt share one layout: an address. */
struct trace_event_raw_xen_mmu_flush_tlb_single {
	struct trace_entry ent;
	// For a TLB flush this is the address being flushed; in a load_idt record it is the address of
	// the descriptor table.
	unsigned long addr;
};
static_assert(sizeof(trace_event_raw_xen_mmu_flush_tlb_single) == 24);
using trace_event_raw_xen_cpu_load_idt = trace_event_raw_xen_mmu_flush_tlb_single;

void fill_xen_mmu_flush_tlb_single(trace_event_raw_xen_mmu_flush_tlb_single *e, unsigned long addr) { e->addr = addr; }

void output_xen_mmu_flush_tlb_single(struct trace_seq *s, struct trace_entry *ent)
{
	trace_seq_printf(s, "addr %lx\n", trace_event_rec<trace_event_raw_xen_mmu_flush_tlb_single>(ent)->addr);
}
// Only the output is shared with the single flush. The two fills differ, because load_idt receives
// a descriptor pointer from which the address must be taken.
constexpr auto output_xen_cpu_load_idt = output_xen_mmu_flush_tlb_single;

const struct ftrace_event_field xen_mmu_flush_tlb_single_fields[] = {
	TRACE_FIELD(trace_event_raw_xen_mmu_flush_tlb_single, "unsigned long", addr, 0),
};
// The offset and size come from the single-flush record, which is correct because the load_idt
// record is an alias of that same type.
constexpr auto &xen_cpu_load_idt_fields = xen_mmu_flush_tlb_single_fields;
const char print_fmt_xen_mmu_flush_tlb_single[] = "\"addr %lx\", REC->addr";
const char print_fmt_xen_cpu_load_idt[] = "\"addr %lx\", REC->addr";

struct trace_event_raw_xen_mmu_flush_tlb_others {
	struct trace_entry ent;
	// The number of CPUs targeted, not a mask: the trace tells how many CPUs a flush went to but
	// not which ones.
	unsigned ncpus;
	struct mm_struct *mm;
	unsigned long addr;
	unsigned long end;
};
// ncpus is followed by 4 bytes of padding so that mm is aligned at 24; addr at 32 and end at 40
// bring it to 48.
static_assert(sizeof(trace_event_raw_xen_mmu_flush_tlb_others) == 48);

void fill_xen_mmu_flush_tlb_others(trace_event_raw_xen_mmu_flush_tlb_others *e, const struct cpumask *cpus,
				   struct mm_struct *mm, unsigned long addr, unsigned long end)
{
	// Counts the set bits at once, because the caller may change or free the mask as soon as the
	// event returns. A mask with CPUs 0, 1 and 3 set gives 3, and an empty mask gives 0.
	e->ncpus = (unsigned)__bitmap_weight(cpumask_bits(cpus), NR_CPUS);
	e->mm = mm;
	e->addr = addr;
	e->end = end;
}

void output_xen_mmu_flush_tlb_others(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_xen_mmu_flush_tlb_others>(ent);
	trace_seq_printf(s, "ncpus %d mm %p addr %lx, end %lx\n", e->ncpus, e->mm, e->addr, e->end);
}

const struct ftrace_event_field xen_mmu_flush_tlb_others_fields[] = {
	TRACE_FIELD(trace_event_raw_xen_mmu_flush_tlb_others, "unsigned", ncpus, 0),
	TRACE_FIELD(trace_event_raw_xen_mmu_flush_tlb_others, "struct mm_struct *", mm, 0),
	TRACE_FIELD(trace_event_raw_xen_mmu_flush_tlb_others, "unsigned long", addr, 0),
	TRACE_FIELD(trace_event_raw_xen_mmu_flush_tlb_others, "unsigned long", end, 0),
};
const char print_fmt_xen_mmu_flush_tlb_others[] =
	"\"ncpus %d mm %p addr %lx, end %lx\", REC->ncpus, REC->mm, REC->addr, REC->end";

/* ---- descriptor tables ---- */

struct trace_event_raw_xen_cpu_write_ldt_entry {
	struct trace_entry ent;
	struct desc_struct *dt;
	int entrynum;
	// The whole 8-byte descriptor as one number, so the line can show it as 16 hexadecimal digits.
	u64 desc;
};
// entrynum at 24 leaves 4 bytes of padding before desc at 32, for 40 in total.
static_assert(sizeof(trace_event_raw_xen_cpu_write_ldt_entry) == 40);

void fill_xen_cpu_write_ldt_entry(trace_event_raw_xen_cpu_write_ldt_entry *e, struct desc_struct *dt,
				  int entrynum, u64 desc)
{
	e->dt = dt;
	e->entrynum = entrynum;
	e->desc = desc;
}

void output_xen_cpu_write_ldt_entry(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_xen_cpu_write_ldt_entry>(ent);
	trace_seq_printf(s, "dt %p  entrynum %d  entry %016llx\n", e->dt, e->entrynum, (unsigned long long)e->desc);
}

// entrynum is a signed int, hence the 1; with 0 a filter would treat a negative index as a large
// positive one.
const struct ftrace_event_field xen_cpu_write_ldt_entry_fields[] = {
	TRACE_FIELD(trace_event_raw_xen_cpu_write_ldt_entry, "struct desc_struct *", dt, 0),
	TRACE_FIELD(trace_event_raw_xen_cpu_write_ldt_entry, "int", entrynum, 1),
	TRACE_FIELD(trace_event_raw_xen_cpu_write_ldt_entry, "u64", desc, 0),
};
const char print_fmt_xen_cpu_write_ldt_entry[] =
	"\"dt %p  entrynum %d  entry %016llx\", REC->dt, REC->entrynum, (unsigned long long)REC->desc";

struct trace_event_raw_xen_cpu_write_idt_entry {
	struct trace_entry ent;
	struct gate_desc *dt;
	int entrynum;
};
static_assert(sizeof(trace_event_raw_xen_cpu_write_idt_entry) == 32);

// The new gate is part of the event's arguments but is neither read nor recorded. The trace shows
// which slot of which table was written, not its content.
void fill_xen_cpu_write_idt_entry(trace_event_raw_xen_cpu_write_idt_entry *e, struct gate_desc *dt, int entrynum,
				  const struct gate_desc *)
{
	e->dt = dt;
	e->entrynum = entrynum;
}

void output_xen_cpu_write_idt_entry(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_xen_cpu_write_idt_entry>(ent);
	trace_seq_printf(s, "dt %p  entrynum %d\n", e->dt, e->entrynum);
}

const struct ftrace_event_field xen_cpu_write_idt_entry_fields[] = {
	TRACE_FIELD(trace_event_raw_xen_cpu_write_idt_entry, "gate_desc *", dt, 0),
	TRACE_FIELD(trace_event_raw_xen_cpu_write_idt_entry, "int", entrynum, 1),
};
const char print_fmt_xen_cpu_write_idt_entry[] = "\"dt %p  entrynum %d\", REC->dt, REC->entrynum";

// Reads the table address out of the descriptor pointer at the time of the event, so the caller's
// desc_ptr need not outlive it. The limit in desc_ptr is not recorded.
void fill_xen_cpu_load_idt(trace_event_raw_xen_cpu_load_idt *e, const struct desc_ptr *desc)
{
	e->addr = desc->address;
}

struct trace_event_raw_xen_cpu_write_gdt_entry {
	struct trace_entry ent;
	// Stored first although the line prints it last; the field table follows the order of the
	// record, not that of the text.
	u64 desc;
	struct desc_struct *dt;
	int entrynum;
	int type;
};
// Two 8-byte fields and two ints pack without padding: 16 + 16 + 8 = 40.
static_assert(sizeof(trace_event_raw_xen_cpu_write_gdt_entry) == 40);

// desc arrives untyped, as descriptors of different kinds come through here, so it must point to
// at least 8 readable bytes. Copying with memcpy makes no demand on its alignment or real type.
// The type argument is recorded beside the bytes so that a reader can interpret them.
void fill_xen_cpu_write_gdt_entry(trace_event_raw_xen_cpu_write_gdt_entry *e, struct desc_struct *dt,
				  int entrynum, const void *desc, int type)
{
	/* A 16-byte system descriptor: its first half. */
	memcpy(&e->desc, desc, sizeof(e->desc));
	e->dt = dt;
	e->entrynum = entrynum;
	e->type = type;
}

void output_xen_cpu_write_gdt_entry(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_xen_cpu_write_gdt_entry>(ent);
	trace_seq_printf(s, "dt %p  entrynum %d  type %d  desc %016llx\n", e->dt, e->entrynum, e->type,
			 (unsigned long long)e->desc);
}

const struct ftrace_event_field xen_cpu_write_gdt_entry_fields[] = {
	TRACE_FIELD(trace_event_raw_xen_cpu_write_gdt_entry, "u64", desc, 0),
	TRACE_FIELD(trace_event_raw_xen_cpu_write_gdt_entry, "struct desc_struct *", dt, 0),
	TRACE_FIELD(trace_event_raw_xen_cpu_write_gdt_entry, "int", entrynum, 1),
	TRACE_FIELD(trace_event_raw_xen_cpu_write_gdt_entry, "int", type, 1),
};
const char print_fmt_xen_cpu_write_gdt_entry[] =
	"\"dt %p  entrynum %d  type %d  desc %016llx\", REC->dt, REC->entrynum, REC->type, (unsigned long "
	"long)REC->desc";

struct trace_event_raw_xen_cpu_set_ldt {
	struct trace_entry ent;
	// The start of the table as a pointer value; the entries themselves are not copied into the
	// trace.
	const void *addr;
	// A number of descriptors, not a size in bytes.
	unsigned entries;
};
static_assert(sizeof(trace_event_raw_xen_cpu_set_ldt) == 32);

void fill_xen_cpu_set_ldt(trace_event_raw_xen_cpu_set_ldt *e, const void *addr, unsigned int entries)
{
	e->addr = addr;
	e->entries = entries;
}

void output_xen_cpu_set_ldt(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_xen_cpu_set_ldt>(ent);
	trace_seq_printf(s, "addr %p  entries %u\n", e->addr, e->entries);
}

const struct ftrace_event_field xen_cpu_set_ldt_fields[] = {
	TRACE_FIELD(trace_event_raw_xen_cpu_set_ldt, "const void *", addr, 0),
	TRACE_FIELD(trace_event_raw_xen_cpu_set_ldt, "unsigned", entries, 0),
};
const char print_fmt_xen_cpu_set_ldt[] = "\"addr %p  entries %u\", REC->addr, REC->entries";

} // namespace

// From here on each class is set up by name and then one or more events are attached to it. The
// events of a class share its record, fill and output, and differ only in name.
TRACE_EVENT_CLASS(XEN, xen_mc__batch);
TRACE_EVENT_DEFINE(xen_mc_batch, xen_mc__batch);
// Prints through the same output as xen_mc_batch, so the two have the same text and are told apart
// by the event name.
TRACE_EVENT_DEFINE(xen_mc_issue, xen_mc__batch);
TRACE_EVENT_CLASS(XEN, xen_mc_entry);
TRACE_EVENT_DEFINE(xen_mc_entry, xen_mc_entry);
TRACE_EVENT_CLASS(XEN, xen_mc_entry_alloc);
TRACE_EVENT_DEFINE(xen_mc_entry_alloc, xen_mc_entry_alloc);
TRACE_EVENT_CLASS(XEN, xen_mc_callback);
TRACE_EVENT_DEFINE(xen_mc_callback, xen_mc_callback);
TRACE_EVENT_CLASS(XEN, xen_mc_flush_reason);
TRACE_EVENT_DEFINE(xen_mc_flush_reason, xen_mc_flush_reason);
TRACE_EVENT_CLASS(XEN, xen_mc_flush);
TRACE_EVENT_DEFINE(xen_mc_flush, xen_mc_flush);
TRACE_EVENT_CLASS(XEN, xen_mc_extend_args);
TRACE_EVENT_DEFINE(xen_mc_extend_args, xen_mc_extend_args);
// The class name has a double underscore and so differs from the event names, which have a single
// one. The second argument of TRACE_EVENT_DEFINE must use the class spelling.
TRACE_EVENT_CLASS(XEN, xen_mmu__set_pte);
TRACE_EVENT_DEFINE(xen_mmu_set_pte, xen_mmu__set_pte);
TRACE_EVENT_DEFINE(xen_mmu_set_pte_atomic, xen_mmu__set_pte);
TRACE_EVENT_CLASS(XEN, xen_mmu_set_pte_at);
TRACE_EVENT_DEFINE(xen_mmu_set_pte_at, xen_mmu_set_pte_at);
TRACE_EVENT_CLASS(XEN, xen_mmu_set_domain_pte);
TRACE_EVENT_DEFINE(xen_mmu_set_domain_pte, xen_mmu_set_domain_pte);
TRACE_EVENT_CLASS(XEN, xen_mmu_set_pmd);
TRACE_EVENT_DEFINE(xen_mmu_set_pmd, xen_mmu_set_pmd);
TRACE_EVENT_CLASS(XEN, xen_mmu_set_pud);
TRACE_EVENT_DEFINE(xen_mmu_set_pud, xen_mmu_set_pud);
TRACE_EVENT_CLASS(XEN, xen_mmu_set_pgd);
TRACE_EVENT_DEFINE(xen_mmu_set_pgd, xen_mmu_set_pgd);
// A class of its own built from aliases of the set_pte_at pieces, so the start and commit events
// belong to a separate class while sharing all of that code.
TRACE_EVENT_CLASS(XEN, xen_mmu_ptep_modify_prot);
TRACE_EVENT_DEFINE(xen_mmu_ptep_modify_prot_start, xen_mmu_ptep_modify_prot);
TRACE_EVENT_DEFINE(xen_mmu_ptep_modify_prot_commit, xen_mmu_ptep_modify_prot);
TRACE_EVENT_CLASS(XEN, xen_mmu_pte_clear);
TRACE_EVENT_DEFINE(xen_mmu_pte_clear, xen_mmu_pte_clear);
TRACE_EVENT_CLASS(XEN, xen_mmu_pmd_clear);
TRACE_EVENT_DEFINE(xen_mmu_pmd_clear, xen_mmu_pmd_clear);
TRACE_EVENT_CLASS(XEN, xen_mmu_pud_clear);
TRACE_EVENT_DEFINE(xen_mmu_pud_clear, xen_mmu_pud_clear);
TRACE_EVENT_CLASS(XEN, xen_mmu_pgd_clear);
TRACE_EVENT_DEFINE(xen_mmu_pgd_clear, xen_mmu_pgd_clear);
TRACE_EVENT_CLASS(XEN, xen_mmu_alloc_ptpage);
TRACE_EVENT_DEFINE(xen_mmu_alloc_ptpage, xen_mmu_alloc_ptpage);
TRACE_EVENT_CLASS(XEN, xen_mmu_release_ptpage);
TRACE_EVENT_DEFINE(xen_mmu_release_ptpage, xen_mmu_release_ptpage);
TRACE_EVENT_CLASS(XEN, xen_mmu_pgd);
TRACE_EVENT_DEFINE(xen_mmu_pgd_pin, xen_mmu_pgd);
TRACE_EVENT_DEFINE(xen_mmu_pgd_unpin, xen_mmu_pgd);
TRACE_EVENT_CLASS(XEN, xen_mmu_write_cr3);
TRACE_EVENT_DEFINE(xen_mmu_write_cr3, xen_mmu_write_cr3);
TRACE_EVENT_CLASS(XEN, xen_mmu_flush_tlb);
TRACE_EVENT_DEFINE(xen_mmu_flush_tlb, xen_mmu_flush_tlb);
// Also built from aliases: the record, fill, output and fields are those of xen_mmu_flush_tlb, and
// only the format string is a separate copy.
TRACE_EVENT_CLASS(XEN, xen_mmu_flush_tlb_all);
TRACE_EVENT_DEFINE(xen_mmu_flush_tlb_all, xen_mmu_flush_tlb_all);
TRACE_EVENT_CLASS(XEN, xen_mmu_flush_tlb_single);
TRACE_EVENT_DEFINE(xen_mmu_flush_tlb_single, xen_mmu_flush_tlb_single);
TRACE_EVENT_CLASS(XEN, xen_mmu_flush_tlb_others);
TRACE_EVENT_DEFINE(xen_mmu_flush_tlb_others, xen_mmu_flush_tlb_others);
TRACE_EVENT_CLASS(XEN, xen_cpu_write_ldt_entry);
TRACE_EVENT_DEFINE(xen_cpu_write_ldt_entry, xen_cpu_write_ldt_entry);
TRACE_EVENT_CLASS(XEN, xen_cpu_write_idt_entry);
TRACE_EVENT_DEFINE(xen_cpu_write_idt_entry, xen_cpu_write_idt_entry);
TRACE_EVENT_CLASS(XEN, xen_cpu_load_idt);
TRACE_EVENT_DEFINE(xen_cpu_load_idt, xen_cpu_load_idt);
TRACE_EVENT_CLASS(XEN, xen_cpu_write_gdt_entry);
TRACE_EVENT_DEFINE(xen_cpu_write_gdt_entry, xen_cpu_write_gdt_entry);
TRACE_EVENT_CLASS(XEN, xen_cpu_set_ldt);
TRACE_EVENT_DEFINE(xen_cpu_set_ldt, xen_cpu_set_ldt);
