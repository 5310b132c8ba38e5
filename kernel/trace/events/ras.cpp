/*
 * Trace events of hardware errors: the machine-check records (system
 * "mce"), and PCI Express errors, memory-failure recovery and memory
 * controller reports (system "ras").
 */
#include "../trace_event_class.h"

#include <varno/trace_events_ras.h>
#include <varno/bitops.h>
#include <varno/cper.h>
#include <varno/hwpoison.h>
#include <uapi/varno/mce.h>

namespace {

const char MCE[] = "mce";
const char RAS[] = "ras";

/* ---- machine-check records ---- */

struct trace_event_raw_mce_record {
	struct trace_entry ent;
	u64 mcgcap;
	u64 mcgstatus;
	u64 status;
	u64 addr;
	u64 misc;
	u64 synd;
	u64 ipid;
	u64 ip;
	u64 tsc;
	u64 walltime;
	u32 cpu;
	u32 cpuid;
	u32 apicid;
	u32 socketid;
	u8 cs;
	u8 bank;
	u8 cpuvendor;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_mce_record) == 120 &&
	      __builtin_offsetof(trace_event_raw_mce_record, cpuvendor) == 114);

void fill_mce_record(trace_event_raw_mce_record *e, struct mce *m)
{
	e->mcgcap = m->mcgcap;
	e->mcgstatus = m->mcgstatus;
	e->status = m->status;
	e->addr = m->addr;
	e->misc = m->misc;
	e->synd = m->synd;
	e->ipid = m->ipid;
	e->ip = m->ip;
	e->tsc = m->tsc;
	e->walltime = m->time;
	e->cpu = m->extcpu;
	e->cpuid = m->cpuid;
	e->apicid = m->apicid;
	e->socketid = m->socketid;
	e->cs = m->cs;
	e->bank = m->bank;
	e->cpuvendor = m->cpuvendor;
}
void output_mce_record(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_mce_record>(ent);
	trace_seq_printf(s,
			 "CPU: %d, MCGc/s: %llx/%llx, MC%d: %016llx, IPID: %016llx, ADDR/MISC/SYND: %016llx/%016llx/%016llx, "
			 "RIP: %02x:<%016llx>, TSC: %llx, PROCESSOR: %u:%x, TIME: %llu, SOCKET: %u, APIC: %x\n",
			 (int)e->cpu, (unsigned long long)e->mcgcap, (unsigned long long)e->mcgstatus, e->bank,
			 (unsigned long long)e->status, (unsigned long long)e->ipid, (unsigned long long)e->addr,
			 (unsigned long long)e->misc, (unsigned long long)e->synd, e->cs, (unsigned long long)e->ip,
			 (unsigned long long)e->tsc, e->cpuvendor, e->cpuid, (unsigned long long)e->walltime, e->socketid,
			 e->apicid);
}
const struct ftrace_event_field mce_record_fields[] = {
	TRACE_FIELD(trace_event_raw_mce_record, "u64", mcgcap, 0),
	TRACE_FIELD(trace_event_raw_mce_record, "u64", mcgstatus, 0),
	TRACE_FIELD(trace_event_raw_mce_record, "u64", status, 0),
	TRACE_FIELD(trace_event_raw_mce_record, "u64", addr, 0),
	TRACE_FIELD(trace_event_raw_mce_record, "u64", misc, 0),
	TRACE_FIELD(trace_event_raw_mce_record, "u64", synd, 0),
	TRACE_FIELD(trace_event_raw_mce_record, "u64", ipid, 0),
	TRACE_FIELD(trace_event_raw_mce_record, "u64", ip, 0),
	TRACE_FIELD(trace_event_raw_mce_record, "u64", tsc, 0),
	TRACE_FIELD(trace_event_raw_mce_record, "u64", walltime, 0),
	TRACE_FIELD(trace_event_raw_mce_record, "u32", cpu, 0),
	TRACE_FIELD(trace_event_raw_mce_record, "u32", cpuid, 0),
	TRACE_FIELD(trace_event_raw_mce_record, "u32", apicid, 0),
	TRACE_FIELD(trace_event_raw_mce_record, "u32", socketid, 0),
	TRACE_FIELD(trace_event_raw_mce_record, "u8", cs, 0),
	TRACE_FIELD(trace_event_raw_mce_record, "u8", bank, 0),
	TRACE_FIELD(trace_event_raw_mce_record, "u8", cpuvendor, 0),
};
const char print_fmt_mce_record[] =
	"\"CPU: %d, MCGc/s: %llx/%llx, MC%d: %016Lx, IPID: %016Lx, ADDR/MISC/SYND: %016Lx/%016Lx/%016Lx, RIP: "
	"%02x:<%016Lx>, TSC: %llx, PROCESSOR: %u:%x, TIME: %llu, SOCKET: %u, APIC: %x\", REC->cpu, REC->mcgcap, "
	"REC->mcgstatus, REC->bank, REC->status, REC->ipid, REC->addr, REC->misc, REC->synd, REC->cs, REC->ip, "
	"REC->tsc, REC->cpuvendor, REC->cpuid, REC->walltime, REC->socketid, REC->apicid";

/* ---- PCI Express errors ---- */

struct trace_event_raw_aer_event {
	struct trace_entry ent;
	u32 __data_loc_dev_name;
	u32 status;
	u8 severity;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_aer_event) == 28 && __builtin_offsetof(trace_event_raw_aer_event, __data) == 25);

u32 size_aer_event(const char *dev_name, u32 status, u8 severity) { return trace_dyn_strlen(dev_name); }
void fill_aer_event(trace_event_raw_aer_event *e, trace_dyn_writer &w, const char *dev_name, u32 status, u8 severity)
{
	w.string(e->__data_loc_dev_name, dev_name);
	e->status = status;
	e->severity = severity;
}

const struct trace_print_flags aer_correctable[] = {
	{ 0x00000001, "Receiver Error" },	    { 0x00000040, "Bad TLP" },
	{ 0x00000080, "Bad DLLP" },		    { 0x00000100, "RELAY_NUM Rollover" },
	{ 0x00001000, "Replay Timer Timeout" },	    { 0x00002000, "Advisory Non-Fatal Error" },
	{ 0x00004000, "Corrected Internal Error" }, { 0x00008000, "Header Log Overflow" },
};
const struct trace_print_flags aer_uncorrectable[] = {
	{ 0x00000001, "Undefined" },
	{ 0x00000010, "Data Link Protocol Error" },
	{ 0x00000020, "Surprise Down Error" },
	{ 0x00001000, "Poisoned TLP" },
	{ 0x00002000, "Flow Control Protocol Error" },
	{ 0x00004000, "Completion Timeout" },
	{ 0x00008000, "Completer Abort" },
	{ 0x00010000, "Unexpected Completion" },
	{ 0x00020000, "Receiver Overflow" },
	{ 0x00040000, "Malformed TLP" },
	{ 0x00080000, "ECRC Error" },
	{ 0x00100000, "Unsupported Request Error" },
	{ 0x00200000, "ACS Violation" },
	{ 0x00400000, "Uncorrectable Internal Error" },
	{ 0x00800000, "MC Blocked TLP" },
	{ 0x01000000, "AtomicOp Egress Blocked" },
	{ 0x02000000, "TLP Prefix Blocked Error" },
};

void output_aer_event(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_aer_event>(ent);
	trace_seq_printf(s, "%s PCIe Bus Error: severity=%s, ", trace_event_str(e, e->__data_loc_dev_name),
			 e->severity == 2 ? "Corrected" : e->severity == 1 ? "Fatal" : "Uncorrected, non-fatal");
	if (e->severity == 2)
		trace_event_put_flags(s, e->status, aer_correctable);
	else
		trace_event_put_flags(s, e->status, aer_uncorrectable);
	trace_seq_puts(s, "\n\n");
}
const struct ftrace_event_field aer_event_fields[] = {
	TRACE_FIELD_DYN(trace_event_raw_aer_event, "char", dev_name, 1),
	TRACE_FIELD(trace_event_raw_aer_event, "u32", status, 0),
	TRACE_FIELD(trace_event_raw_aer_event, "u8", severity, 0),
};
const char print_fmt_aer_event[] =
	"\"%s PCIe Bus Error: severity=%s, %s\\n\", __get_str(dev_name), REC->severity == 2 ? \"Corrected\" : "
	"REC->severity == 1 ? \"Fatal\" : \"Uncorrected, non-fatal\", REC->severity == 2 ? "
	"__print_flags(REC->status, \"|\", {0x00000001, \"Receiver Error\"}, {0x00000040, \"Bad TLP\"}, "
	"{0x00000080, \"Bad DLLP\"}, {0x00000100, \"RELAY_NUM Rollover\"}, {0x00001000, \"Replay Timer Timeout\"}, "
	"{0x00002000, \"Advisory Non-Fatal Error\"}, {0x00004000, \"Corrected Internal Error\"}, "
	"{0x00008000, \"Header Log Overflow\"}) : __print_flags(REC->status, \"|\", {0x00000001, \"Undefined\"}, "
	"{0x00000010, \"Data Link Protocol Error\"}, {0x00000020, \"Surprise Down Error\"}, "
	"{0x00001000,\"Poisoned TLP\"}, {0x00002000, \"Flow Control Protocol Error\"}, "
	"{0x00004000, \"Completion Timeout\"}, {0x00008000,\"Completer Abort\"}, "
	"{0x00010000, \"Unexpected Completion\"}, {0x00020000, \"Receiver Overflow\"}, "
	"{0x00040000, \"Malformed TLP\"}, {0x00080000, \"ECRC Error\"}, {0x00100000, \"Unsupported Request Error\"}, "
	"{0x00200000, \"ACS Violation\"}, {0x00400000, \"Uncorrectable Internal Error\"}, "
	"{0x00800000, \"MC Blocked TLP\"}, {0x01000000, \"AtomicOp Egress Blocked\"}, "
	"{0x02000000, \"TLP Prefix Blocked Error\"})";

/* ---- memory errors of the firmware's extended error log ---- */

struct trace_event_raw_extlog_mem_event {
	struct trace_entry ent;
	u32 err_seq;
	u8 etype;
	u8 sev;
	u64 pa;
	u8 pa_mask_lsb;
	uuid_le fru_id;
	u32 __data_loc_fru_text;
	struct cper_mem_err_compact data;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_extlog_mem_event) == 112 &&
	      __builtin_offsetof(trace_event_raw_extlog_mem_event, fru_id) == 33 &&
	      __builtin_offsetof(trace_event_raw_extlog_mem_event, __data_loc_fru_text) == 52 &&
	      __builtin_offsetof(trace_event_raw_extlog_mem_event, data) == 56 &&
	      __builtin_offsetof(trace_event_raw_extlog_mem_event, __data) == 110);

u32 size_extlog_mem_event(struct cper_sec_mem_err *mem, u32 err_seq, const uuid_le *fru_id, const char *fru_text,
			  u8 sev)
{
	return trace_dyn_strlen(fru_text);
}
/* 255 (all bits for the address) says that the section did not mark the member valid. */
void fill_extlog_mem_event(trace_event_raw_extlog_mem_event *e, trace_dyn_writer &w, struct cper_sec_mem_err *mem,
			   u32 err_seq, const uuid_le *fru_id, const char *fru_text, u8 sev)
{
	const u64 valid = mem->validation_bits;
	w.string(e->__data_loc_fru_text, fru_text);
	e->err_seq = err_seq;
	e->etype = (valid & CPER_MEM_VALID_ERROR_TYPE) ? mem->error_type : (u8)~0;
	e->sev = sev;
	e->pa = (valid & CPER_MEM_VALID_PA) ? mem->physical_addr : ~0ULL;
	/* A mask without a set bit has no lowest one: as good as not given. */
	e->pa_mask_lsb = (valid & CPER_MEM_VALID_PA_MASK) && mem->physical_addr_mask ?
				 (u8)__ffs(mem->physical_addr_mask) :
				 (u8)~0;
	memcpy(&e->fru_id, fru_id, sizeof(e->fru_id));
	cper_mem_err_pack(mem, &e->data);
}
void output_extlog_mem_event(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_extlog_mem_event>(ent);
	trace_seq_printf(s, "{%d} %s error: %s physical addr: %016llx (mask lsb: %x) ", (int)e->err_seq,
			 cper_severity_str(e->sev), cper_mem_err_type_str(e->etype), (unsigned long long)e->pa,
			 e->pa_mask_lsb);
	/* The location text goes straight into the line, its NUL taken off again. */
	cper_mem_err_unpack(s, const_cast<struct cper_mem_err_compact *>(&e->data));
	trace_seq_unterminate(s);
	trace_seq_printf(s, "FRU: %pUl %.20s\n", &e->fru_id, trace_event_str(e, e->__data_loc_fru_text));
}
const struct ftrace_event_field extlog_mem_event_fields[] = {
	TRACE_FIELD(trace_event_raw_extlog_mem_event, "u32", err_seq, 0),
	TRACE_FIELD(trace_event_raw_extlog_mem_event, "u8", etype, 0),
	TRACE_FIELD(trace_event_raw_extlog_mem_event, "u8", sev, 0),
	TRACE_FIELD(trace_event_raw_extlog_mem_event, "u64", pa, 0),
	TRACE_FIELD(trace_event_raw_extlog_mem_event, "u8", pa_mask_lsb, 0),
	TRACE_FIELD(trace_event_raw_extlog_mem_event, "uuid_le", fru_id, 0),
	TRACE_FIELD_DYN(trace_event_raw_extlog_mem_event, "char", fru_text, 1),
	TRACE_FIELD(trace_event_raw_extlog_mem_event, "struct cper_mem_err_compact", data, 0),
};
const char print_fmt_extlog_mem_event[] =
	"\"{%d} %s error: %s physical addr: %016llx (mask lsb: %x) %sFRU: %pUl %.20s\", REC->err_seq, "
	"cper_severity_str(REC->sev), cper_mem_err_type_str(REC->etype), REC->pa, REC->pa_mask_lsb, "
	"cper_mem_err_unpack(p, &REC->data), &REC->fru_id, __get_str(fru_text)";

/* ---- memory-failure recovery ---- */

struct trace_event_raw_memory_failure_event {
	struct trace_entry ent;
	unsigned long pfn;
	int type;
	int result;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_memory_failure_event) == 32);

void fill_memory_failure_event(trace_event_raw_memory_failure_event *e, unsigned long pfn, int type, int result)
{
	e->pfn = pfn;
	e->type = type;
	e->result = result;
}

const char *const page_types[] = {
	"reserved kernel page",
	"high-order kernel page",
	"kernel slab page",
	"different compound page after locking",
	"huge page already hardware poisoned",
	"huge page",
	"free huge page",
	"unmapping failed page",
	"dirty swapcache page",
	"clean swapcache page",
	"dirty mlocked LRU page",
	"clean mlocked LRU page",
	"dirty unevictable LRU page",
	"clean unevictable LRU page",
	"dirty LRU page",
	"clean LRU page",
	"already truncated LRU page",
	"free buddy page",
	"free buddy page (2nd try)",
	"unknown page",
};
static_assert(ARRAY_SIZE(page_types) == MF_MSG_UNKNOWN + 1);
const char *const results[] = { "Ignored", "Failed", "Delayed", "Recovered" };

void output_memory_failure_event(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_memory_failure_event>(ent);
	trace_symbol_buf tbuf, rbuf;
	trace_seq_printf(s, "pfn %#lx: recovery action for %s: %s\n", e->pfn,
			 trace_symbol_name((unsigned long)e->type, page_types, tbuf),
			 trace_symbol_name((unsigned long)e->result, results, rbuf));
}
const struct ftrace_event_field memory_failure_event_fields[] = {
	TRACE_FIELD(trace_event_raw_memory_failure_event, "unsigned long", pfn, 0),
	TRACE_FIELD(trace_event_raw_memory_failure_event, "int", type, 1),
	TRACE_FIELD(trace_event_raw_memory_failure_event, "int", result, 1),
};
char print_fmt_memory_failure_event[] =
	"\"pfn %#lx: recovery action for %s: %s\", REC->pfn, __print_symbolic(REC->type, "
	"{ MF_MSG_KERNEL, \"reserved kernel page\" }, { MF_MSG_KERNEL_HIGH_ORDER, \"high-order kernel page\" }, "
	"{ MF_MSG_SLAB, \"kernel slab page\" }, { MF_MSG_DIFFERENT_COMPOUND, \"different compound page after locking\" }, "
	"{ MF_MSG_POISONED_HUGE, \"huge page already hardware poisoned\" }, { MF_MSG_HUGE, \"huge page\" }, "
	"{ MF_MSG_FREE_HUGE, \"free huge page\" }, { MF_MSG_UNMAP_FAILED, \"unmapping failed page\" }, "
	"{ MF_MSG_DIRTY_SWAPCACHE, \"dirty swapcache page\" }, { MF_MSG_CLEAN_SWAPCACHE, \"clean swapcache page\" }, "
	"{ MF_MSG_DIRTY_MLOCKED_LRU, \"dirty mlocked LRU page\" }, { MF_MSG_CLEAN_MLOCKED_LRU, \"clean mlocked LRU page\" }, "
	"{ MF_MSG_DIRTY_UNEVICTABLE_LRU, \"dirty unevictable LRU page\" }, "
	"{ MF_MSG_CLEAN_UNEVICTABLE_LRU, \"clean unevictable LRU page\" }, { MF_MSG_DIRTY_LRU, \"dirty LRU page\" }, "
	"{ MF_MSG_CLEAN_LRU, \"clean LRU page\" }, { MF_MSG_TRUNCATED_LRU, \"already truncated LRU page\" }, "
	"{ MF_MSG_BUDDY, \"free buddy page\" }, { MF_MSG_BUDDY_2ND, \"free buddy page (2nd try)\" }, "
	"{ MF_MSG_UNKNOWN, \"unknown page\" }), __print_symbolic(REC->result, { MF_IGNORED, \"Ignored\" }, "
	"{ MF_FAILED, \"Failed\" }, { MF_DELAYED, \"Delayed\" }, { MF_RECOVERED, \"Recovered\" })";

/* ---- memory-controller reports ---- */

struct trace_event_raw_mc_event {
	struct trace_entry ent;
	unsigned int error_type;
	u32 __data_loc_msg;
	u32 __data_loc_label;
	u16 error_count;
	u8 mc_index;
	s8 top_layer;
	s8 middle_layer;
	s8 lower_layer;
	long address;
	u8 grain_bits;
	long syndrome;
	u32 __data_loc_driver_detail;
	char __data[0];
};
static_assert(sizeof(trace_event_raw_mc_event) == 72 && __builtin_offsetof(trace_event_raw_mc_event, __data) == 68 &&
	      __builtin_offsetof(trace_event_raw_mc_event, address) == 40);

u32 size_mc_event(const unsigned int err_type, const char *error_msg, const char *label, const int error_count,
		  const u8 mc_index, const s8 top_layer, const s8 mid_layer, const s8 low_layer, unsigned long address,
		  const u8 grain_bits, unsigned long syndrome, const char *driver_detail)
{
	return trace_dyn_strlen(error_msg) + trace_dyn_strlen(label) + trace_dyn_strlen(driver_detail);
}
void fill_mc_event(trace_event_raw_mc_event *e, trace_dyn_writer &w, const unsigned int err_type,
		   const char *error_msg, const char *label, const int error_count, const u8 mc_index,
		   const s8 top_layer, const s8 mid_layer, const s8 low_layer, unsigned long address,
		   const u8 grain_bits, unsigned long syndrome, const char *driver_detail)
{
	e->error_type = err_type;
	w.string(e->__data_loc_msg, error_msg);
	w.string(e->__data_loc_label, label);
	e->error_count = (u16)error_count;
	e->mc_index = mc_index;
	e->top_layer = top_layer;
	e->middle_layer = mid_layer;
	e->lower_layer = low_layer;
	e->address = (long)address;
	e->grain_bits = grain_bits;
	e->syndrome = (long)syndrome;
	w.string(e->__data_loc_driver_detail, driver_detail);
}
const char *mc_event_error_type(unsigned int type)
{
	switch (type) {
	case 0:
		return "Corrected";
	case 1:
		return "Uncorrected";
	case 2:
		return "Fatal";
	default:
		return "Info";
	}
}
void output_mc_event(struct trace_seq *s, struct trace_entry *ent)
{
	auto *e = trace_event_rec<trace_event_raw_mc_event>(ent);
	const char *msg = trace_event_str(e, e->__data_loc_msg);
	const char *detail = trace_event_str(e, e->__data_loc_driver_detail);
	trace_seq_printf(s,
			 "%d %s error%s:%s%s on %s (mc:%d location:%d:%d:%d address:0x%08lx grain:%d "
			 "syndrome:0x%08lx%s%s)\n",
			 e->error_count, mc_event_error_type(e->error_type), e->error_count > 1 ? "s" : "",
			 msg[0] ? " " : "", msg, trace_event_str(e, e->__data_loc_label), e->mc_index, e->top_layer,
			 e->middle_layer, e->lower_layer, (unsigned long)e->address, 1 << e->grain_bits,
			 (unsigned long)e->syndrome, detail[0] ? " " : "", detail);
}
const struct ftrace_event_field mc_event_fields[] = {
	TRACE_FIELD(trace_event_raw_mc_event, "unsigned int", error_type, 0),
	TRACE_FIELD_DYN(trace_event_raw_mc_event, "char", msg, 1),
	TRACE_FIELD_DYN(trace_event_raw_mc_event, "char", label, 1),
	TRACE_FIELD(trace_event_raw_mc_event, "u16", error_count, 0),
	TRACE_FIELD(trace_event_raw_mc_event, "u8", mc_index, 0),
	TRACE_FIELD(trace_event_raw_mc_event, "s8", top_layer, 1),
	TRACE_FIELD(trace_event_raw_mc_event, "s8", middle_layer, 1),
	TRACE_FIELD(trace_event_raw_mc_event, "s8", lower_layer, 1),
	TRACE_FIELD(trace_event_raw_mc_event, "long", address, 1),
	TRACE_FIELD(trace_event_raw_mc_event, "u8", grain_bits, 0),
	TRACE_FIELD(trace_event_raw_mc_event, "long", syndrome, 1),
	TRACE_FIELD_DYN(trace_event_raw_mc_event, "char", driver_detail, 1),
};
const char print_fmt_mc_event[] =
	"\"%d %s error%s:%s%s on %s (mc:%d location:%d:%d:%d address:0x%08lx grain:%d syndrome:0x%08lx%s%s)\", "
	"REC->error_count, mc_event_error_type(REC->error_type), REC->error_count > 1 ? \"s\" : \"\", "
	"((char *)__get_str(msg))[0] ? \" \" : \"\", __get_str(msg), __get_str(label), REC->mc_index, "
	"REC->top_layer, REC->middle_layer, REC->lower_layer, REC->address, 1 << REC->grain_bits, REC->syndrome, "
	"((char *)__get_str(driver_detail))[0] ? \" \" : \"\", __get_str(driver_detail)";

struct trace_enum_map ras_maps[] = {
	{ RAS, "MF_MSG_KERNEL", MF_MSG_KERNEL },
	{ RAS, "MF_MSG_KERNEL_HIGH_ORDER", MF_MSG_KERNEL_HIGH_ORDER },
	{ RAS, "MF_MSG_SLAB", MF_MSG_SLAB },
	{ RAS, "MF_MSG_DIFFERENT_COMPOUND", MF_MSG_DIFFERENT_COMPOUND },
	{ RAS, "MF_MSG_POISONED_HUGE", MF_MSG_POISONED_HUGE },
	{ RAS, "MF_MSG_HUGE", MF_MSG_HUGE },
	{ RAS, "MF_MSG_FREE_HUGE", MF_MSG_FREE_HUGE },
	{ RAS, "MF_MSG_UNMAP_FAILED", MF_MSG_UNMAP_FAILED },
	{ RAS, "MF_MSG_DIRTY_SWAPCACHE", MF_MSG_DIRTY_SWAPCACHE },
	{ RAS, "MF_MSG_CLEAN_SWAPCACHE", MF_MSG_CLEAN_SWAPCACHE },
	{ RAS, "MF_MSG_DIRTY_MLOCKED_LRU", MF_MSG_DIRTY_MLOCKED_LRU },
	{ RAS, "MF_MSG_CLEAN_MLOCKED_LRU", MF_MSG_CLEAN_MLOCKED_LRU },
	{ RAS, "MF_MSG_DIRTY_UNEVICTABLE_LRU", MF_MSG_DIRTY_UNEVICTABLE_LRU },
	{ RAS, "MF_MSG_CLEAN_UNEVICTABLE_LRU", MF_MSG_CLEAN_UNEVICTABLE_LRU },
	{ RAS, "MF_MSG_DIRTY_LRU", MF_MSG_DIRTY_LRU },
	{ RAS, "MF_MSG_CLEAN_LRU", MF_MSG_CLEAN_LRU },
	{ RAS, "MF_MSG_TRUNCATED_LRU", MF_MSG_TRUNCATED_LRU },
	{ RAS, "MF_MSG_BUDDY", MF_MSG_BUDDY },
	{ RAS, "MF_MSG_BUDDY_2ND", MF_MSG_BUDDY_2ND },
	{ RAS, "MF_MSG_UNKNOWN", MF_MSG_UNKNOWN },
	{ RAS, "MF_IGNORED", MF_IGNORED },
	{ RAS, "MF_FAILED", MF_FAILED },
	{ RAS, "MF_DELAYED", MF_DELAYED },
	{ RAS, "MF_RECOVERED", MF_RECOVERED },
};

} // namespace

TRACE_EVENT_CLASS(MCE, mce_record);
TRACE_EVENT_DEFINE(mce_record, mce_record);
TRACE_EVENT_CLASS_DYN(RAS, aer_event);
TRACE_EVENT_DEFINE(aer_event, aer_event);
TRACE_EVENT_CLASS_DYN(RAS, extlog_mem_event);
TRACE_EVENT_DEFINE(extlog_mem_event, extlog_mem_event);
TRACE_EVENT_CLASS(RAS, memory_failure_event);
TRACE_EVENT_DEFINE(memory_failure_event, memory_failure_event);
TRACE_EVENT_CLASS_DYN(RAS, mc_event);
TRACE_EVENT_DEFINE(mc_event, mc_event);
TRACE_ENUM_MAPS(ras_maps);
