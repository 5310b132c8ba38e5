/*
 * The "mce" and "ras" events fired by hand: a machine-check record with
 * every register distinct; PCI Express errors of each severity through the
 * table that severity selects (leftover bits in hexadecimal) and for a
 * device without a name; memory-failure outcomes in and out of their
 * tables; memory-controller reports with one and two errors, empty and
 * null texts.
 */
#include <varno/ktest.h>
#include <varno/hwpoison.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/trace_events_ras.h>
#include <uapi/varno/mce.h>
#include "ktest_tracefs.h"
#include "../../kernel/trace/trace.h"

namespace {

constexpr size_t SIZE = 65536;

void expect_in_order(struct ktest *t, const char *buf, const char *const *frags, size_t n)
{
	const char *at = buf;
	for (size_t i = 0; i < n; i++) {
		const char *hit = strstr(at, frags[i]);
		if (!hit) {
			ktest_fail(t, __FILE__, __LINE__, "missing (in order): %s", frags[i]);
			return;
		}
		at = hit + strlen(frags[i]);
	}
}

void hardware_error_lines(struct ktest *t)
{
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	static struct mce m;
	m = {};
	m.mcgcap = 0x1c09;
	m.mcgstatus = 0x5;
	m.status = 0xbe00000000800400ULL;
	m.addr = 0x1234000;
	m.misc = 0x86;
	m.synd = 0x77;
	m.ipid = 0x1000b000000ULL;
	m.ip = 0xffffffff81000000ULL;
	m.tsc = 0xabcdef;
	m.time = 1700000000;
	m.extcpu = 3;
	m.cpu = 99; /* the low byte: not what the record takes */
	m.cpuid = 0x306c3;
	m.apicid = 6;
	m.socketid = 1;
	m.cs = 0x10;
	m.bank = 4;
	m.cpuvendor = 2;

	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
	KTEST_EXPECT_EQ(t, ktest_tracefs::write("events/mce/enable", "1"), 1L);
	KTEST_EXPECT_EQ(t, ktest_tracefs::write("events/ras/enable", "1"), 1L);
	trace_mce_record(&m);
	trace_aer_event("0000:00:1c.0", 0x41, 2);
	trace_aer_event("0000:00:1c.0", 0x41, 1);
	trace_aer_event(nullptr, 0x1000, 0);
	trace_memory_failure_event(0x1234, MF_MSG_DIRTY_LRU, MF_RECOVERED);
	trace_memory_failure_event(0x1235, 20, 9);
	trace_mc_event(0, "read error", "DIMM_A1", 1, 0, 1, -1, 2, 0x1000, 12, 0xbeef, "");
	trace_mc_event(1, "", "x", 2, 1, 0, 0, 0, 0, 0, 0, nullptr);
	ktest_tracefs::write("events/ras/enable", "0");
	ktest_tracefs::write("events/mce/enable", "0");
	ktest_tracefs::read("trace", buf, SIZE);
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);

	static const char *const lines[] = {
		"mce_record: CPU: 3, MCGc/s: 1c09/5, MC4: be00000000800400, IPID: 000001000b000000, ADDR/MISC/SYND: "
		"0000000001234000/0000000000000086/0000000000000077, RIP: 10:<ffffffff81000000>, TSC: abcdef, "
		"PROCESSOR: 2:306c3, TIME: 1700000000, SOCKET: 1, APIC: 6\n",
		"aer_event: 0000:00:1c.0 PCIe Bus Error: severity=Corrected, Receiver Error|Bad TLP\n\n",
		/* The uncorrectable table has no 0x40. */
		"aer_event: 0000:00:1c.0 PCIe Bus Error: severity=Fatal, Undefined|0x40\n\n",
		"aer_event: (null) PCIe Bus Error: severity=Uncorrected, non-fatal, Poisoned TLP\n\n",
		"memory_failure_event: pfn 0x1234: recovery action for dirty LRU page: Recovered\n",
		"memory_failure_event: pfn 0x1235: recovery action for 0x14: 0x9\n",
		"mc_event: 1 Corrected error: read error on DIMM_A1 (mc:0 location:1:-1:2 address:0x00001000 grain:4096 "
		"syndrome:0x0000beef)\n",
		/* Two errors: "errors"; no message: no blank; a null detail is "(null)". */
		"mc_event: 2 Uncorrected errors: on x (mc:1 location:0:0:0 address:0x00000000 grain:1 "
		"syndrome:0x00000000 (null))\n",
	};
	expect_in_order(t, buf, lines, ARRAY_SIZE(lines));

	ktest_tracefs::read("events/ras/aer_event/format", buf, SIZE);
	KTEST_EXPECT(t, strstr(buf, "field:u8 severity;\toffset:24;\tsize:1;\tsigned:0;") != nullptr);
	KTEST_EXPECT(t, strstr(buf, "{0x00001000,\"Poisoned TLP\"}") != nullptr);
	ktest_tracefs::read("events/ras/memory_failure_event/format", buf, SIZE);
	/* The page types and results are numbers in the format file. */
	KTEST_EXPECT(t, strstr(buf, "{ 19, \"unknown page\" }), __print_symbolic(REC->result, { 0, \"Ignored\" }") !=
			       nullptr);
	ktest_tracefs::read("events/mce/mce_record/format", buf, SIZE);
	KTEST_EXPECT(t, strstr(buf, "field:u8 cpuvendor;\toffset:114;\tsize:1;\tsigned:0;") != nullptr);
	kfree(buf);
}

} // namespace

KTEST_SUITE(trace_events_ras, KTEST_CASE(hardware_error_lines));
