/*
 * The "mce" and "ras" events fired by hand: a machine-check record with
 * every register distinct; PCI Express errors of each severity through the
 * table that severity selects (leftover bits in hexadecimal) and for a
 * device without a name; memory-failure outcomes in and out of their
 * tables; memory-controller reports with one and two errors, empty and
 * null texts; memory errors of the firmware's extended error log with
 * every location member, with none, and filtered on their whole text.
 */
#include <varno/ktest.h>
#include <varno/hwpoison.h>
#include <varno/cper.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/trace_events_ras.h>
#include <varno/uuid.h>
#include <uapi/varno/mce.h>
#include "ktest_tracefs.h"
#include "../../kernel/trace/trace.h"

namespace {

constexpr size_t SIZE = 65536;

// Each search starts where the previous match ended, so the fragments must occur in this order
// without overlapping, with other text allowed between them. The first one missing fails the case
// and ends the check, because the later ones would have no position to start from. With n of 0
// nothing is checked.
void expect_in_order(struct ktest *t, const char *buf, const char *const *frags, size_t n)
{
	const char *at = buf;
	for (size_t i = 0; i < n; i++) {
		const char *hit = strstr(at, frags[i]);
		if (!hit) {
			ktest_fail(t, __FILE__, __LINE__, "missing (in order): %s", frags[i]);
			return;
		}
		// Stepping past the whole match makes a repeated fragment need a second occurrence: the
		// last "{7}" entry in extlog_memory_error_lines cannot be satisfied by the first "{7}"
		// line.
		at = hit + strlen(frags[i]);
	}
}

// Fires all its events in one recording and compares the text with literal lines listed in firing
// order. The same buffer then receives the format files, one after another, so each text has to be
// checked before the next read replaces it.
void hardware_error_lines(struct ktest *t)
{
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	static struct mce m;
	// The record is static and keeps its contents between runs; clearing it leaves any member not
	// set below at zero.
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
	// 0x41 is bits 0 and 6. With severity 2 both have names, "Receiver Error|Bad TLP"; with
	// severity 1 bit 0 becomes "Undefined" and bit 6 is left over as 0x40.
	trace_aer_event("0000:00:1c.0", 0x41, 2);
	trace_aer_event("0000:00:1c.0", 0x41, 1);
	trace_aer_event(nullptr, 0x1000, 0);
	trace_memory_failure_event(0x1234, MF_MSG_DIRTY_LRU, MF_RECOVERED);
	// Page type 20 is one past the table's last entry, 19 "unknown page", and result 9 has no name
	// either, so the line shows the bare numbers 0x14 and 0x9.
	trace_memory_failure_event(0x1235, 20, 9);
	// The grain is passed as a power of two: 12 prints as 4096 (1 << 12), and the 0 in the next
	// call prints as 1.
	trace_mc_event(0, "read error", "DIMM_A1", 1, 0, 1, -1, 2, 0x1000, 12, 0xbeef, "");
	trace_mc_event(1, "", "x", 2, 1, 0, 0, 0, 0, 0, 0, nullptr);
	// Both systems are switched off before the trace is read, so the text ends with the events
	// fired above; emptying it afterwards leaves no lines for the next case.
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

// Counts occurrences that do not overlap. The fragment must not be empty: strstr() would match at
// the same place each time and the loop would never advance.
size_t count_of(const char *buf, const char *frag)
{
	size_t n = 0;
	for (const char *at = buf; (at = strstr(at, frag)); at += strlen(frag))
		n++;
	return n;
}

// Checks the record's layout first, then fires the same pair of errors twice, without a filter and
// with one. The pair differs in its sequence number, 7 or 8, which tells the lines apart
// afterwards.
void extlog_memory_error_lines(struct ktest *t)
{
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, buf);

	ktest_tracefs::read("events/ras/extlog_mem_event/format", buf, SIZE);
	// The offsets include padding: fru_id takes 16 bytes from 33 and ends at 49, and the 4-byte
	// fru_text locator then starts at 52, the next multiple of four.
	static const char *const fields[] = {
		"field:u32 err_seq;\toffset:16;\tsize:4;\tsigned:0;",
		"field:u8 etype;\toffset:20;\tsize:1;\tsigned:0;",
		"field:u8 sev;\toffset:21;\tsize:1;\tsigned:0;",
		"field:u64 pa;\toffset:24;\tsize:8;\tsigned:0;",
		"field:u8 pa_mask_lsb;\toffset:32;\tsize:1;\tsigned:0;",
		"field:uuid_le fru_id;\toffset:33;\tsize:16;\tsigned:0;",
		"field:__data_loc char[] fru_text;\toffset:52;\tsize:4;\tsigned:1;",
		"field:struct cper_mem_err_compact data;\toffset:56;\tsize:54;\tsigned:0;",
		"print fmt: \"{%d} %s error: %s physical addr: %016llx (mask lsb: %x) %sFRU: %pUl %.20s\", "
		"REC->err_seq, cper_severity_str(REC->sev), cper_mem_err_type_str(REC->etype), REC->pa, "
		"REC->pa_mask_lsb, cper_mem_err_unpack(p, &REC->data), &REC->fru_id, __get_str(fru_text)\n",
	};
	expect_in_order(t, buf, fields, ARRAY_SIZE(fields));

	static struct cper_sec_mem_err full, none;
	full = {};
	full.validation_bits = CPER_MEM_VALID_PA | CPER_MEM_VALID_PA_MASK | CPER_MEM_VALID_NODE | CPER_MEM_VALID_CARD |
			       CPER_MEM_VALID_RANK_NUMBER | CPER_MEM_VALID_TARGET_ID | CPER_MEM_VALID_ERROR_TYPE |
			       CPER_MEM_VALID_MODULE_HANDLE;
	full.physical_addr = 0x12345000;
	// The record keeps only the position of the mask's lowest set bit. Here that is bit 12,
	// printed as "c" and compared as 12 in the filter below.
	full.physical_addr_mask = 0xfffffffffffff000ULL;
	full.node = 1;
	full.card = 2;
	full.rank = 3;
	full.bank = 9; /* not marked valid: not printed */
	full.target_id = 0xabc;
	full.error_type = 3;
	full.mem_dev_handle = 0x1f;
	/* Members that are not marked valid stay out of the record. */
	none = full;
	// The copied address and mask are still in the structure, but with no valid bits the line
	// shows an address of all ones, a mask position of ff and an unknown type.
	none.validation_bits = 0;
	uuid_le fru = {}, zero = {};
	KTEST_ASSERT(t, uuid_le_to_bin("01234567-89ab-cdef-0011-223344556677", &fru) == 0);
	const char *long_text = "DIMM_A1_SOCKET0_CHANNEL2";

	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
	KTEST_EXPECT_EQ(t, ktest_tracefs::write("events/ras/extlog_mem_event/enable", "1"), 1L);
	trace_extlog_mem_event(&full, 7, &fru, long_text, 2);
	trace_extlog_mem_event(&none, 8, &zero, "", 9);
	/* The whole text is recorded, though the line shows 20 characters of it. */
	const char *filter = "fru_text == \"DIMM_A1_SOCKET0_CHANNEL2\" && pa_mask_lsb == 12";
	// A full-length return shows that the filter was accepted; if it were refused, the second pair
	// would not be tested against it. Error 8 fails both conditions, with its empty text and its
	// mask position of 0xff.
	KTEST_EXPECT_EQ(t, ktest_tracefs::write("events/ras/extlog_mem_event/filter", filter), (long)strlen(filter));
	trace_extlog_mem_event(&full, 7, &fru, long_text, 2);
	trace_extlog_mem_event(&none, 8, &zero, "", 9);
	// Writing "0" removes the filter, which would otherwise outlast the disabling of the event and
	// still apply when it is next enabled.
	ktest_tracefs::write("events/ras/extlog_mem_event/filter", "0");
	ktest_tracefs::write("events/ras/extlog_mem_event/enable", "0");
	ktest_tracefs::read("trace", buf, SIZE);
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);

	static const char *const lines[] = {
		"extlog_mem_event: {7} corrected error: multi-bit ECC physical addr: 0000000012345000 (mask lsb: c) "
		"node: 1 card: 2 rank: 3 target_id: 0x0000000000000abc DIMM location: not present. DMI handle: 0x001f "
		"FRU: 01234567-89ab-cdef-0011-223344556677 DIMM_A1_SOCKET0_CHAN\n",
		"extlog_mem_event: {8} unknown error: unknown physical addr: ffffffffffffffff (mask lsb: ff) "
		"FRU: 00000000-0000-0000-0000-000000000000 \n",
		"extlog_mem_event: {7} corrected error:",
	};
	expect_in_order(t, buf, lines, ARRAY_SIZE(lines));
	// The ordered check cannot show that a line is absent, so the counts do: error 7 passes both
	// times, error 8 only before the filter was set.
	KTEST_EXPECT_EQ(t, count_of(buf, "extlog_mem_event: {7}"), (size_t)2);
	KTEST_EXPECT_EQ(t, count_of(buf, "extlog_mem_event: {8}"), (size_t)1);
	kfree(buf);
}

} // namespace

KTEST_SUITE(trace_events_ras, KTEST_CASE(hardware_error_lines), KTEST_CASE(extlog_memory_error_lines));
