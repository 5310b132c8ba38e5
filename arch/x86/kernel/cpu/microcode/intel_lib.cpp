/*
 * Intel update format checks, shared by the early and the late loader.
 * They trust nothing in the update but the size the caller verified holds
 * the whole update (the header's total size).
 */
#include <asm/microcode_intel.h>
#include <varno/errno.h>
#include <varno/printk.h>

namespace {

inline bool sigmatch(unsigned int s1, unsigned int s2, unsigned int p1, unsigned int p2)
{
	return s1 == s2 && (((p1 == 0) && (p2 == 0)) || (p1 & p2));
}

inline u32 dword_sum(const void *p, unsigned int bytes)
{
	const u8 *b = (const u8 *)p;
	u32 sum = 0;
	for (unsigned int i = 0; i + 4 <= bytes; i += 4) {
		u32 v;
		__builtin_memcpy(&v, b + i, 4);
		sum += v;
	}
	return sum;
}

} // namespace

extern "C" int microcode_sanity_check(void *mc, int print_err)
{
	auto *mc_header = (struct microcode_header_intel *)mc;
	struct extended_sigtable *ext_header = nullptr;
	unsigned int total_size, data_size, ext_table_size;
	unsigned int ext_sigcount = 0;

	total_size = get_totalsize(mc_header);
	data_size = get_datasize(mc_header);

	/*
	 * Overflow-safe form of total_size < data_size + header. The sizes
	 * are whole dwords: the checksums sum dwords, and bytes past the last
	 * whole one would be handed to the processor unchecked.
	 */
	if (data_size > total_size || total_size - data_size < MC_HEADER_SIZE ||
	    ((data_size | total_size) & 3)) {
		if (print_err)
			pr_err("Error: bad microcode data file size.\n");
		return -EINVAL;
	}

	if (mc_header->ldrver != 1 || mc_header->hdrver != 1) {
		if (print_err)
			pr_err("Error: invalid/unknown microcode update format.\n");
		return -EINVAL;
	}

	ext_table_size = total_size - (MC_HEADER_SIZE + data_size);
	if (ext_table_size) {
		if (ext_table_size < EXT_HEADER_SIZE ||
		    ((ext_table_size - EXT_HEADER_SIZE) % EXT_SIGNATURE_SIZE)) {
			if (print_err)
				pr_err("Error: truncated extended signature table.\n");
			return -EINVAL;
		}
		ext_header = (struct extended_sigtable *)((u8 *)mc + MC_HEADER_SIZE + data_size);
		ext_sigcount = ext_header->count;
		/* The count is compared in 64 bits so a huge one cannot wrap into a match. */
		if ((u64)ext_table_size != EXT_HEADER_SIZE + (u64)EXT_SIGNATURE_SIZE * ext_sigcount) {
			if (print_err)
				pr_err("Error: extended signature table size mismatch.\n");
			return -EFAULT;
		}
		if (dword_sum(ext_header, ext_table_size)) {
			if (print_err)
				pr_warn("Bad extended signature table checksum, aborting.\n");
			return -EINVAL;
		}
	}

	if (dword_sum(mc, MC_HEADER_SIZE + data_size)) {
		if (print_err)
			pr_err("Bad microcode data checksum, aborting.\n");
		return -EINVAL;
	}

	if (!ext_table_size)
		return 0;

	u32 hsum = mc_header->sig + mc_header->pf + mc_header->cksum;
	for (unsigned int i = 0; i < ext_sigcount; i++) {
		struct extended_signature *e = &ext_header->sigs[i];
		if (e->sig + e->pf + e->cksum != hsum) {
			if (print_err)
				pr_err("Bad extended signature checksum, aborting.\n");
			return -EINVAL;
		}
	}
	return 0;
}

extern "C" int find_matching_signature(void *mc, unsigned int csig, int cpf)
{
	auto *mc_hdr = (struct microcode_header_intel *)mc;

	if (sigmatch(csig, mc_hdr->sig, (unsigned int)cpf, mc_hdr->pf))
		return 1;

	/* Look for an extended table only when there is room for one. */
	if (!mc_hdr->datasize || get_totalsize(mc_hdr) <= get_datasize(mc_hdr) + MC_HEADER_SIZE)
		return 0;

	auto *ext_hdr = (struct extended_sigtable *)((u8 *)mc + get_datasize(mc_hdr) + MC_HEADER_SIZE);
	for (unsigned int i = 0; i < ext_hdr->count; i++) {
		struct extended_signature *e = &ext_hdr->sigs[i];
		if (sigmatch(csig, e->sig, (unsigned int)cpf, e->pf))
			return 1;
	}
	return 0;
}

extern "C" int has_newer_microcode(void *mc, unsigned int csig, int cpf, unsigned int new_rev)
{
	auto *mc_hdr = (struct microcode_header_intel *)mc;
	if (mc_hdr->rev <= new_rev)
		return 0;
	return find_matching_signature(mc, csig, cpf);
}
