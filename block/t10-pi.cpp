/*
 * The T10 protection-information profiles: 8-byte tuples of a guard (the
 * T10 CRC16 or the Internet checksum of the interval's data), an
 * application tag and a reference tag (type 1: the low 32 bits of the
 * interval's first sector; type 3: not checked).
 */
#include <varno/blk-integrity.h>
#include <varno/crc-t10dif.h>
#include <varno/checksum.h>
#include <varno/printk.h>
#include <varno/errno.h>
#include <varno/export.h>

namespace {

typedef __be16(csum_fn)(const void *, unsigned int);

inline __be16 to_be16(u16 v) { return __builtin_bswap16(v); }
inline u16 from_be16(__be16 v) { return __builtin_bswap16(v); }
inline __be32 to_be32(u32 v) { return __builtin_bswap32(v); }
inline u32 from_be32(__be32 v) { return __builtin_bswap32(v); }

/*
 * The seed is a sector number: the caller starts it at the data's first
 * sector, so each tuple's reference is its own interval's first sector.
 * Moving it by one per interval would, with intervals larger than a
 * sector, give a block a reference that depends on where the write that
 * covered it began, and a read starting at that block would fail.
 */
inline sector_t t10_pi_interval_sectors(const struct blk_integrity_iter *iter)
{
	return iter->interval >> 9 ? iter->interval >> 9 : 1;
}

__be16 t10_pi_crc_fn(const void *data, unsigned int len)
{
	return to_be16(crc_t10dif((const unsigned char *)data, len));
}

__be16 t10_pi_ip_fn(const void *data, unsigned int len)
{
	return (__be16)ip_compute_csum(data, (int)len);
}

int t10_pi_generate(struct blk_integrity_iter *iter, csum_fn *fn, unsigned int type)
{
	for (unsigned int i = 0; i < iter->data_size; i += iter->interval) {
		struct t10_pi_tuple *pi = (struct t10_pi_tuple *)iter->prot_buf;

		pi->guard_tag = fn(iter->data_buf, iter->interval);
		pi->app_tag = 0;
		pi->ref_tag = type == 1 ? to_be32((u32)iter->seed) : 0;
		iter->data_buf = (char *)iter->data_buf + iter->interval;
		iter->prot_buf = (char *)iter->prot_buf + sizeof(struct t10_pi_tuple);
		iter->seed += t10_pi_interval_sectors(iter);
	}
	return 0;
}

int t10_pi_verify(struct blk_integrity_iter *iter, csum_fn *fn, unsigned int type)
{
	for (unsigned int i = 0; i < iter->data_size; i += iter->interval) {
		struct t10_pi_tuple *pi = (struct t10_pi_tuple *)iter->prot_buf;
		bool check = true;

		if (type == 1 || type == 2) {
			if (pi->app_tag == APP_ESCAPE) {
				check = false;
			} else if (from_be32(pi->ref_tag) != (u32)iter->seed) {
				printk(KERN_ERR "%s: ref tag error at location %llu (rcvd %u)\n", iter->disk_name,
				       (unsigned long long)iter->seed, from_be32(pi->ref_tag));
				return -EILSEQ;
			}
		} else if (type == 3) {
			if (pi->app_tag == APP_ESCAPE && pi->ref_tag == REF_ESCAPE)
				check = false;
		}
		if (check) {
			const __be16 csum = fn(iter->data_buf, iter->interval);

			if (pi->guard_tag != csum) {
				printk(KERN_ERR "%s: guard tag error at sector %llu (rcvd %04x, want %04x)\n",
				       iter->disk_name, (unsigned long long)iter->seed, from_be16(pi->guard_tag),
				       from_be16(csum));
				return -EILSEQ;
			}
		}
		iter->data_buf = (char *)iter->data_buf + iter->interval;
		iter->prot_buf = (char *)iter->prot_buf + sizeof(struct t10_pi_tuple);
		iter->seed += t10_pi_interval_sectors(iter);
	}
	return 0;
}

int t10_pi_type1_generate_crc(struct blk_integrity_iter *iter) { return t10_pi_generate(iter, t10_pi_crc_fn, 1); }
int t10_pi_type1_generate_ip(struct blk_integrity_iter *iter) { return t10_pi_generate(iter, t10_pi_ip_fn, 1); }
int t10_pi_type3_generate_crc(struct blk_integrity_iter *iter) { return t10_pi_generate(iter, t10_pi_crc_fn, 3); }
int t10_pi_type3_generate_ip(struct blk_integrity_iter *iter) { return t10_pi_generate(iter, t10_pi_ip_fn, 3); }
int t10_pi_type1_verify_crc(struct blk_integrity_iter *iter) { return t10_pi_verify(iter, t10_pi_crc_fn, 1); }
int t10_pi_type1_verify_ip(struct blk_integrity_iter *iter) { return t10_pi_verify(iter, t10_pi_ip_fn, 1); }
int t10_pi_type3_verify_crc(struct blk_integrity_iter *iter) { return t10_pi_verify(iter, t10_pi_crc_fn, 3); }
int t10_pi_type3_verify_ip(struct blk_integrity_iter *iter) { return t10_pi_verify(iter, t10_pi_ip_fn, 3); }

} // namespace

extern "C" {

const struct blk_integrity_profile t10_pi_type1_crc = {
	.generate_fn = t10_pi_type1_generate_crc,
	.verify_fn = t10_pi_type1_verify_crc,
	.name = "T10-DIF-TYPE1-CRC",
};
EXPORT_SYMBOL(t10_pi_type1_crc);

const struct blk_integrity_profile t10_pi_type1_ip = {
	.generate_fn = t10_pi_type1_generate_ip,
	.verify_fn = t10_pi_type1_verify_ip,
	.name = "T10-DIF-TYPE1-IP",
};
EXPORT_SYMBOL(t10_pi_type1_ip);

const struct blk_integrity_profile t10_pi_type3_crc = {
	.generate_fn = t10_pi_type3_generate_crc,
	.verify_fn = t10_pi_type3_verify_crc,
	.name = "T10-DIF-TYPE3-CRC",
};
EXPORT_SYMBOL(t10_pi_type3_crc);

const struct blk_integrity_profile t10_pi_type3_ip = {
	.generate_fn = t10_pi_type3_generate_ip,
	.verify_fn = t10_pi_type3_verify_ip,
	.name = "T10-DIF-TYPE3-IP",
};
EXPORT_SYMBOL(t10_pi_type3_ip);

} // extern "C"
