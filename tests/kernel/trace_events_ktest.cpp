/*
 * Trace events whose sites cannot run here, fired by hand: the Xen guest's
 * (this machine is no Xen guest) and the IOMMU fault a module's driver
 * reports, with the bounce-buffer event of a device without a DMA mask;
 * and the process, task and signal events of a program and a child run
 * for real.
 * Every event has its directory and format, and each class's line of text
 * says what its record holds, for the values at the edges of its tables.
 */
#include <varno/ktest.h>
#include <varno/cpumask.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/sprintf.h>
#include <varno/trace_events_xen.h>
#include <varno/tracing.h>
#include <varno/xen/interface.h>
#include <varno/device.h>
#include <varno/pm_qos.h>
#include <varno/pm_wakeup.h>
#include <varno/trace_events_power.h>
#include <varno/cpuhotplug.h>
#include <varno/delay.h>
#include <varno/interrupt.h>
#include <varno/printk.h>
#include <varno/workqueue.h>
#include <varno/trace_events_irq.h>
#include <varno/trace_syscalls.h>
#include <asm/ptrace.h>
#include <varno/hrtimer.h>
#include <varno/jiffies.h>
#include <varno/posix-timers.h>
#include <varno/timer.h>
#include <varno/swiotlb.h>
#include <varno/trace_events_iommu.h>
#include <varno/trace_events_swiotlb.h>
#include <asm/desc.h>
#include <varno/kstrtox.h>
#include <varno/err.h>
#include <varno/perf_event.h>
#include <varno/trace_events_printk.h>
#include <varno/module.h>
#include <varno/trace_events_hist.h>
#include <varno/trace_events_module.h>
#include <varno/tracepoint-defs.h>
#include <varno/rcupdate.h>
#include <varno/process_calls.h>
#include <varno/sched.h>
#include <varno/signal.h>
#include <varno/skbuff.h>
#include <varno/netdevice.h>
#include <varno/bottom_half.h>
#include <uapi/varno/sched.h>
#include <net/udp.h>
#include "../../net/ipv6/udp_impl.h"
#include "ktest_tracefs.h"
#include "ktest_uprog.h"
#include "ktest_child.h"
#include "../../kernel/trace/trace.h"

/* A function of its own name, for the callback line. */
extern "C" void trace_events_xen_callback(void *data);
extern "C" noinline void trace_events_xen_callback(void *data)
{
	WRITE_ONCE(*static_cast<int *>(data), 1);
}

extern struct trace_event_call event_console;

namespace {

int callback_data;

const char *const xen_events[] = {
	"xen_mc_batch", "xen_mc_issue", "xen_mc_entry", "xen_mc_entry_alloc", "xen_mc_callback",
	"xen_mc_flush_reason", "xen_mc_flush", "xen_mc_extend_args", "xen_mmu_set_pte", "xen_mmu_set_pte_atomic",
	"xen_mmu_set_pte_at", "xen_mmu_set_domain_pte", "xen_mmu_set_pmd", "xen_mmu_set_pud", "xen_mmu_set_pgd",
	"xen_mmu_ptep_modify_prot_start", "xen_mmu_ptep_modify_prot_commit", "xen_mmu_pte_clear",
	"xen_mmu_pmd_clear", "xen_mmu_pud_clear", "xen_mmu_pgd_clear", "xen_mmu_alloc_ptpage",
	"xen_mmu_release_ptpage", "xen_mmu_pgd_pin", "xen_mmu_pgd_unpin", "xen_mmu_write_cr3", "xen_mmu_flush_tlb",
	"xen_mmu_flush_tlb_all", "xen_mmu_flush_tlb_single", "xen_mmu_flush_tlb_others", "xen_cpu_write_ldt_entry",
	"xen_cpu_write_idt_entry", "xen_cpu_load_idt", "xen_cpu_write_gdt_entry", "xen_cpu_set_ldt",
};

constexpr size_t BUF = 16384;

void xen_events_have_formats(struct ktest *t)
{
	char *buf = static_cast<char *>(kmalloc(BUF, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	char path[96];
	for (const char *name : xen_events) {
		snprintf(path, sizeof(path), "events/xen/%s/format", name);
		ktest_tracefs::read(path, buf, BUF);
		KTEST_CASE_EQ(t, name, strstr(buf, "print fmt: \"") != nullptr, true);
	}
	/* Records of the header alone declare one empty field. */
	ktest_tracefs::read("events/xen/xen_mmu_flush_tlb/format", buf, BUF);
	KTEST_EXPECT(t, strstr(buf, "char x[0];\toffset:16;\tsize:0;\tsigned:1;") != nullptr);
	KTEST_EXPECT(t, strstr(buf, "print fmt: \"%s\", \"\"") != nullptr);
	ktest_tracefs::read("events/xen/xen_cpu_write_gdt_entry/format", buf, BUF);
	KTEST_EXPECT(t, strstr(buf, "u64 desc;\toffset:16;\tsize:8;\tsigned:0;") != nullptr);
	KTEST_EXPECT(t, strstr(buf, "int type;\toffset:36;\tsize:4;\tsigned:1;") != nullptr);
	/* Enumerators of this system stay names. */
	ktest_tracefs::read("events/xen/xen_mc_flush_reason/format", buf, BUF);
	KTEST_EXPECT(t, strstr(buf, "(REC->reason == XEN_MC_FL_BATCH)") != nullptr);
	kfree(buf);
}

struct multicall_entry mc = { 26, 0, { 1, 2, 3, 4, 5, 6 } };
struct multicall_entry mc_unnamed = { 11, 0, { 7, 8, 9, 10, 11, 12 } };
struct cpumask all_cpus;
struct cpumask no_cpus;
const u64 gdt_desc[2] = { 0x00af9b000000ffffULL, 0xffffffffULL };
struct desc_ptr idt_ptr = { 0xfff, 0xffffffff81234000UL };


/* Each firing and the text its line must hold. */
struct firing {
	void (*fire)();
	const char *text;
};

const firing firings[] = {
	{ [] { trace_xen_mc_batch(PARAVIRT_LAZY_MMU); }, "xen_mc_batch: start batch LAZY_MMU\n" },
	{ [] { trace_xen_mc_issue(PARAVIRT_LAZY_NONE); }, "xen_mc_issue: start batch LAZY_NONE\n" },
	{ [] { trace_xen_mc_issue(PARAVIRT_LAZY_CPU); }, "xen_mc_issue: start batch LAZY_CPU\n" },
	{ [] { trace_xen_mc_entry(&mc, 4); }, "xen_mc_entry: op 26(mmuext_op) args [1, 2, 3, 4, 0, 0]\n" },
	{ [] { trace_xen_mc_entry(&mc, 6); }, "xen_mc_entry: op 26(mmuext_op) args [1, 2, 3, 4, 5, 6]\n" },
	{ [] { trace_xen_mc_entry(&mc_unnamed, 0); }, "xen_mc_entry: op 11 args [0, 0, 0, 0, 0, 0]\n" },
	{ [] { trace_xen_mc_entry_alloc(24); }, "xen_mc_entry_alloc: alloc entry 24 arg bytes\n" },
	{ [] { trace_xen_mc_callback(trace_events_xen_callback, &callback_data); },
	  "xen_mc_callback: callback trace_events_xen_callback, data " },
	{ [] { trace_xen_mc_flush_reason(XEN_MC_FL_ARGS); }, "xen_mc_flush_reason: flush reason ARGS\n" },
	{ [] { trace_xen_mc_flush_reason((enum xen_mc_flush_reason)4); }, "xen_mc_flush_reason: flush reason ??\n" },
	{ [] { trace_xen_mc_flush(3, 40, 1); }, "xen_mc_flush: flushing 3 hypercalls, 40 arg bytes, 1 callbacks\n" },
	{ [] { trace_xen_mc_extend_args(__HYPERVISOR_mmu_update, 16, XEN_MC_XE_NO_SPACE); },
	  "xen_mc_extend_args: extending op 1(mmu_update) by 16 bytes res NO_SPACE\n" },
	{ [] { trace_xen_mc_extend_args(60, 16, (enum xen_mc_extend_args)3); },
	  "xen_mc_extend_args: extending op 60 by 16 bytes res ???\n" },
	/* Natively the platform's view of an entry is the stored value. */
	{ [] { trace_xen_mmu_set_pte(nullptr, pte_t{ 0x8000000000abc063ULL }); },
	  "pteval 8000000000abc063 (raw 8000000000abc063)\n" },
	{ [] { trace_xen_mmu_set_pte_at(nullptr, 0x7f0000001000UL, nullptr, pte_t{ 0x1063 }); },
	  "addr 7f0000001000 ptep " },
	{ [] { trace_xen_mmu_set_domain_pte(nullptr, pte_t{ 0x2063 }, 7); },
	  "pteval 0000000000002063 (raw 0000000000002063) domid 7\n" },
	{ [] { trace_xen_mmu_set_pmd(nullptr, pmd_t{ 0x3067 }); }, "pmdval 0000000000003067 (raw 0000000000003067)\n" },
	{ [] { trace_xen_mmu_set_pgd(nullptr, nullptr, pgd_t{ 0x4067 }); },
	  "pgdval 0000000000004067 (raw 0000000000004067)\n" },
	{ [] { trace_xen_mmu_alloc_ptpage(nullptr, 0x1234, 3, false); }, "pfn 1234  level 3  unpinned\n" },
	{ [] { trace_xen_mmu_release_ptpage(0x1235, 2, true); }, "xen_mmu_release_ptpage: pfn 1235  level 2  pinned\n" },
	{ [] { trace_xen_mmu_write_cr3(false, 0x5000); }, "xen_mmu_write_cr3: user cr3 5000\n" },
	{ [] { trace_xen_mmu_write_cr3(true, 0x6000); }, "xen_mmu_write_cr3: kernel cr3 6000\n" },
	{ [] { trace_xen_mmu_flush_tlb(0); }, "xen_mmu_flush_tlb: \n" },
	{ [] { trace_xen_mmu_flush_tlb_all(0); }, "xen_mmu_flush_tlb_all: \n" },
	{ [] { trace_xen_mmu_flush_tlb_single(0x7000); }, "xen_mmu_flush_tlb_single: addr 7000\n" },
	{ [] { trace_xen_mmu_flush_tlb_others(&no_cpus, nullptr, 0x1000, 0x2000); }, "xen_mmu_flush_tlb_others: ncpus 0 mm " },
	{ [] { trace_xen_mmu_flush_tlb_others(&all_cpus, nullptr, 0x1000, 0x2000); },
	  "xen_mmu_flush_tlb_others: ncpus 512 mm " },
	{ [] { trace_xen_cpu_write_ldt_entry(nullptr, 5, 0x8000000000000001ULL); },
	  "entrynum 5  entry 8000000000000001\n" },
	{ [] { trace_xen_cpu_write_idt_entry(nullptr, 14, nullptr); }, "  entrynum 14\n" },
	{ [] { trace_xen_cpu_load_idt(&idt_ptr); }, "xen_cpu_load_idt: addr ffffffff81234000\n" },
	{ [] { trace_xen_cpu_write_gdt_entry(nullptr, 8, gdt_desc, 9); }, "entrynum 8  type 9  desc 00af9b000000ffff\n" },
	{ [] { trace_xen_cpu_set_ldt(nullptr, 3); }, "  entries 3\n" },
};

void xen_lines_say_what_records_hold(struct ktest *t)
{
	static_assert(NR_CPUS == 512);
	cpumask_setall(&all_cpus);
	cpumask_clear(&no_cpus);
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	KTEST_ASSERT(t, ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC) >= 0);
	KTEST_ASSERT(t, ktest_tracefs::write("events/xen/enable", "1") == 1);
	for (const firing &f : firings)
		f.fire();
	/* Events without a firing site can be enabled; they stay silent. */
	KTEST_EXPECT_EQ(t, ktest_tracefs::write("events/xen/enable", "0"), 1L);
	trace_xen_mc_flush(9, 9, 9);

	char *buf = static_cast<char *>(kmalloc(BUF, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	ktest_tracefs::read("trace", buf, BUF);
	for (const firing &f : firings)
		KTEST_CASE_EQ(t, f.text, strstr(buf, f.text) != nullptr, true);
	KTEST_EXPECT(t, strstr(buf, "flushing 9 hypercalls") == nullptr);
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
	kfree(buf);
}


/*
 * A device of no driver, bus or class: its fault names an empty driver; a
 * bounce for a device without a mask records mask 0; a nameless device is
 * "(null)".
 */
void dma_lines_name_the_device(struct ktest *t)
{
	static struct device dev, nameless;
	dev = {};
	nameless = {};
	dev.init_name = "kt-dma-dev";
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(BUF, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
	KTEST_ASSERT(t, ktest_tracefs::write("events/iommu/enable", "1") == 1);
	KTEST_ASSERT(t, ktest_tracefs::write("events/swiotlb/enable", "1") == 1);
	trace_io_page_fault(&dev, 0x12345000UL, 0x21);
	trace_add_device_to_group(7, &nameless);
	trace_map(0x1000, 0x2000, 4096);
	trace_unmap(0x1000, 8192, 0);
	trace_swiotlb_bounced(&dev, 0xabc000, 512, SWIOTLB_FORCE);
	ktest_tracefs::write("events/iommu/enable", "0");
	ktest_tracefs::write("events/swiotlb/enable", "0");
	ktest_tracefs::read("trace", buf, BUF);
	static const char *const lines[] = {
		"io_page_fault: IOMMU: kt-dma-dev iova=0x0000000012345000 flags=0x0021\n",
		"add_device_to_group: IOMMU: groupID=7 device=(null)\n",
		"map: IOMMU: iova=0x0000000000001000 paddr=0x0000000000002000 size=4096\n",
		"unmap: IOMMU: iova=0x0000000000001000 size=8192 unmapped_size=0\n",
		"swiotlb_bounced: dev_name: kt-dma-dev dma_mask=0 dev_addr=abc000 size=512 FORCE\n",
	};
	for (const char *line : lines)
		KTEST_CASE_EQ(t, line, strstr(buf, line) != nullptr, true);
	ktest_tracefs::read("events/iommu/io_page_fault/format", buf, BUF);
	KTEST_EXPECT(t, strstr(buf, "field:__data_loc char[] driver;\toffset:20;\tsize:4;\tsigned:1;") != nullptr);
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
	kfree(buf);
}


/*
 * The "format" files of the serial-bus, GPIO, fence, DMA-mapping and thermal
 * events: the fields user tools read records by (their types, offsets and
 * signedness, where the layouts differ between look-alike classes) and the
 * print formats they format them with. "thermal" has its trip types' names
 * replaced by their values; "swiotlb" keeps its names.
 */
void bus_and_device_formats(struct ktest *t)
{
#define KT_SMBUS_PROTOCOLS                                                                                  \
	"__print_symbolic(REC->protocol, { 0, \"QUICK\" }, { 1, \"BYTE\" }, { 2, \"BYTE_DATA\" }, { 3, "     \
	"\"WORD_DATA\" }, { 4, \"PROC_CALL\" }, { 5, \"BLOCK_DATA\" }, { 6, \"I2C_BLOCK_BROKEN\" }, { 7, "  \
	"\"BLOCK_PROC_CALL\" }, { 8, \"I2C_BLOCK_DATA\" })"
	static const struct {
		const char *file;
		const char *line;
	} cases[] = {
		{ "events/i2c/i2c_read/format", "field:__u16 len;\toffset:26;\tsize:2;\tsigned:0;" },
		{ "events/i2c/i2c_read/format",
		  "print fmt: \"i2c-%d #%u a=%03x f=%04x l=%u\", REC->adapter_nr, REC->msg_nr, REC->addr, REC->flags, "
		  "REC->len\n" },
		{ "events/i2c/i2c_reply/format",
		  "print fmt: \"i2c-%d #%u a=%03x f=%04x l=%u [%*phD]\", REC->adapter_nr, REC->msg_nr, REC->addr, "
		  "REC->flags, REC->len, REC->len, __get_dynamic_array(buf)\n" },
		{ "events/i2c/i2c_result/format", "field:__s16 ret;\toffset:22;\tsize:2;\tsigned:1;" },
		{ "events/i2c/smbus_read/format", "field:__u16 flags;\toffset:20;\tsize:2;\tsigned:0;" },
		{ "events/i2c/smbus_read/format", "field:__u16 addr;\toffset:22;\tsize:2;\tsigned:0;" },
		{ "events/i2c/smbus_read/format", "field:__u32 protocol;\toffset:28;\tsize:4;\tsigned:0;" },
		{ "events/i2c/smbus_read/format", "field:__u8 buf[32 + 2];\toffset:32;\tsize:34;\tsigned:0;" },
		{ "events/i2c/smbus_read/format",
		  "print fmt: \"i2c-%d a=%03x f=%04x c=%x %s\", REC->adapter_nr, REC->addr, REC->flags, REC->command, "
		  KT_SMBUS_PROTOCOLS "\n" },
		{ "events/i2c/smbus_reply/format", "field:__u16 addr;\toffset:20;\tsize:2;\tsigned:0;" },
		{ "events/i2c/smbus_reply/format", "field:__u8 len;\toffset:25;\tsize:1;\tsigned:0;" },
		{ "events/i2c/smbus_write/format",
		  "print fmt: \"i2c-%d a=%03x f=%04x c=%x %s l=%u [%*phD]\", REC->adapter_nr, REC->addr, REC->flags, "
		  "REC->command, " KT_SMBUS_PROTOCOLS ", REC->len, REC->len, REC->buf\n" },
		{ "events/i2c/smbus_result/format", "field:__u8 read_write;\toffset:24;\tsize:1;\tsigned:0;" },
		{ "events/i2c/smbus_result/format", "field:__s16 res;\toffset:26;\tsize:2;\tsigned:1;" },
		{ "events/i2c/smbus_result/format",
		  "print fmt: \"i2c-%d a=%03x f=%04x c=%x %s %s res=%d\", REC->adapter_nr, REC->addr, REC->flags, "
		  "REC->command, " KT_SMBUS_PROTOCOLS ", REC->read_write == 0 ? \"wr\" : \"rd\", REC->res\n" },
		{ "events/spi/spi_master_idle/format", "print fmt: \"spi%d\", (int)REC->bus_num\n" },
		{ "events/spi/spi_message_submit/format", "field:struct spi_message * msg;\toffset:24;\tsize:8;\tsigned:0;" },
		{ "events/spi/spi_message_submit/format",
		  "print fmt: \"spi%d.%d %p\", (int)REC->bus_num, (int)REC->chip_select, (struct spi_message *)REC->msg\n" },
		{ "events/spi/spi_message_done/format", "field:unsigned frame;\toffset:32;\tsize:4;\tsigned:0;" },
		{ "events/spi/spi_message_done/format",
		  "print fmt: \"spi%d.%d %p len=%u/%u\", (int)REC->bus_num, (int)REC->chip_select, (struct spi_message "
		  "*)REC->msg, (unsigned)REC->actual, (unsigned)REC->frame\n" },
		{ "events/spi/spi_transfer_start/format", "field:int len;\toffset:32;\tsize:4;\tsigned:1;" },
		{ "events/spi/spi_transfer_start/format",
		  "print fmt: \"spi%d.%d %p len=%d\", (int)REC->bus_num, (int)REC->chip_select, (struct spi_message "
		  "*)REC->xfer, (int)REC->len\n" },
		{ "events/gpio/gpio_direction/format", "field:unsigned gpio;\toffset:16;\tsize:4;\tsigned:0;" },
		{ "events/gpio/gpio_direction/format",
		  "print fmt: \"%u %3s (%d)\", REC->gpio, REC->in ? \"in\" : \"out\", REC->err\n" },
		{ "events/gpio/gpio_value/format",
		  "print fmt: \"%u %3s %d\", REC->gpio, REC->get ? \"get\" : \"set\", REC->value\n" },
		{ "events/fence/fence_emit/format", "field:unsigned int context;\toffset:24;\tsize:4;\tsigned:0;" },
		{ "events/fence/fence_emit/format",
		  "print fmt: \"driver=%s timeline=%s context=%u seqno=%u\", __get_str(driver), __get_str(timeline), "
		  "REC->context, REC->seqno\n" },
		{ "events/fence/fence_annotate_wait_on/format",
		  "field:__data_loc char[] waiting_driver;\toffset:32;\tsize:4;\tsigned:1;" },
		{ "events/fence/fence_annotate_wait_on/format",
		  "field:unsigned int waiting_seqno;\toffset:44;\tsize:4;\tsigned:0;" },
		{ "events/iommu/remove_device_from_group/format",
		  "field:__data_loc char[] device;\toffset:20;\tsize:4;\tsigned:1;" },
		{ "events/iommu/unmap/format", "field:size_t unmapped_size;\toffset:32;\tsize:8;\tsigned:0;" },
		{ "events/iommu/io_page_fault/format",
		  "print fmt: \"IOMMU:%s %s iova=0x%016llx flags=0x%04x\", __get_str(driver), __get_str(device), "
		  "REC->iova, REC->flags\n" },
		{ "events/swiotlb/swiotlb_bounced/format",
		  "field:enum swiotlb_force swiotlb_force;\toffset:48;\tsize:4;\tsigned:0;" },
		{ "events/swiotlb/swiotlb_bounced/format",
		  "print fmt: \"dev_name: %s dma_mask=%llx dev_addr=%llx size=%zu %s\", __get_str(dev_name), "
		  "REC->dma_mask, (unsigned long long)REC->dev_addr, REC->size, __print_symbolic(REC->swiotlb_force, { "
		  "SWIOTLB_NORMAL, \"NORMAL\" }, { SWIOTLB_FORCE, \"FORCE\" }, { SWIOTLB_NO_FORCE, \"NO_FORCE\" })\n" },
		{ "events/thermal/thermal_zone_trip/format",
		  "field:enum thermal_trip_type trip_type;\toffset:28;\tsize:4;\tsigned:0;" },
		{ "events/thermal/thermal_zone_trip/format",
		  "print fmt: \"thermal_zone=%s id=%d trip=%d trip_type=%s\", __get_str(thermal_zone), REC->id, "
		  "REC->trip, __print_symbolic(REC->trip_type, { 3, \"CRITICAL\"}, { 2, \"HOT\"}, { 1, \"PASSIVE\"}, { 0, "
		  "\"ACTIVE\"})\n" },
		{ "events/thermal/thermal_power_cpu_limit/format", "field:unsigned int freq;\toffset:20;\tsize:4;\tsigned:0;" },
		{ "events/thermal/thermal_power_cpu_get_power/format",
		  "print fmt: \"cpus=%s freq=%lu load={%s} dynamic_power=%d static_power=%d\", __get_bitmask(cpumask), "
		  "REC->freq, __print_array(__get_dynamic_array(load), REC->load_len, 4), REC->dynamic_power, "
		  "REC->static_power\n" },
		{ "events/clk/clk_set_parent/format", "field:__data_loc char[] pname;\toffset:20;\tsize:4;\tsigned:1;" },
		{ "events/clk/clk_set_phase/format", "print fmt: \"%s %d\", __get_str(name), (int)REC->phase\n" },
	};
#undef KT_SMBUS_PROTOCOLS
	char *buf = static_cast<char *>(kmalloc(BUF, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	for (const auto &c : cases) {
		ktest_tracefs::read(c.file, buf, BUF);
		KTEST_CASE_EQ(t, c.line, strstr(buf, c.line) != nullptr, true);
	}
	kfree(buf);
}

extern "C" void kt_timer_events_fn(unsigned long data);
extern "C" noinline void kt_timer_events_fn(unsigned long data)
{
	WRITE_ONCE(*reinterpret_cast<int *>(data), 1);
}

/*
 * The "timer" events of a wheel timer started ahead and in the past and
 * cancelled, a high-resolution timer on a boot-time clock in a pinned
 * absolute mode, an interval timer set, and the tick's format with the
 * bit numbers in place of their names.
 */
void timer_lines_say_what_records_hold(struct ktest *t)
{
	static struct timer_list timer;
	static struct hrtimer hr;
	static int fired;
	constexpr size_t SIZE = 65536;
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	unsigned long start = 0;
	struct itimerval value = {}, old;
	ktest_tracefs::record_system("timer", buf, SIZE, [&] {
		setup_timer(&timer, kt_timer_events_fn, (unsigned long)&fired);
		start = jiffies;
		mod_timer(&timer, start + 10);
		mod_timer(&timer, start - 5);
		del_timer_sync(&timer);
		hrtimer_init(&hr, CLOCK_BOOTTIME, HRTIMER_MODE_ABS_PINNED);
		value.it_value.tv_sec = 100;
		value.it_interval.tv_sec = 1;
		value.it_interval.tv_usec = 5;
		KTEST_EXPECT_EQ(t, do_setitimer(ITIMER_VIRTUAL, &value, &old), 0);
		memset(&value, 0, sizeof(value));
		do_setitimer(ITIMER_VIRTUAL, &value, &old);
	});
	char l[6][128];
	snprintf(l[0], 128, "timer_init: timer=%p\n", &timer);
	snprintf(l[1], 128, "timer_start: timer=%p function=kt_timer_events_fn expires=%lu [timeout=", &timer,
		 start + 10);
	snprintf(l[2], 128, "timer_start: timer=%p function=kt_timer_events_fn expires=%lu [timeout=-", &timer,
		 start - 5);
	snprintf(l[3], 128, "timer_cancel: timer=%p\n", &timer);
	snprintf(l[4], 128, "hrtimer_init: hrtimer=%p clockid=CLOCK_MONOTONIC mode=HRTIMER_MODE_REL\n", &hr);
	snprintf(l[5], 128, "itimer_state: which=%d expires=", ITIMER_VIRTUAL);
	const char *const lines[] = { l[0], l[1], l[2], l[3], l[4], l[5], " it_value=100.0 it_interval=1.5\n" };
	KTEST_EXPECT(t, ktest_tracefs::in_order(buf, lines, ARRAY_SIZE(lines)));
	/* The first start was 10 jiffies ahead when recorded (or a tick less, if one passed). */
	const char *timeout = strstr(strstr(buf, l[1]), "[timeout=");
	KTEST_EXPECT(t, timeout && (!strncmp(timeout, "[timeout=10]", 12) || !strncmp(timeout, "[timeout=9]", 11)));
	ktest_tracefs::read("events/timer/tick_stop/format", buf, SIZE);
	KTEST_EXPECT(t, strstr(buf, "{ (1 << 0), \"POSIX_TIMER\" }") != nullptr);
	KTEST_EXPECT(t, strstr(buf, "{ (1 << 3), \"CLOCK_UNSTABLE\" }") != nullptr);
	ktest_tracefs::read("events/timer/timer_start/format", buf, SIZE);
	KTEST_EXPECT(t, strstr(buf, "field:unsigned int flags;\toffset:48;\tsize:4;\tsigned:0;") != nullptr);
	kfree(buf);
}


extern "C" void kt_work_events_fn(struct work_struct *work);
extern "C" noinline void kt_work_events_fn(struct work_struct *work)
{
	WRITE_ONCE(work->data.counter, work->data.counter);
}
extern "C" void kt_tasklet_events_fn(unsigned long data);
extern "C" noinline void kt_tasklet_events_fn(unsigned long data)
{
	WRITE_ONCE(*reinterpret_cast<int *>(data), 1);
}
extern "C" int kt_cpuhp_events_cb(unsigned int cpu);
extern "C" noinline int kt_cpuhp_events_cb(unsigned int cpu)
{
	return (int)(cpu & 0);
}

/*
 * The core services' events: a work item queued and run, a tasklet's
 * softirq raised and run, a hotplug state's callback on this processor, a
 * text handed to the consoles without its newline, and handler and
 * system-call lines from records made here.
 */
void core_lines_say_what_records_hold(struct ktest *t)
{
	static struct work_struct work;
	static struct tasklet_struct tasklet;
	static int ran;
	constexpr size_t SIZE = 131072;
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
	const char *const systems[] = { "irq", "workqueue", "cpuhp", "printk", "raw_syscalls" };
	char path[64];
	for (const char *sys : systems) {
		snprintf(path, sizeof(path), "events/%s/enable", sys);
		KTEST_CASE_EQ(t, sys, ktest_tracefs::write(path, "1"), 1L);
	}
	INIT_WORK(&work, kt_work_events_fn);
	schedule_work(&work);
	flush_work(&work);
	ran = 0;
	tasklet_init(&tasklet, kt_tasklet_events_fn, (unsigned long)&ran);
	tasklet_schedule(&tasklet);
	for (int i = 0; i < 1000 && !READ_ONCE(ran); i++)
		msleep(1);
	int state = cpuhp_setup_state(CPUHP_AP_ONLINE_DYN, "ktest:events", kt_cpuhp_events_cb, nullptr);
	KTEST_EXPECT(t, state > 0);
	pr_info("kt-console-marker\n");
	static struct irqaction action;
	action.name = "kt-irq-name";
	trace_irq_handler_entry(5, &action);
	trace_irq_handler_exit(5, &action, 0);
	struct pt_regs regs = {};
	regs.orig_ax = (unsigned long)-1L;
	regs.di = 0x11;
	regs.r9 = 0x66;
	trace_sys_enter(&regs, 39);
	trace_sys_exit(&regs, 5);
	for (const char *sys : systems) {
		snprintf(path, sizeof(path), "events/%s/enable", sys);
		ktest_tracefs::write(path, "0");
	}
	if (state > 0)
		cpuhp_remove_state((enum cpuhp_state)state);
	tasklet_kill(&tasklet);
	ktest_tracefs::read("trace", buf, SIZE);
	char l[3][128];
	snprintf(l[0], 128, "workqueue_queue_work: work struct=%p function=kt_work_events_fn workqueue=", &work);
	snprintf(l[1], 128, "workqueue_execute_start: work struct %p: function kt_work_events_fn\n", &work);
	snprintf(l[2], 128, "workqueue_execute_end: work struct %p\n", &work);
	const char *const wq_lines[] = { l[0], l[1], l[2] };
	KTEST_EXPECT(t, ktest_tracefs::in_order(buf, wq_lines, ARRAY_SIZE(wq_lines)));
	const char *const irq_lines[] = { "softirq_raise: vec=6 [action=TASKLET]\n", "softirq_entry: vec=6 [action=TASKLET]\n",
					  "softirq_exit: vec=6 [action=TASKLET]\n" };
	KTEST_EXPECT(t, ktest_tracefs::in_order(buf, irq_lines, ARRAY_SIZE(irq_lines)));
	static const char *const lines[] = {
		"(kt_cpuhp_events_cb)\n",
		"console: ",
		"kt-console-marker\n",
		"irq_handler_entry: irq=5 name=kt-irq-name\n",
		"irq_handler_exit: irq=5 ret=unhandled\n",
		"sys_enter: NR 39 (11, 0, 0, 0, 0, 66)\n",
		"sys_exit: NR -1 = 5\n",
	};
	KTEST_EXPECT(t, ktest_tracefs::in_order(buf, lines, ARRAY_SIZE(lines)));
	/* The hotplug step's line: CPU 0 in four digits, states in three columns. */
	KTEST_EXPECT(t, strstr(buf, "cpuhp_enter: cpu: 0000 target: ") != nullptr);
	KTEST_EXPECT(t, strstr(buf, "cpuhp_exit:  cpu: 0000  state: ") != nullptr);
	ktest_tracefs::read("events/irq/softirq_entry/format", buf, SIZE);
	KTEST_EXPECT(t, strstr(buf, "{ 6, \"TASKLET\" }") != nullptr);
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
	kfree(buf);
}


/*
 * The "power" events: a system-wide QoS request added, updated, timed and
 * removed with the aggregate's moves; a device request; a wakeup source
 * held and released; a suspend phase's pair; a device callback of a
 * device without driver or parent, and with no callback text; idle.
 */
void power_lines_say_what_records_hold(struct ktest *t)
{
	static struct pm_qos_request req;
	static struct device dev;
	constexpr size_t SIZE = 131072;
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	dev = {};
	dev.init_name = "kt-pm-dev";
	struct wakeup_source *ws = wakeup_source_register("kt-wakeup");
	KTEST_ASSERT(t, ws);
	ktest_tracefs::record_system("power", buf, SIZE, [&] {
		memset(&req, 0, sizeof(req));
		pm_qos_add_request(&req, PM_QOS_CPU_DMA_LATENCY, 1234567);
		pm_qos_update_request(&req, 1234568);
		pm_qos_update_request_timeout(&req, 1234569, 100000);
		pm_qos_remove_request(&req);
		__pm_stay_awake(ws);
		__pm_relax(ws);
		trace_suspend_resume("kt_phase", 3, true);
		trace_suspend_resume("kt_phase", 3, false);
		trace_device_pm_callback_start(&dev, nullptr, 0x0002);
		trace_device_pm_callback_end(&dev, -5);
		trace_dev_pm_qos_add_request("kt-pm-dev", 2, 7);
		trace_pm_qos_add_request(4, 9);
		trace_pm_qos_update_flags(PM_QOS_UPDATE_REQ, 0x10, 0x30);
		msleep(5);
	});
	static const char *const lines[] = {
		"pm_qos_add_request: pm_qos_class=CPU_DMA_LATENCY value=1234567\n",
		"pm_qos_update_target: action=ADD_REQ prev_value=",
		"pm_qos_update_request: pm_qos_class=CPU_DMA_LATENCY value=1234568\n",
		"pm_qos_update_request_timeout: pm_qos_class=CPU_DMA_LATENCY value=1234569, timeout_us=100000\n",
		"pm_qos_remove_request: pm_qos_class=CPU_DMA_LATENCY value=-1\n",
		"pm_qos_update_target: action=REMOVE_REQ prev_value=",
		"wakeup_source_activate: kt-wakeup state=0x",
		"wakeup_source_deactivate: kt-wakeup state=0x",
		"suspend_resume: kt_phase[3] begin\n",
		"suspend_resume: kt_phase[3] end\n",
		"device_pm_callback_start:  kt-pm-dev, parent: none, none [suspend]\n",
		"device_pm_callback_end:  kt-pm-dev, err=-5\n",
		"dev_pm_qos_add_request: device=kt-pm-dev type=0x2 new_value=7\n",
		"pm_qos_add_request: pm_qos_class=0x4 value=9\n",
		"pm_qos_update_flags: action=UPDATE_REQ prev_value=0x10 curr_value=0x30\n",
	};
	KTEST_EXPECT(t, ktest_tracefs::in_order(buf, lines, ARRAY_SIZE(lines)));
	/* The processor idled meanwhile: it recorded leaving its idle state. */
	KTEST_EXPECT(t, strstr(buf, "cpu_idle: state=4294967295 cpu_id=") != nullptr);
	ktest_tracefs::read("events/power/pm_qos_update_flags/format", buf, SIZE);
	KTEST_EXPECT(t, strstr(buf, "prev_value=0x%x") != nullptr);
	wakeup_source_unregister(ws);
	kfree(buf);
}

/* The trace's text after a run of fire() with the events named "system/event" on (size bytes of it, in buf). */
template <size_t N, typename Fire>
void record_events(struct ktest *t, const char *const (&events)[N], char *buf, size_t size, Fire fire)
{
	char path[96];
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
	for (const char *ev : events) {
		snprintf(path, sizeof(path), "events/%s/enable", ev);
		KTEST_CASE_EQ(t, ev, ktest_tracefs::write(path, "1"), 1L);
	}
	fire();
	for (const char *ev : events) {
		snprintf(path, sizeof(path), "events/%s/enable", ev);
		ktest_tracefs::write(path, "0");
	}
	ktest_tracefs::read("trace", buf, size);
	ktest_tracefs::write("trace", "", O_WRONLY | O_TRUNC);
}

/*
 * A program's life as the process events tell it: the new process runs
 * the program's file under the number it was forked with, its parent's
 * wait names that number, and the dead task is freed a grace period after
 * it was reaped, under the program's name.
 */
void process_lines_follow_a_program(struct ktest *t)
{
	static const char *const events[] = { "sched/sched_process_exec", "sched/sched_process_wait",
					      "sched/sched_process_free", "tlb/tlb_flush" };
	constexpr size_t SIZE = 65536;
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	int ran = -1, status = -1;
	record_events(t, events, buf, SIZE, [&] {
		ktest_uprog::Runner runner;
		ktest_uprog::Result r = {};
		/* It checks that it runs under its file's name. */
		static const char *const args[] = { "comm", "exec_target", nullptr };
		if (runner.ok()) {
			ran = runner.run("exec_target", args, &r);
			status = r.status;
		}
		/* The dead task's free runs from an RCU callback. */
		rcu_barrier();
	});
	KTEST_EXPECT_EQ(t, ran, 0);
	KTEST_EXPECT_EQ(t, status, 0);

	const char exec[] = "sched_process_exec: filename=/uprog/exec_target pid=";
	const char *at = strstr(buf, exec);
	KTEST_ASSERT(t, at);
	char *end;
	long pid = simple_strtol(at + strlen(exec), &end, 10);
	KTEST_EXPECT(t, pid > 1);
	char l[3][96];
	/* A process that is no thread of a group keeps its number across exec. */
	snprintf(l[0], sizeof(l[0]), " old_pid=%ld\n", pid);
	KTEST_EXPECT(t, !strncmp(end, l[0], strlen(l[0])));
	snprintf(l[1], sizeof(l[1]), "sched_process_wait: comm=%s pid=%ld prio=%d\n", current->comm, pid,
		 current->prio);
	snprintf(l[2], sizeof(l[2]), "sched_process_free: comm=exec_target pid=%ld prio=", pid);
	KTEST_EXPECT(t, strstr(buf, l[1]) != nullptr);
	KTEST_EXPECT(t, strstr(buf, l[2]) != nullptr);
	/* Switching to the program's address space loads its tables whole. */
	KTEST_EXPECT(t, strstr(buf, "tlb_flush: pages:-1 reason:flush on task switch (0)\n") != nullptr);

	ktest_tracefs::read("events/sched/sched_process_exec/format", buf, SIZE);
	KTEST_EXPECT(t, strstr(buf, "field:__data_loc char[] filename;\toffset:16;\tsize:4;\tsigned:1;") != nullptr);
	KTEST_EXPECT(t, strstr(buf, "field:pid_t old_pid;\toffset:24;\tsize:4;\tsigned:1;") != nullptr);
	KTEST_EXPECT(t, strstr(buf, "print fmt: \"filename=%s pid=%d old_pid=%d\", __get_str(filename), REC->pid, "
				    "REC->old_pid") != nullptr);
	ktest_tracefs::read("events/tlb/tlb_flush/format", buf, SIZE);
	KTEST_EXPECT(t, strstr(buf, "__print_symbolic(REC->reason, { 0, \"flush on task switch\" }, { 1, ") != nullptr);
	kfree(buf);
}

/*
 * A child of the suite as the task and signal events tell it: its
 * creation with its clone flags, a name too long for the task's 16 bytes
 * (cut to 15 characters), and a kernel signal sent to it twice: queued,
 * then found pending.
 */
void task_and_signal_lines_follow_a_child(struct ktest *t)
{
	static const char *const events[] = { "task/task_newtask", "task/task_rename", "signal/signal_generate" };
	constexpr size_t SIZE = 65536;
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	char parent[TASK_COMM_LEN];
	memcpy(parent, current->comm, sizeof(parent));
	int child = 0, sent[2] = { -1, -1 };
	int code = -1;
	record_events(t, events, buf, SIZE, [&] {
		code = ktest_child::run_in_child([&] {
			child = current->pid;
			__set_task_comm(current, "kt_renamed_child_0123", false);
			allow_signal(SIGUSR1);
			sent[0] = send_sig_info(SIGUSR1, SEND_SIG_PRIV, current);
			sent[1] = send_sig_info(SIGUSR1, SEND_SIG_PRIV, current);
			flush_signals(current);
			return 0;
		});
	});
	KTEST_EXPECT_EQ(t, code, 0);
	KTEST_EXPECT_EQ(t, sent[0], 0);
	KTEST_EXPECT_EQ(t, sent[1], 0);

	char l[4][128];
	snprintf(l[0], sizeof(l[0]), "task_newtask: pid=%d comm=%s clone_flags=", child, parent);
	const char *at = strstr(buf, l[0]);
	KTEST_ASSERT(t, at);
	unsigned long flags = simple_strtoul(at + strlen(l[0]), nullptr, 16);
	const unsigned long want = CLONE_FS | CLONE_FILES | SIGCHLD;
	KTEST_EXPECT_EQ(t, flags & want, want);
	snprintf(l[1], sizeof(l[1]), "task_rename: pid=%d oldcomm=%s newcomm=kt_renamed_chil oom_score_adj=0\n", child,
		 parent);
	/* The kernel's own information reads as code 128 (SI_KERNEL). */
	snprintf(l[2], sizeof(l[2]), "signal_generate: sig=%d errno=0 code=128 comm=kt_renamed_chil pid=%d grp=0 res=0\n",
		 SIGUSR1, child);
	snprintf(l[3], sizeof(l[3]), "signal_generate: sig=%d errno=0 code=128 comm=kt_renamed_chil pid=%d grp=0 res=2\n",
		 SIGUSR1, child);
	const char *const lines[] = { l[0], l[1], l[2], l[3] };
	KTEST_EXPECT(t, ktest_tracefs::in_order(buf, lines, ARRAY_SIZE(lines)));

	ktest_tracefs::read("events/signal/signal_generate/format", buf, SIZE);
	KTEST_EXPECT(t, strstr(buf, "field:int errno;\toffset:20;\tsize:4;\tsigned:1;") != nullptr);
	KTEST_EXPECT(t, strstr(buf, "field:int result;\toffset:52;\tsize:4;\tsigned:1;") != nullptr);
	ktest_tracefs::read("events/task/task_rename/format", buf, SIZE);
	KTEST_EXPECT(t, strstr(buf, "field:short oom_score_adj;\toffset:52;\tsize:2;\tsigned:1;") != nullptr);
	kfree(buf);
}
/* A buffer dropped names its protocol in host order; one consumed only its address. */
void skb_lines_name_the_buffer(struct ktest *t)
{
	static const char *const events[] = { "skb/kfree_skb", "skb/consume_skb" };
	constexpr size_t SIZE = 16384;
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	struct sk_buff *dropped = alloc_skb(64, GFP_KERNEL), *used = alloc_skb(64, GFP_KERNEL);
	/* Freed from interrupt context: the transmit softirq frees them and tells it. */
	struct sk_buff *irq_dropped = alloc_skb(64, GFP_KERNEL), *irq_used = alloc_skb(64, GFP_KERNEL);
	KTEST_ASSERT(t, dropped && used && irq_dropped && irq_used);
	dropped->protocol = __builtin_bswap16(0x86dd);
	irq_dropped->protocol = __builtin_bswap16(0x0800);
	char l[4][96];
	snprintf(l[0], sizeof(l[0]), "kfree_skb: skbaddr=%p protocol=34525 location=", dropped);
	snprintf(l[1], sizeof(l[1]), "consume_skb: skbaddr=%p\n", used);
	snprintf(l[2], sizeof(l[2]), "kfree_skb: skbaddr=%p protocol=2048 location=", irq_dropped);
	snprintf(l[3], sizeof(l[3]), "consume_skb: skbaddr=%p\n", irq_used);
	record_events(t, events, buf, SIZE, [&] {
		kfree_skb(dropped);
		consume_skb(used);
		/*
		 * Queued last, freed first, when both are on the queue before
		 * anyone takes it. The raise also marks the softirq thread, and a
		 * tick between the two (its RCU work, say) can let that thread in
		 * to free the first alone: with interrupts off nothing comes between.
		 */
		local_bh_disable();
		local_irq_disable();
		__dev_kfree_skb_irq(irq_used, SKB_REASON_CONSUMED);
		__dev_kfree_skb_irq(irq_dropped, SKB_REASON_DROPPED);
		local_irq_enable();
		local_bh_enable();
	});
	const char *const lines[] = { l[0], l[1], l[2], l[3] };
	KTEST_EXPECT(t, ktest_tracefs::in_order(buf, lines, ARRAY_SIZE(lines)));
	ktest_tracefs::read("events/skb/kfree_skb/format", buf, SIZE);
	KTEST_EXPECT(t, strstr(buf, "field:unsigned short protocol;\toffset:32;\tsize:2;\tsigned:0;") != nullptr);
	kfree(buf);
}

/*
 * A datagram that the reader's buffer cannot take is dropped where the
 * receive call gave up, peeked or read: the drop names that call.
 */
void udp_drops_name_the_reader(struct ktest *t)
{
	static const char *const events[] = { "skb/kfree_skb" };
	constexpr size_t SIZE = 65536;
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	int ran = -1, status = -1;
	record_events(t, events, buf, SIZE, [&] {
		ktest_uprog::Runner runner;
		ktest_uprog::Result r = {};
		static const char *const args[] = { "udp_copy_fault", nullptr };
		if (runner.ok()) {
			ran = runner.run("udp_copy_fault", args, &r);
			status = r.status;
		}
	});
	KTEST_EXPECT_EQ(t, ran, 0);
	KTEST_EXPECT_EQ(t, status, 0);
	char v4[48], v6[48];
	snprintf(v4, sizeof(v4), "location=%p\n", (void *)udp_recvmsg);
	snprintf(v6, sizeof(v6), "location=%p\n", (void *)udpv6_recvmsg);
	auto count = [&](const char *frag) {
		int n = 0;
		for (const char *at = buf; (at = strstr(at, frag)); at += strlen(frag))
			n++;
		return n;
	};
	/* The peek and the read of each family. */
	KTEST_EXPECT_EQ(t, count(v4), 2);
	KTEST_EXPECT_EQ(t, count(v6), 2);
	kfree(buf);
}

/*
 * Every event's line of text ends exactly once: printed from a record of
 * its own type (zero fields, empty dynamic fields), the text holds one
 * newline, at its end. Only aer_event's own format ends in a newline, so
 * its line is followed by an empty one.
 */
void every_event_ends_its_line_once(struct ktest *t)
{
	constexpr size_t REC = 1024, EMPTY_AT = 1000;
	static const char *const own_empty_line[] = { "aer_event" };
	struct trace_iterator *iter = static_cast<struct trace_iterator *>(kzalloc(sizeof(*iter), GFP_KERNEL));
	auto *rec = static_cast<unsigned char *>(kzalloc(REC, GFP_KERNEL));
	KTEST_ASSERT(t, iter && rec);
	int checked = 0;
	MutexGuard guard(event_mutex);
	trace_event_read_lock();
	struct trace_event_file *file;
	list_for_each_entry(file, &global_trace.events, list) {
		struct trace_event_call *call = file->event_call;
		if (!call->output || call->print || !call->event.funcs || !call->event.funcs->trace)
			continue;
		memset(rec, 0, REC);
		reinterpret_cast<struct trace_entry *>(rec)->type = (unsigned short)call->event.type;
		struct ftrace_event_field *field;
		list_for_each_entry(field, trace_get_fields(call), link) {
			if (!strncmp(field->type, "__data_loc ", 11) && field->offset + 4 <= (int)EMPTY_AT) {
				u32 loc = EMPTY_AT;
				memcpy(rec + field->offset, &loc, sizeof(loc));
			}
		}
		memset(iter, 0, sizeof(*iter));
		iter->tr = &global_trace;
		iter->ent = reinterpret_cast<struct trace_entry *>(rec);
		trace_seq_init(&iter->seq);
		trace_seq_init(&iter->tmp_seq);
		enum print_line_t ret = call->event.funcs->trace(iter, 0, &call->event);
		const char *name = trace_event_name(call);
		KTEST_CASE_EQ(t, name, (int)ret, (int)TRACE_TYPE_HANDLED);
		unsigned len = trace_seq_used(&iter->seq);
		const char *text = reinterpret_cast<const char *>(iter->seq.buffer);
		int newlines = 0;
		for (unsigned i = 0; i < len; i++)
			newlines += text[i] == '\n';
		bool empty_line = false;
		for (const char *own : own_empty_line)
			empty_line |= !strcmp(name, own);
		KTEST_CASE_EQ(t, name, newlines, empty_line ? 2 : 1);
		KTEST_CASE_EQ(t, name, len > 0 && text[len - 1] == '\n', true);
		if (empty_line)
			KTEST_CASE_EQ(t, name, len > 1 && text[len - 2] == '\n', true);
		checked++;
	}
	trace_event_read_unlock();
	guard.unlock();
	/* The image's generated events and the core's scheduler events, at least. */
	KTEST_EXPECT(t, checked >= 300);
	kfree(rec);
	kfree(iter);

	/* So in the trace file too: a child's lines follow one another, no empty line between them. */
	static const char *const events[] = { "sched/sched_process_fork", "task/task_newtask", "sched/sched_process_exit" };
	constexpr size_t SIZE = 16384;
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	KTEST_ASSERT(t, buf);
	record_events(t, events, buf, SIZE, [] { ktest_child::run_in_child([] { return 0; }); });
	KTEST_EXPECT(t, strstr(buf, ": sched_process_fork: ") && strstr(buf, ": task_newtask: ") &&
				strstr(buf, ": sched_process_exit: "));
	KTEST_EXPECT(t, !strstr(buf, "\n\n"));
	kfree(buf);
}

/* The idle loop's cpu_idle sites run where RCU does not watch: each firing makes it watch for the probes. */
struct idle_watch {
	unsigned long calls;
	unsigned long unwatched;
};

void probe_idle_watch(void *data, unsigned int state, unsigned int cpu_id)
{
	auto *w = static_cast<struct idle_watch *>(data);

	__atomic_add_fetch(&w->calls, 1, __ATOMIC_RELAXED);
	if (!rcu_is_watching())
		__atomic_add_fetch(&w->unwatched, 1, __ATOMIC_RELAXED);
}

void idle_events_fire_with_rcu_watching(struct ktest *t)
{
	struct idle_watch w = {};

	KTEST_ASSERT(t, register_trace_cpu_idle(probe_idle_watch, &w) == 0);
	/* Sleeping lets this CPU go idle a few times. */
	for (int i = 0; i < 5 && __atomic_load_n(&w.calls, __ATOMIC_RELAXED) < 4; i++)
		msleep(20);
	unregister_trace_cpu_idle(probe_idle_watch, &w);
	/* Probes run with preemption off: after a grace period none is left in this one. */
	synchronize_sched();
	KTEST_EXPECT(t, w.calls > 0);
	KTEST_EXPECT_EQ(t, w.unwatched, 0UL);
}

/*
 * The tracepoints that loadable modules fire or probe stand in the
 * kernel's table of exported symbols, each as the tracepoint of its name.
 */
void exported_tracepoints_reach_modules(struct ktest *t)
{
	static const char *const exported[] = {
		"add_device_to_group", "attach_device_to_domain", "block_bio_complete", "block_bio_remap",
		"block_rq_remap", "block_split", "block_unplug", "cpu_frequency", "cpu_idle",
		"detach_device_from_domain", "extlog_mem_event", "fence_annotate_wait_on", "fence_emit",
		"fib6_table_lookup", "io_page_fault", "kfree", "kfree_skb", "kmalloc", "kmalloc_node",
		"kmem_cache_alloc", "kmem_cache_alloc_node", "kmem_cache_free", "map", "mc_event", "module_get",
		"napi_poll", "powernv_throttle", "rdpmc", "read_msr", "remove_device_from_group", "rpm_idle",
		"rpm_resume", "rpm_return_int", "rpm_suspend", "suspend_resume", "unmap", "wbc_writepage",
		"write_msr",
	};
	for (const char *name : exported) {
		char sym_name[64];
		snprintf(sym_name, sizeof(sym_name), "__tracepoint_%s", name);
		const struct kernel_symbol *sym = find_symbol(sym_name, nullptr, nullptr);
		KTEST_CASE_EQ(t, name, sym != nullptr, true);
		if (sym)
			KTEST_CASE_EQ(t, name, strcmp(reinterpret_cast<const struct tracepoint *>(sym->value)->name, name), 0);
	}
}

/* The raw records a perf event samples of the console event, of texts that start with "ktperf". */
struct raw_seen {
	int n;
	u32 size[4];
	u32 loc[4];
	char msg[4][8];
	char last;
};
constinit raw_seen raw_samples;

void on_console_sample(struct perf_event *, struct perf_sample_data *data, struct pt_regs *)
{
	if (!data->raw || data->raw->size < 24)
		return;
	auto *rec = static_cast<const char *>(data->raw->data);
	u32 loc;
	memcpy(&loc, rec + 16, sizeof(loc));
	if ((loc & 0xffff) + (loc >> 16) > data->raw->size || strncmp(rec + (loc & 0xffff), "ktperf", 6))
		return;
	int i = raw_samples.n++;
	if (i >= 4)
		return;
	raw_samples.size[i] = data->raw->size;
	raw_samples.loc[i] = loc;
	memcpy(raw_samples.msg[i], rec + (loc & 0xffff), 7);
	raw_samples.last = rec[(loc & 0xffff) + (loc >> 16) - 2];
}

/*
 * A perf event samples each record whole, however long, up to the scratch
 * buffer's 2048 bytes; the size perf reports makes size word and record a
 * multiple of 8 bytes.
 */
void perf_samples_long_records_whole(struct ktest *t)
{
	static char text[1200];
	memset(text, 'y', sizeof(text));
	memcpy(text, "ktperf", 6);
	raw_samples = {};

	struct perf_event_attr attr = {};
	attr.type = PERF_TYPE_TRACEPOINT;
	attr.size = sizeof(attr);
	attr.config = (u64)event_console.event.type;
	attr.sample_period = 1;
	attr.sample_type = PERF_SAMPLE_RAW;
	struct perf_event *event = perf_event_create_kernel_counter(&attr, -1, current, on_console_sample, nullptr);
	KTEST_ASSERT(t, !IS_ERR(event));
	static const struct {
		size_t len;
		u32 size;
	} rows[] = {
		/* 20 bytes, the text and its NUL: 31, padded to 36. */
		{ 10, 36 },
		/* 621 bytes: 628. */
		{ 600, 628 },
		/* 1201 bytes: 1204. */
		{ 1181, 1204 },
	};
	for (const auto &r : rows) {
		text[r.len - 1] = 'z';
		trace_console(text, r.len);
		text[r.len - 1] = 'y';
	}
	perf_event_release_kernel_counter(event);
	KTEST_EXPECT_EQ(t, raw_samples.n, (int)ARRAY_SIZE(rows));
	for (int i = 0; i < raw_samples.n && i < (int)ARRAY_SIZE(rows); i++) {
		KTEST_EXPECT_EQ(t, raw_samples.size[i], rows[i].size);
		KTEST_EXPECT_EQ(t, raw_samples.loc[i], (u32)((rows[i].len + 1) << 16 | 20));
		KTEST_EXPECT_EQ(t, strncmp(raw_samples.msg[i], "ktperfy", 7), 0);
	}
	/* The last text's final character made it into the record. */
	KTEST_EXPECT_EQ(t, raw_samples.last, 'z');
}

/*
 * The "module" and "hist" events: a module of the case's own (no module is
 * loaded for it) fired by hand for its load with taint bits in and out of
 * the letters' table and without any, its free, a request of no name, and
 * references taken and dropped through the loader's calls down to 0; a
 * timer expiry with a sleeper and without one, and the expiry of a sleep
 * of this task's own.
 */
void module_and_hist_lines(struct ktest *t)
{
	static const char *const events[] = { "module", "hist/hrtimer_interrupt" };
	constexpr size_t SIZE = 65536;
	KTEST_ASSERT(t, tracing_update_buffers() >= 0);
	char *buf = static_cast<char *>(kmalloc(SIZE, GFP_KERNEL));
	auto *mod = static_cast<struct module *>(kzalloc(sizeof(struct module), GFP_KERNEL));
	KTEST_ASSERT(t, buf && mod);
	strscpy(mod->name, "kt_trmod", sizeof(mod->name));
	mod->state = MODULE_STATE_LIVE;
	const unsigned long site = (unsigned long)&trace_events_xen_callback;
	record_events(t, events, buf, SIZE, [&] {
		mod->taints = (1U << 12) | (1U << 13) | (1U << 3);
		trace_module_load(mod);
		mod->taints = 0;
		trace_module_load(mod);
		mod->taints = (1U << 1) | (1U << 10);
		trace_module_load(mod);
		trace_module_request(nullptr, true, site);
		atomic_set(&mod->refcnt, 3);
		trace_module_get(mod, site);
		atomic_set(&mod->refcnt, 1);
		__module_get(mod);
		module_put(mod);
		module_put(mod);
		trace_module_free(mod);
		trace_hrtimer_interrupt(0, -5, current, nullptr);
		trace_hrtimer_interrupt(0, 1200, current, current);
		/* A sleep of this task's own: the expiry names it as the timer's thread. */
		usleep_range(500, 1000);
	});
	char sleeper[96], none[96];
	snprintf(sleeper, sizeof(sleeper), "cpu=0 offset=1200 curr=%s[%d] thread=%s[%d]\n", current->comm, current->prio,
		 current->comm, current->prio);
	snprintf(none, sizeof(none), "cpu=0 offset=-5 curr=%s[%d] thread=<none>[-1]\n", current->comm, current->prio);
	char slept[64];
	snprintf(slept, sizeof(slept), " thread=%s[%d]\n", current->comm, current->prio);
	const ktest_tracefs::line_step steps[] = {
		{ { "module_load: kt_trmod OE0x8\n" } },
		{ { "module_load: kt_trmod \n" } },
		{ { "module_load: kt_trmod FC\n" } },
		{ { "module_request: (null) wait=1 call_site=trace_events_xen_callback\n" } },
		{ { "module_get: kt_trmod call_site=trace_events_xen_callback refcnt=3\n" } },
		{ { "module_get: kt_trmod call_site=", " refcnt=2\n" } },
		{ { "module_put: kt_trmod call_site=", " refcnt=1\n" } },
		{ { "module_put: kt_trmod call_site=", " refcnt=0\n" } },
		{ { "module_free: kt_trmod\n" } },
		{ { "hrtimer_interrupt: ", none } },
		{ { "hrtimer_interrupt: ", sleeper } },
		{ { "hrtimer_interrupt: cpu=", " offset=", slept } },
	};
	KTEST_EXPECT(t, ktest_tracefs::lines_in_order(buf, steps, ARRAY_SIZE(steps)));

	static const struct {
		const char *file;
		const char *text;
	} formats[] = {
		{ "events/module/module_load/format",
		  "print fmt: \"%s %s\", __get_str(name), __print_flags(REC->taints, \"\", { (1UL << 12), \"O\" }, "
		  "{ (1UL << 1), \"F\" }, { (1UL << 10), \"C\" }, { (1UL << 13), \"E\" })\n" },
		{ "events/module/module_load/format", "field:__data_loc char[] name;\toffset:20;\tsize:4;\tsigned:1;" },
		{ "events/module/module_put/format", "field:int refcnt;\toffset:24;\tsize:4;\tsigned:1;" },
		{ "events/module/module_put/format",
		  "print fmt: \"%s call_site=%ps refcnt=%d\", __get_str(name), (void *)REC->ip, REC->refcnt\n" },
		{ "events/module/module_request/format", "field:bool wait;\toffset:24;\tsize:1;\tsigned:0;" },
		{ "events/module/module_request/format", "field:__data_loc char[] name;\toffset:28;\tsize:4;\tsigned:1;" },
		{ "events/module/module_free/format", "print fmt: \"%s\", __get_str(name)\n" },
		{ "events/hist/hrtimer_interrupt/format", "field:long long offset;\toffset:24;\tsize:8;\tsigned:1;" },
		{ "events/hist/hrtimer_interrupt/format", "field:char tcomm[16];\toffset:52;\tsize:16;\tsigned:1;" },
		{ "events/hist/hrtimer_interrupt/format", "field:int tprio;\toffset:68;\tsize:4;\tsigned:1;" },
	};
	for (const auto &f : formats) {
		ktest_tracefs::read(f.file, buf, SIZE);
		KTEST_CASE_EQ(t, f.text, strstr(buf, f.text) != nullptr, true);
	}
	kfree(mod);
	kfree(buf);
}

} // namespace

KTEST_SUITE(trace_events, KTEST_CASE(idle_events_fire_with_rcu_watching), KTEST_CASE(every_event_ends_its_line_once), KTEST_CASE(xen_events_have_formats), KTEST_CASE(xen_lines_say_what_records_hold),
	    KTEST_CASE(dma_lines_name_the_device), KTEST_CASE(bus_and_device_formats),
	    KTEST_CASE(timer_lines_say_what_records_hold),
	    KTEST_CASE(core_lines_say_what_records_hold), KTEST_CASE(power_lines_say_what_records_hold),
	    KTEST_CASE(process_lines_follow_a_program), KTEST_CASE(task_and_signal_lines_follow_a_child),
	    KTEST_CASE(skb_lines_name_the_buffer), KTEST_CASE(exported_tracepoints_reach_modules),
	    KTEST_CASE(perf_samples_long_records_whole), KTEST_CASE(udp_drops_name_the_reader),
	    KTEST_CASE(module_and_hist_lines));
