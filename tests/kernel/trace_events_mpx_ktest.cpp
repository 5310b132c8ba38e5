/*
 * The "mpx" events. QEMU emulates no memory-protection extensions, so the
 * exception and table paths cannot run here: the suite fires the
 * tracepoints with records of its own and checks what the trace shows (the
 * upper bound printed as the real bound, the complement of what the
 * register holds) and the fields the format files declare.
 */
#include <varno/ktest.h>
#include <varno/slab.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/trace_events_mpx.h>
#include <asm/fpu/types.h>
#include "ktest_tracefs.h"
#include "../../kernel/trace/trace.h"

namespace {

constexpr size_t SIZE = 65536;

void records_and_formats(struct ktest *t)
{
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, buf);

	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
	KTEST_EXPECT_EQ(t, ktest_tracefs::write("events/mpx/enable", "1"), 1L);
	const struct mpx_bndcsr csr = { 0x7f0000001001ULL, 0x7f0000002002ULL };
	trace_bounds_exception_mpx(&csr);
	/* A register at its initial state (no upper limit), and one whose upper bound is all ones. */
	const struct mpx_bndreg open = { 0x1000, 0 }, shut = { 0x2000, ~0ULL };
	trace_mpx_bounds_register_exception(reinterpret_cast<void *>(0x1234000UL), &open);
	trace_mpx_bounds_register_exception(reinterpret_cast<void *>(0x1234000UL), &shut);
	trace_mpx_new_bounds_table(0x7f1234560000UL);
	trace_mpx_unmap_search(0x400000UL, 0x600000UL);
	trace_mpx_unmap_zap(0x7f0000000000UL, 0x7f0000100000UL);
	ktest_tracefs::write("events/mpx/enable", "0");
	ktest_tracefs::read("trace", buf, SIZE);
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);

	/* Pointers as the kernel's %p prints them. */
	void *const ref = reinterpret_cast<void *>(0x1234000UL);
	char reg_open[128], reg_shut[128], table[64], search[80], zap[80];
	snprintf(reg_open, sizeof(reg_open),
		 "mpx_bounds_register_exception: address referenced: 0x%p bounds: lower: 0x1000 ~upper: 0xffffffffffffffff\n",
		 ref);
	snprintf(reg_shut, sizeof(reg_shut),
		 "mpx_bounds_register_exception: address referenced: 0x%p bounds: lower: 0x2000 ~upper: 0x0\n", ref);
	snprintf(table, sizeof(table), "mpx_new_bounds_table: table vaddr:%p\n", reinterpret_cast<void *>(0x7f1234560000UL));
	snprintf(search, sizeof(search), "mpx_unmap_search: [0x%p:0x%p]\n", reinterpret_cast<void *>(0x400000UL),
		 reinterpret_cast<void *>(0x600000UL));
	snprintf(zap, sizeof(zap), "mpx_unmap_zap: [0x%p:0x%p]\n", reinterpret_cast<void *>(0x7f0000000000UL),
		 reinterpret_cast<void *>(0x7f0000100000UL));
	const char *const lines[] = {
		"bounds_exception_mpx: bndcfgu:0x7f0000001001 bndstatus:0x7f0000002002\n", reg_open, reg_shut, table, search, zap,
	};
	const char *at = buf;
	for (const char *l : lines) {
		const char *hit = strstr(at, l);
		if (!hit) {
			ktest_fail(t, __FILE__, __LINE__, "missing (in order): %s", l);
			break;
		}
		at = hit + strlen(l);
	}

	static const struct {
		const char *file, *field;
	} formats[] = {
		{ "events/mpx/bounds_exception_mpx/format", "field:u64 bndstatus;\toffset:24;\tsize:8;\tsigned:0;" },
		{ "events/mpx/mpx_bounds_register_exception/format",
		  "field:void * addr_referenced;\toffset:16;\tsize:8;\tsigned:0;" },
		{ "events/mpx/mpx_bounds_register_exception/format", "~REC->upper_bound" },
		{ "events/mpx/mpx_new_bounds_table/format", "field:unsigned long table_vaddr;\toffset:16;\tsize:8;\tsigned:0;" },
		{ "events/mpx/mpx_unmap_zap/format", "field:unsigned long end;\toffset:24;\tsize:8;\tsigned:0;" },
	};
	for (const auto &f : formats) {
		ktest_tracefs::read(f.file, buf, SIZE);
		if (!strstr(buf, f.field))
			ktest_fail(t, __FILE__, __LINE__, "%s lacks %s", f.file, f.field);
	}
	kfree(buf);
}

} // namespace

KTEST_SUITE(trace_events_mpx, KTEST_CASE(records_and_formats));
