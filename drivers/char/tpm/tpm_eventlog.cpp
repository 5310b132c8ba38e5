/*
 * The firmware's boot-time measurement log (the ACPI "TCPA" table's log
 * area), under securityfs as tpmN/binary_bios_measurements (the records
 * as stored) and tpmN/ascii_bios_measurements (one line per record).
 * Every open takes a private copy of the log, so readers share nothing.
 */
#include "tpm.h"
#include <varno/acpi.h>
#include <varno/err.h>
#include <varno/errno.h>
#include <varno/fs.h>
#include <varno/printk.h>
#include <varno/security.h>
#include <varno/seq_file.h>
#include <varno/slab.h>
#include <varno/string.h>

namespace {

// Size of the fixed part of a record as view_at() splits it: PCR index at 0, type at 4, digest at
// 8, data size at 28, and the event data from 32 on.
constexpr size_t TCPA_EVENT_HEADER = 32;
constexpr u32 MAX_TEXT_EVENT = 1000;
static_assert(TPM_BIOS_EVENT_NAME_SIZE == MAX_TEXT_EVENT + 2);

// One open file's copy of the log, owned by its seq_file from a successful open until release. The
// end pointer is one past the last copied byte and bounds each walk.
struct tpm_bios_log {
	u8 *bios_event_log;
	u8 *bios_event_log_end;
};

/* The record at p, all fields little-endian as the firmware wrote them. */
struct tcpa_event_view {
	u32 pcr_index;
	u32 event_type;
	const u8 *pcr_value;
	u32 event_size;
	const u8 *event_data;
};

// Assembled byte by byte, so p needs no alignment. Records follow each other without padding: a
// 5-byte event puts the next header 37 bytes further on.
u32 le32(const u8 *p) { return (u32)p[0] | ((u32)p[1] << 8) | ((u32)p[2] << 16) | ((u32)p[3] << 24); }
u64 le64(const u8 *p) { return (u64)le32(p) | ((u64)le32(p + 4) << 32); }
u16 le16(const u8 *p) { return (u16)(p[0] | (p[1] << 8)); }

// Reads the 32 header bytes unchecked, so the caller must know that they are there. event_size
// comes as stored, and event_data can be read only once that size has been compared with what is
// left of the buffer.
tcpa_event_view view_at(const u8 *p)
{
	return {le32(p), le32(p + 4), p + 8, le32(p + 28), p + TCPA_EVENT_HEADER};
}

// Indexed directly by event type, 18 entries for types 0 to 17. get_event_name() takes types 4, 5
// and 6 from the event data instead.
constexpr const char *tcpa_event_type_strings[] = {
	"PREBOOT", "POST CODE", "", "NO ACTION", "SEPARATOR", "ACTION", "EVENT TAG", "S-CRTM Contents",
	"S-CRTM Version", "CPU Microcode", "Platform Config Flags", "Table of Devices", "Compact Hash", "IPL",
	"IPL Partition Data", "Non-Host Code", "Non-Host Config", "Non-Host Info",
};

// Indexed by the id at the start of a tagged event's data. The names ending in a space are those
// that get_event_name() may follow with a digest in hex.
constexpr const char *tcpa_pc_event_id_strings[] = {
	"", "SMBIOS", "BIS Certificate", "POST BIOS ", "ESCD ", "CMOS", "NVRAM", "Option ROM",
	"Option ROM config", "", "Option ROM microcode ", "S-CRTM Version", "S-CRTM Contents ",
	"POST Contents ", "Table of Devices",
};

/*
 * A record is shown when its header and its data end before the end of the
 * copy (one that ends exactly at the end is not) and it is not all zero.
 */
bool record_valid(const u8 *p, const u8 *limit)
{
	if (p + TCPA_EVENT_HEADER >= limit)
		return false;
	const tcpa_event_view e = view_at(p);
	if (e.event_type == 0 && e.event_size == 0)
		return false;
	// With a data size of 8 the header and data take 40 bytes, so at least 41 must be left.
	return (size_t)(limit - p) > TCPA_EVENT_HEADER + (size_t)e.event_size;
}

// Maps a record number to a record by walking from the first one, since records vary in size and
// there is no index. A null return ends the sequence, be it for a position past the last record or
// for a record that does not fit.
void *tpm_bios_measurements_start(struct seq_file *m, loff_t *pos)
{
	auto *log = static_cast<tpm_bios_log *>(m->private_);
	const u8 *addr = log->bios_event_log;
	const u8 *limit = log->bios_event_log_end;

	for (loff_t i = 0; i < *pos; i++) {
		if (addr + TCPA_EVENT_HEADER >= limit)
			return nullptr;
		const tcpa_event_view e = view_at(addr);
		if (e.event_type == 0 && e.event_size == 0)
			return nullptr;
		if ((size_t)(limit - addr) <= TCPA_EVENT_HEADER + (size_t)e.event_size)
			return nullptr;
		addr += TCPA_EVENT_HEADER + e.event_size;
	}
	return record_valid(addr, limit) ? const_cast<u8 *>(addr) : nullptr;
}

// v is a record that start or next has already passed through record_valid(), so its size can be
// used without another check. The position goes up even when no record follows.
void *tpm_bios_measurements_next(struct seq_file *m, void *v, loff_t *pos)
{
	auto *log = static_cast<tpm_bios_log *>(m->private_);
	const u8 *addr = static_cast<const u8 *>(v);
	addr += TCPA_EVENT_HEADER + view_at(addr).event_size;
	(*pos)++;
	return record_valid(addr, log->bios_event_log_end) ? const_cast<u8 *>(addr) : nullptr;
}

void tpm_bios_measurements_stop(struct seq_file *m, void *v) {}

int tpm_binary_bios_measurements_show(struct seq_file *m, void *v)
{
	const u8 *p = static_cast<const u8 *>(v);
	seq_write(m, p, TCPA_EVENT_HEADER + view_at(p).event_size);
	return 0;
}

/* The bracketed name of a record: a name part and a hex part, as the text file shows them. */
void get_event_name(char *dest, const tcpa_event_view &e)
{
	// These defaults stay for whatever the branches below do not name, such as type 18 or a text
	// of 1000 bytes, and the result is then just the two brackets.
	const char *name = "";
	u32 n_len = 0;
	char hex[2 * TPM_DIGEST_SIZE + 1] = "";

	if (e.event_type <= 3 || (e.event_type >= 7 && e.event_type <= 17)) {
		name = tcpa_event_type_strings[e.event_type];
		n_len = (u32)strlen(name);
	} else if (e.event_type == 4 || e.event_type == 5) {
		if (e.event_size < MAX_TEXT_EVENT) {
			name = reinterpret_cast<const char *>(e.event_data);
			n_len = e.event_size;
		}
	} else if (e.event_type == 6 && e.event_size >= 8) {
		// The id takes the first four data bytes and the digest starts at byte 8, so the digest is
		// shown only for events of at least 28 bytes.
		const u32 id = le32(e.event_data);
		switch (id) {
		case 1: case 2: case 5: case 6: case 7: case 8: case 11:
			name = tcpa_pc_event_id_strings[id];
			n_len = (u32)strlen(name);
			break;
		case 3: case 4: case 10: case 12: case 13:
			name = tcpa_pc_event_id_strings[id];
			n_len = (u32)strlen(name);
			/* The tagged event's first 20 data bytes, when it has them. */
			if (e.event_size >= 8 + TPM_DIGEST_SIZE)
				for (int i = 0; i < TPM_DIGEST_SIZE; i++)
					snprintf(hex + 2 * i, 3, "%02x", e.event_data[8 + i]);
			break;
		default:
			break;
		}
	}
	snprintf(dest, TPM_BIOS_EVENT_NAME_SIZE, "[%.*s%.*s]", (int)n_len, name, (int)strlen(hex), hex);
}

int tpm_ascii_bios_measurements_show(struct seq_file *m, void *v)
{
	const tcpa_event_view e = view_at(static_cast<const u8 *>(v));

	/* A text of 999 bytes is shown whole, with both brackets. */
	auto *eventname = static_cast<char *>(kmalloc(TPM_BIOS_EVENT_NAME_SIZE, GFP_KERNEL));
	if (eventname == nullptr) {
		pr_err("%s: ERROR - No Memory for event name\n ", "tpm_ascii_bios_measurements_show");
		return -EFAULT;
	}
	seq_printf(m, "%2d ", e.pcr_index);
	for (int i = 0; i < TPM_DIGEST_SIZE; i++)
		seq_printf(m, "%02x", e.pcr_value[i]);
	seq_printf(m, " %02x", e.event_type);
	get_event_name(eventname, e);
	seq_printf(m, " %s\n", eventname);
	kfree(eventname);
	return 0;
}

constinit const struct seq_operations tpm_ascii_b_measurements_seqops = {
	.start = tpm_bios_measurements_start,
	.stop = tpm_bios_measurements_stop,
	.next = tpm_bios_measurements_next,
	.show = tpm_ascii_bios_measurements_show,
};

constinit const struct seq_operations tpm_binary_b_measurements_seqops = {
	.start = tpm_bios_measurements_start,
	.stop = tpm_bios_measurements_stop,
	.next = tpm_bios_measurements_next,
	.show = tpm_binary_bios_measurements_show,
};

/* Copies the firmware's log area (from the "TCPA" table) into log. */
int read_log(tpm_bios_log *log)
{
	struct acpi_table_header *hdr;

	if (ACPI_FAILURE(acpi_get_table("TCPA", 1, &hdr))) {
		pr_err("%s: ERROR - Could not get TCPA table\n", "read_log");
		return -EIO;
	}
	const u8 *t = reinterpret_cast<const u8 *>(hdr);
	u64 len, start;
	// The table has two layouts. With 1 in the 16-bit field at 36, a 64-bit length is at 40 and
	// the address at 48; otherwise a 32-bit length is at 38 and the address at 42. The size tests
	// keep these reads inside the table: 48 + 8 = 56 and 42 + 8 = 50. A shorter table counts as an
	// empty log.
	if (hdr->length >= 56 && le16(t + 36) == 1) {
		len = le64(t + 40);
		start = le64(t + 48);
	} else if (hdr->length >= 50) {
		len = le32(t + 38);
		start = le64(t + 42);
	} else {
		len = 0;
		start = 0;
	}

	if (len == 0) {
		pr_err("%s: ERROR - TCPA log area empty\n", "read_log");
		return -EIO;
	}

	log->bios_event_log = static_cast<u8 *>(kmalloc(len, GFP_KERNEL));
	if (log->bios_event_log == nullptr) {
		pr_err("%s: ERROR - Not enough  Memory for BIOS measurements\n", "read_log");
		return -ENOMEM;
	}
	log->bios_event_log_end = log->bios_event_log + len;

	void *virt = acpi_os_map_memory(start, len);
	if (virt == nullptr) {
		pr_err("%s: ERROR - Unable to map memory\n", "read_log");
		kfree(log->bios_event_log);
		// The open function frees this pointer again when read_log() fails, so leaving it set
		// would free the buffer twice.
		log->bios_event_log = nullptr;
		return -EIO;
	}
	memcpy(log->bios_event_log, virt, len);
	acpi_os_unmap_memory(virt, len);
	return 0;
}

// Serves both files: the seq_operations that tpm_bios_log_setup() stored with the inode decide
// which show function runs.
int tpm_bios_measurements_open(struct inode *inode, struct file *file)
{
	const auto *seqops = static_cast<const struct seq_operations *>(inode->i_private);

	auto *log = static_cast<tpm_bios_log *>(kzalloc(sizeof(tpm_bios_log), GFP_KERNEL));
	if (log == nullptr)
		return -ENOMEM;
	int err = read_log(log);
	if (err)
		goto out_free;
	err = seq_open(file, seqops);
	if (err)
		goto out_free;
	// file->private_data is a seq_file only after seq_open() has succeeded. From here on the
	// release function frees the log.
	static_cast<struct seq_file *>(file->private_data)->private_ = log;
	return 0;

out_free:
	kfree(log->bios_event_log);
	kfree(log);
	return err;
}

int tpm_bios_measurements_release(struct inode *inode, struct file *file)
{
	auto *seq = static_cast<struct seq_file *>(file->private_data);
	// Fetched before seq_release() frees the seq_file that holds the pointer.
	auto *log = static_cast<tpm_bios_log *>(seq->private_);
	if (log) {
		kfree(log->bios_event_log);
		kfree(log);
	}
	return seq_release(inode, file);
}

constinit const struct file_operations tpm_bios_measurements_ops = {
	.llseek = seq_lseek,
	.read = seq_read,
	.open = tpm_bios_measurements_open,
	.release = tpm_bios_measurements_release,
};

/* securityfs not there (-ENODEV) is no failure: the chip just has no log files. */
bool created(struct dentry *d) { return !IS_ERR(d) || PTR_ERR(d) == -ENODEV; }

} // namespace

extern "C" {

// Returns an array that tpm_bios_log_teardown() frees, or null after undoing what was created.
// Without securityfs the entries are error pointers, so a non-null result does not prove that the
// files exist.
struct dentry **tpm_bios_log_setup(const char *name)
{
	struct dentry *bin_file = nullptr, *ascii_file = nullptr;

	struct dentry *tpm_dir = securityfs_create_dir(name, nullptr);
	if (!created(tpm_dir))
		return nullptr;

	bin_file = securityfs_create_file("binary_bios_measurements", S_IRUSR | S_IRGRP, tpm_dir,
					  const_cast<struct seq_operations *>(&tpm_binary_b_measurements_seqops),
					  &tpm_bios_measurements_ops);
	if (!created(bin_file))
		goto out_tpm;

	ascii_file = securityfs_create_file("ascii_bios_measurements", S_IRUSR | S_IRGRP, tpm_dir,
					    const_cast<struct seq_operations *>(&tpm_ascii_b_measurements_seqops),
					    &tpm_bios_measurements_ops);
	if (!created(ascii_file))
		goto out_bin;

	{
		auto **ret = static_cast<struct dentry **>(kmalloc(TPM_NUM_EVENT_LOG_FILES * sizeof(struct dentry *),
								   GFP_KERNEL));
		if (!ret)
			goto out_ascii;
		// The files come before the directory because teardown removes the entries in index order,
		// and the directory must be empty by then.
		ret[0] = ascii_file;
		ret[1] = bin_file;
		ret[2] = tpm_dir;
		return ret;
	}

// Each label undoes one step and falls through to the older ones. The IS_ERR tests skip entries
// that stand for a missing securityfs.
out_ascii:
	if (!IS_ERR(ascii_file))
		securityfs_remove(ascii_file);
out_bin:
	if (!IS_ERR(bin_file))
		securityfs_remove(bin_file);
out_tpm:
	if (!IS_ERR(tpm_dir))
		securityfs_remove(tpm_dir);
	return nullptr;
}

// dest must hold TPM_BIOS_EVENT_NAME_SIZE bytes, and record must be complete with its data, as no
// end pointer is passed to check against.
void tpm_bios_event_name(char *dest, const u8 *record)
{
	get_event_name(dest, view_at(record));
}

void tpm_bios_log_teardown(struct dentry **lst)
{
	for (int i = 0; i < TPM_NUM_EVENT_LOG_FILES; i++)
		if (!IS_ERR_OR_NULL(lst[i]))
			securityfs_remove(lst[i]);
	kfree(lst);
}

} // extern "C"
