/*
 * Texts of the common platform error records: severity and memory
 * error-type names, the names of a set of status bits, and a memory
 * error's location as the trace output of the hardware-error events
 * prints it.
 */
#include <varno/cper.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/trace_seq.h>

namespace {

const char *const cper_severity_strs[] = { "recoverable", "fatal", "corrected", "info" };

const char *const cper_mem_err_type_strs[] = {
	"unknown",
	"no error",
	"single-bit ECC",
	"multi-bit ECC",
	"single-symbol chipkill ECC",
	"multi-symbol chipkill ECC",
	"master abort",
	"target abort",
	"parity error",
	"watchdog timeout",
	"invalid address",
	"mirror Broken",
	"memory sparing",
	"scrub corrected error",
	"scrub uncorrected error",
	"physical memory map-out event",
};

constexpr size_t CPER_REC_LEN = 256;

/* Appends to msg (len bytes used of CPER_REC_LEN, never more than CPER_REC_LEN - 1). */
__printf(3, 4) size_t cper_append(char *msg, size_t len, const char *fmt, ...)
{
	va_list args;
	va_start(args, fmt);
	int n = vsnprintf(msg + len, CPER_REC_LEN - len, fmt, args);
	va_end(args);
	if (n < 0)
		return len;
	len += (size_t)n;
	return len < CPER_REC_LEN ? len : CPER_REC_LEN - 1;
}

/* The location members that are valid, each with its trailing blank; the text's length. */
size_t cper_mem_err_location(const struct cper_mem_err_compact *mem, char *msg)
{
	size_t n = 0;
	msg[0] = 0;
	if (mem->validation_bits & CPER_MEM_VALID_NODE)
		n = cper_append(msg, n, "node: %d ", mem->node);
	if (mem->validation_bits & CPER_MEM_VALID_CARD)
		n = cper_append(msg, n, "card: %d ", mem->card);
	if (mem->validation_bits & CPER_MEM_VALID_MODULE)
		n = cper_append(msg, n, "module: %d ", mem->module);
	if (mem->validation_bits & CPER_MEM_VALID_RANK_NUMBER)
		n = cper_append(msg, n, "rank: %d ", mem->rank);
	if (mem->validation_bits & CPER_MEM_VALID_BANK)
		n = cper_append(msg, n, "bank: %d ", mem->bank);
	if (mem->validation_bits & CPER_MEM_VALID_DEVICE)
		n = cper_append(msg, n, "device: %d ", mem->device);
	if (mem->validation_bits & CPER_MEM_VALID_ROW)
		n = cper_append(msg, n, "row: %d ", mem->row);
	if (mem->validation_bits & CPER_MEM_VALID_COLUMN)
		n = cper_append(msg, n, "column: %d ", mem->column);
	if (mem->validation_bits & CPER_MEM_VALID_BIT_POSITION)
		n = cper_append(msg, n, "bit_position: %d ", mem->bit_pos);
	if (mem->validation_bits & CPER_MEM_VALID_REQUESTOR_ID)
		n = cper_append(msg, n, "requestor_id: 0x%016llx ", (unsigned long long)mem->requestor_id);
	if (mem->validation_bits & CPER_MEM_VALID_RESPONDER_ID)
		n = cper_append(msg, n, "responder_id: 0x%016llx ", (unsigned long long)mem->responder_id);
	if (mem->validation_bits & CPER_MEM_VALID_TARGET_ID)
		n = cper_append(msg, n, "target_id: 0x%016llx ", (unsigned long long)mem->target_id);
	return n;
}

/*
 * The memory module, when its handle is valid. Its bank and device names
 * come from the firmware's memory-device table, which this system does not
 * read, so no name is known and the handle is printed.
 */
size_t cper_dimm_err_location(const struct cper_mem_err_compact *mem, char *msg)
{
	msg[0] = 0;
	if (!(mem->validation_bits & CPER_MEM_VALID_MODULE_HANDLE))
		return 0;
	return cper_append(msg, 0, "DIMM location: not present. DMI handle: 0x%.4x ", mem->mem_dev_handle);
}

} // namespace

extern "C" const char *cper_severity_str(unsigned int severity)
{
	return severity < ARRAY_SIZE(cper_severity_strs) ? cper_severity_strs[severity] : "unknown";
}
EXPORT_SYMBOL_GPL(cper_severity_str);

extern "C" const char *cper_mem_err_type_str(unsigned int etype)
{
	return etype < ARRAY_SIZE(cper_mem_err_type_strs) ? cper_mem_err_type_strs[etype] : "unknown";
}
EXPORT_SYMBOL_GPL(cper_mem_err_type_str);

/*
 * The names of the set bits that have one, joined by ", " on lines of at
 * most 80 characters, each line starting with pfx.
 */
extern "C" void cper_print_bits(const char *pfx, unsigned int bits, const char *const strs[], unsigned int strs_size)
{
	constexpr size_t LINE_MAX = 80;
	char line[LINE_MAX + 4];
	size_t len = 0;

	for (unsigned int i = 0; i < strs_size && i < 32; i++) {
		if (!(bits & (1U << i)) || !strs[i])
			continue;
		const char *str = strs[i];
		if (len && len + 2 + strlen(str) > LINE_MAX) {
			printk("%s\n", line);
			len = 0;
		}
		int n = len ? snprintf(line + len, sizeof(line) - len, ", %s", str)
			    : snprintf(line, sizeof(line), "%s%s", pfx, str);
		if (n > 0)
			len = min(len + static_cast<size_t>(n), sizeof(line) - 1);
	}
	if (len)
		printk("%s\n", line);
}
EXPORT_SYMBOL_GPL(cper_print_bits);

extern "C" void cper_mem_err_pack(const struct cper_sec_mem_err *mem, struct cper_mem_err_compact *cmem)
{
	cmem->validation_bits = mem->validation_bits;
	cmem->node = mem->node;
	cmem->card = mem->card;
	cmem->module = mem->module;
	cmem->bank = mem->bank;
	cmem->device = mem->device;
	cmem->row = mem->row;
	cmem->column = mem->column;
	cmem->bit_pos = mem->bit_pos;
	cmem->requestor_id = mem->requestor_id;
	cmem->responder_id = mem->responder_id;
	cmem->target_id = mem->target_id;
	cmem->rank = mem->rank;
	cmem->mem_array_handle = mem->mem_array_handle;
	cmem->mem_dev_handle = mem->mem_dev_handle;
}
EXPORT_SYMBOL_GPL(cper_mem_err_pack);

/*
 * The texts are built in a buffer of the caller's stack, so that readers
 * of the trace files printing at the same time do not mix their lines.
 */
extern "C" const char *cper_mem_err_unpack(struct trace_seq *p, struct cper_mem_err_compact *cmem)
{
	const char *ret = reinterpret_cast<const char *>(trace_seq_buffer_ptr(p));
	char msg[CPER_REC_LEN];

	if (cper_mem_err_location(cmem, msg))
		trace_seq_printf(p, "%s", msg);
	if (cper_dimm_err_location(cmem, msg))
		trace_seq_printf(p, "%s", msg);
	trace_seq_putc(p, '\0');
	return ret;
}
EXPORT_SYMBOL_GPL(cper_mem_err_unpack);
