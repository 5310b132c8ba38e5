/*
 * The fixed-layout partition-table readers on the host: each crafted image
 * (built here from the on-disk layout, field by field) must give exactly
 * its partition list and flags, or be declined (0) or fail (-1) as a corrupt
 * or unreachable label must; a label sector beyond the disk's end is
 * reported as such, and a bad checksum leaves its one log line.
 *
 * The scan's shared services (sector reads, recording a partition, the
 * message) are played by the image: the readers are what is under test.
 */
#include <gtest/gtest.h>
#include <cstring>
#include <iterator>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

#include "host_prefix.h"
#include <varno/blkdev.h>
#include <varno/sprintf.h>
#include <varno/slab.h>
#include "../../../block/partitions/check.h"
#include "host_unprefix.h"
#include "common/printk_host.h"

namespace {

/* The disk being scanned: its bytes. */
std::vector<unsigned char> g_disk;
int g_reads_out;	/* sectors read and not yet given back */
int g_allocs_out;	/* allocations not yet freed */

/*
 * The whole-disk device the readers see: its size and logical block size
 * (zeroed storage: these kernel types are not built on the host).
 */
alignas(struct inode) unsigned char g_inode_mem[sizeof(struct inode)];
alignas(struct request_queue) unsigned char g_queue_mem[sizeof(struct request_queue)];
alignas(struct block_device) unsigned char g_bdev_mem[sizeof(struct block_device)];
auto &g_inode = *reinterpret_cast<struct inode *>(g_inode_mem);
auto &g_queue = *reinterpret_cast<struct request_queue *>(g_queue_mem);
auto &g_bdev = *reinterpret_cast<struct block_device *>(g_bdev_mem);

} // namespace

int warn_no_part = 1;

extern "C" const char *bdevname(struct block_device *, char *buf)
{
	strcpy(buf, "sda");
	return buf;
}

extern "C" unsigned char *read_part_sector(struct parsed_partitions *state, sector_t n, Sector *p)
{
	if ((n + 1) * 512 > g_disk.size()) {
		state->access_beyond_eod = true;
		return nullptr;
	}
	/* a copy of its own, so that the sanitizer sees a read past the sector or after its release */
	auto *copy = static_cast<unsigned char *>(malloc(512));
	memcpy(copy, g_disk.data() + n * 512, 512);
	g_reads_out++;
	p->v = reinterpret_cast<struct page *>(copy);
	return copy;
}

extern "C" void put_dev_sector(Sector p)
{
	if (p.v) {
		g_reads_out--;
		free(p.v);
	}
}

/*
 * The readers' allocations: what kmalloc hands out is filled with a pattern,
 * so that a reader relying on memory it never wrote sees it.
 */
extern "C" void *kmalloc(size_t size, gfp_t flags)
{
	void *p = malloc(size ? size : 1);

	memset(p, (flags & __GFP_ZERO) ? 0 : 0xA5, size);
	g_allocs_out++;
	return p;
}

extern "C" void kfree(const void *p)
{
	if (p) {
		g_allocs_out--;
		free(const_cast<void *>(p));
	}
}

/* The GUID reader's entry arrays: counted with the other allocations, zeroed as asked. */
extern "C" void *vzalloc(unsigned long size) { return kmalloc(size, __GFP_ZERO); }
extern "C" void kvfree(const void *p) { kfree(p); }

extern "C" void pp_append(struct parsed_partitions *state, const char *fmt, ...)
{
	va_list ap;
	size_t len = strlen(state->pp_buf);

	va_start(ap, fmt);
	varno_vsnprintf(state->pp_buf + len, 4096 - len, fmt, ap);
	va_end(ap);
}

extern "C" void put_partition(struct parsed_partitions *p, int n, sector_t from, sector_t size)
{
	if (n < p->limit) {
		p->parts[n].from = from;
		p->parts[n].size = size;
		pp_append(p, " %s%d", p->name, n);
	}
}

namespace {

void be16(std::vector<unsigned char> &d, size_t off, unsigned v)
{
	d[off] = (unsigned char)(v >> 8);
	d[off + 1] = (unsigned char)v;
}
void be32(std::vector<unsigned char> &d, size_t off, unsigned v)
{
	be16(d, off, v >> 16);
	be16(d, off + 2, v & 0xffff);
}
void le16(std::vector<unsigned char> &d, size_t off, unsigned v)
{
	d[off] = (unsigned char)v;
	d[off + 1] = (unsigned char)(v >> 8);
}
void le32(std::vector<unsigned char> &d, size_t off, unsigned v)
{
	le16(d, off, v & 0xffff);
	le16(d, off + 2, v >> 16);
}

/* A disk of 8 MiB of zeroes. */
std::vector<unsigned char> blank(size_t sectors = 16384) { return std::vector<unsigned char>(sectors * 512); }

/* SGI: the checksum word (504) makes the 128 words sum to 0 unless broken. */
std::vector<unsigned char> sgi_image(bool good_csum, bool raid_in_9)
{
	auto d = blank();
	be32(d, 0, 0x0BE5A941);
	/* entry 1 and entry 9 (slots 1 and 9), nothing between */
	be32(d, 312, 100);
	be32(d, 312 + 4, 2048);
	be32(d, 312 + 8 * 12, 500);
	be32(d, 312 + 8 * 12 + 4, 4096);
	if (raid_in_9)
		be32(d, 312 + 8 * 12 + 8, 0xFD);
	unsigned sum = 0;
	for (int i = 0; i < 512; i += 4)
		sum += (unsigned)d[i] << 24 | d[i + 1] << 16 | d[i + 2] << 8 | d[i + 3];
	be32(d, 504, (unsigned)(0u - sum) + (good_csum ? 0 : 1));
	return d;
}

std::vector<unsigned char> osf_image(unsigned npart, bool second_magic = true)
{
	auto d = blank();
	le32(d, 64, 0x82564557);
	if (second_magic)
		le32(d, 64 + 132, 0x82564557);
	le16(d, 64 + 138, npart);
	for (unsigned i = 0; i < npart && i < 18; i++) {
		/* entries 1, 2, 4 and 18 have blocks, the rest are empty */
		le32(d, 64 + 148 + 16 * i, (i == 0 || i == 1 || i == 3 || i == 17) ? 10 + i : 0);
		le32(d, 64 + 148 + 16 * i + 4, 1000 * (i + 1));
	}
	return d;
}

/* Sun: 4 heads of 16 sectors; entry 1 RAID, entry 3 the whole disk. */
std::vector<unsigned char> sun_image(bool good_vtoc, bool good_csum)
{
	auto d = blank();
	if (good_vtoc) {
		be32(d, 128, 1);
		be32(d, 188, 0x600DDEEE);
	} else {
		be32(d, 128, 1);
		be32(d, 188, 0x12345678);
	}
	be16(d, 140, 8);
	be16(d, 142 + 0 * 4, 0xFD);
	be16(d, 142 + 2 * 4, 5);
	be16(d, 436, 4);
	be16(d, 438, 16);
	be32(d, 444 + 0 * 8, 2);	/* cylinder 2 */
	be32(d, 444 + 0 * 8 + 4, 640);
	be32(d, 444 + 2 * 8, 0);
	be32(d, 444 + 2 * 8 + 4, 16384);
	be16(d, 508, 0xDABE);
	unsigned x = 0;
	for (int i = 0; i < 510; i += 2)
		x ^= (unsigned)d[i] << 8 | d[i + 1];
	be16(d, 510, x ^ (good_csum ? 0 : 1));
	return d;
}

/* Apple: driver descriptor, then map entries in blocks 1.. of block_size bytes. */
std::vector<unsigned char> mac_image(unsigned block_size, unsigned map_count, unsigned entries)
{
	auto d = blank();
	d[0] = 'E';
	d[1] = 'R';
	be16(d, 2, block_size);
	for (unsigned k = 1; k <= entries; k++) {
		size_t e = (size_t)k * block_size;
		d[e] = 'P';
		d[e + 1] = 'M';
		be32(d, e + 4, map_count);
		be32(d, e + 8, 10 * k);
		be32(d, e + 12, 20);
		strcpy((char *)&d[e + 48], k == 2 ? "varno_raid" : "Apple_HFS");
	}
	return d;
}

std::vector<unsigned char> ultrix_image(unsigned valid)
{
	auto d = blank();
	le32(d, 31 * 512 + 440, 0x032957);
	le32(d, 31 * 512 + 444, valid);
	le32(d, 31 * 512 + 448 + 8 * 0, 300);
	le32(d, 31 * 512 + 448 + 8 * 0 + 4, 64);
	le32(d, 31 * 512 + 448 + 8 * 5, 7);
	le32(d, 31 * 512 + 448 + 8 * 5 + 4, 9000);
	return d;
}

std::vector<unsigned char> karma_image()
{
	auto d = blank();
	le16(d, 510, 0xAB56);
	d[270 + 4] = 0x4C;	/* not a karma file system: slot 1 stays empty */
	le32(d, 270 + 8, 50);
	le32(d, 270 + 12, 60);
	d[286 + 4] = 0x4D;
	le32(d, 286 + 8, 200);
	le32(d, 286 + 12, 3000);
	return d;
}

/* Acorn ICS: (start, size) pairs from byte 0, a byte sum at 508. */
std::vector<unsigned char> ics_image(bool good_csum, bool zeroes_only = false)
{
	auto d = blank();
	if (!zeroes_only) {
		const int entries[][2] = {{10, 100}, {200, -10}, {300, -1}, {400, -20}, {0, 0}, {900, 5}};
		for (size_t i = 0; i < std::size(entries); i++) {
			le32(d, 8 * i, (unsigned)entries[i][0]);
			le32(d, 8 * i + 4, (unsigned)entries[i][1]);
		}
		memcpy(&d[200 * 512], "VarnoPart", 9);	/* the hidden partition at 400 has no mark */
	}
	unsigned sum = 0x50617274;
	for (int i = 0; i < 508; i++)
		sum += d[i];
	le32(d, 508, sum + (good_csum ? 0 : 1));
	return d;
}

/* Amiga: makes the first 64 words of the block at @off sum to 0. */
void amiga_csum(std::vector<unsigned char> &d, size_t off)
{
	be32(d, off + 4, 64);
	be32(d, off + 8, 0);
	unsigned sum = 0;
	for (size_t i = 0; i < 256; i += 4)
		sum += (unsigned)d[off + i] << 24 | d[off + i + 1] << 16 | d[off + i + 2] << 8 | d[off + i + 3];
	be32(d, off + 8, 0u - sum);
}

struct AmigaPart {
	unsigned low, high;
	const char *dostype;
	bool good = true;
};

/*
 * An RDB in block @rdb_blk with @block_bytes per block and the partition
 * blocks from block 3 on, chained in order; cylinders of 2 heads x 16
 * sectors. @damage: 1 breaks the RDB's trashable word, 2 another word.
 */
std::vector<unsigned char> amiga_image(unsigned rdb_blk, unsigned block_bytes, std::vector<AmigaPart> parts,
				       int damage = 0, size_t sectors = 16384, unsigned list = 3)
{
	auto d = blank(sectors);
	const size_t r = (size_t)rdb_blk * 512;
	memcpy(&d[r], "RDSK", 4);
	be32(d, r + 16, block_bytes);
	be32(d, r + 28, parts.empty() ? list : 3);
	amiga_csum(d, r);
	if (damage)
		be32(d, r + (damage == 1 ? 0xdc : 0xd8), 0x1234);
	for (size_t k = 0; k < parts.size(); k++) {
		const size_t b = (3 + k) * block_bytes;
		memcpy(&d[b], "PART", 4);
		be32(d, b + 16, k + 1 < parts.size() ? (unsigned)(4 + k) : 0xffffffffu);
		be32(d, b + 128 + 4 * 3, 2);
		be32(d, b + 128 + 4 * 4, 1);
		be32(d, b + 128 + 4 * 5, 16);
		be32(d, b + 128 + 4 * 6, 2);
		be32(d, b + 128 + 4 * 9, parts[k].low);
		be32(d, b + 128 + 4 * 10, parts[k].high);
		memcpy(&d[b + 128 + 4 * 16], parts[k].dostype, 4);
		amiga_csum(d, b);
		if (!parts[k].good)
			d[b + 40] ^= 1;
	}
	return d;
}

std::vector<AmigaPart> amiga_chain(unsigned n)
{
	std::vector<AmigaPart> v;
	for (unsigned k = 0; k < n; k++)
		v.push_back({10 * k + 1, 10 * k + 1, "DOS\x03"});
	return v;
}

/* Atari: a 12-byte entry (flag, id, start, size) at @off. */
void atari_entry(std::vector<unsigned char> &d, size_t off, unsigned flg, const char *id, unsigned st, unsigned siz)
{
	d[off] = (unsigned char)flg;
	memcpy(&d[off + 1], id, 3);
	be32(d, off + 4, st);
	be32(d, off + 8, siz);
}
constexpr size_t ATARI_PART = 454, ATARI_ICD = 342;

/*
 * Primary GEM at 10, an XGM chain of @links links at 1000 (each link's
 * partition at sector 1 of the link, next link 100 further on), BGM at
 * 5000. @first_bad: the last link's first entry is not in use.
 */
std::vector<unsigned char> atari_xgm(unsigned links, bool first_bad = false, size_t sectors = 16384)
{
	auto d = blank(sectors);
	atari_entry(d, ATARI_PART, 1, "GEM", 10, sectors < 110 ? (unsigned)sectors - 10 : 100);
	atari_entry(d, ATARI_PART + 12, 1, "XGM", 1000, 2000);
	atari_entry(d, ATARI_PART + 24, 1, "BGM", 5000, 500);
	for (unsigned k = 0; k < links && 1000 + 100 * k < sectors; k++) {
		const size_t l = (1000 + 100 * (size_t)k) * 512;
		if (!(first_bad && k + 1 == links))
			atari_entry(d, l + ATARI_PART, 1, "GEM", 1, 50 + 10 * k);
		if (k + 1 < links)
			atari_entry(d, l + ATARI_PART + 12, 1, "XGM", 100 * (k + 1), 100);
	}
	return d;
}

/* Primary GEM at 10 and an XGM chain at 1000 whose one link names itself as the next. */
std::vector<unsigned char> atari_xgm_loop()
{
	auto d = blank();
	atari_entry(d, ATARI_PART, 1, "GEM", 10, 100);
	atari_entry(d, ATARI_PART + 12, 1, "XGM", 1000, 100);
	atari_entry(d, 1000 * 512 + ATARI_PART, 1, "GEM", 1, 50);
	atari_entry(d, 1000 * 512 + ATARI_PART + 12, 1, "XGM", 0, 100);
	return d;
}

/* One valid GEM primary, ICD entries 0 (BGM), 1 (unknown id) and 2 (RAW). */
std::vector<unsigned char> atari_icd()
{
	auto d = blank();
	atari_entry(d, ATARI_PART, 1, "GEM", 10, 100);
	atari_entry(d, ATARI_ICD, 1, "BGM", 2000, 100);
	atari_entry(d, ATARI_ICD + 12, 1, "XYZ", 2500, 100);
	atari_entry(d, ATARI_ICD + 24, 1, "RAW", 3000, 10);
	return d;
}

/* A single primary entry: in use, but ending one sector past the disk. */
std::vector<unsigned char> atari_beyond()
{
	auto d = blank();
	atari_entry(d, ATARI_PART, 1, "GEM", 16000, 385);
	return d;
}

/* A DOS table with one slice of type sys at sector 2048, 8192 sectors long, and what label is in it. */
std::vector<unsigned char> dos_slice(unsigned sys)
{
	auto d = blank();
	d[510] = 0x55;
	d[511] = 0xAA;
	d[446 + 4] = (unsigned char)sys;
	le32(d, 446 + 8, 2048);
	le32(d, 446 + 12, 8192);
	return d;
}

/* A BSD label of three entries: the slice itself, one inside it (offset off), one reaching past it. */
std::vector<unsigned char> dos_bsd(unsigned sys, unsigned off)
{
	auto d = dos_slice(sys);
	const size_t l = 2049 * 512;
	le32(d, l, 0x82564557);
	le16(d, l + 138, 3);
	const unsigned whole = sys == 0xA5 ? 0 : 2048;
	le32(d, l + 148, 8192);
	le32(d, l + 148 + 4, whole);
	d[l + 148 + 12] = 7;
	le32(d, l + 164, 100);
	le32(d, l + 164 + 4, off);
	d[l + 164 + 12] = 7;
	le32(d, l + 180, 1000);
	le32(d, l + 180 + 4, whole + 8000);
	d[l + 180 + 12] = 7;
	return d;
}

/* A Solaris VTOC: slices 0 and 3 in use, slice 2 empty. */
std::vector<unsigned char> dos_solaris(unsigned version)
{
	auto d = dos_slice(0x82);
	const size_t v = 2049 * 512;
	le32(d, v + 12, 0x600DDEEE);
	le32(d, v + 16, version);
	le16(d, v + 30, 8);
	le32(d, v + 72 + 4, 10);
	le32(d, v + 72 + 8, 100);
	le32(d, v + 72 + 36 + 4, 200);
	le32(d, v + 72 + 36 + 8, 50);
	return d;
}

/* A UnixWare label: slice 0 (the whole disk) and slice 1 in use, slice 2 unlabelled. */
std::vector<unsigned char> dos_unixware()
{
	auto d = dos_slice(0x63);
	const size_t l = (2048 + 29) * 512;
	le32(d, l + 4, 0xCA5E600D);
	le32(d, l + 156, 0x600DDEEE);
	for (unsigned i = 0; i < 3; i++) {
		le16(d, l + 216 + 12 * i, i == 2 ? 0 : 1);
		le32(d, l + 216 + 12 * i + 4, 2048 + 1000 * i);
		le32(d, l + 216 + 12 * i + 8, 200);
	}
	return d;
}

/* A Minix slice: its first sector a DOS table of two Minix entries (absolute). */
std::vector<unsigned char> dos_minix()
{
	auto d = dos_slice(0x81);
	const size_t m = 2048 * 512;
	d[m + 510] = 0x55;
	d[m + 511] = 0xAA;
	for (unsigned i = 0; i < 2; i++) {
		d[m + 446 + 16 * i + 4] = 0x81;
		le32(d, m + 446 + 16 * i + 8, 2100 + 200 * i);
		le32(d, m + 446 + 16 * i + 12, 100);
	}
	return d;
}

/*
 * An extended entry (1) at sector 2048, 8192 sectors long, whose first boot
 * record links back to itself; with data, that record also holds a RAID
 * entry one sector on, 10 sectors long.
 */
std::vector<unsigned char> dos_extended_loop(bool data)
{
	auto d = dos_slice(0x05);
	const size_t e = 2048 * 512;
	d[e + 510] = 0x55;
	d[e + 511] = 0xAA;
	if (data) {
		d[e + 446 + 4] = 0xFD;
		le32(d, e + 446 + 8, 1);
		le32(d, e + 446 + 12, 10);
	}
	d[e + 446 + 16 + 4] = 0x05;
	le32(d, e + 446 + 16 + 8, 0);
	le32(d, e + 446 + 16 + 12, 8192);
	return d;
}

/* A RAID entry in slot 4, the only one. */
std::vector<unsigned char> dos_raid_in_4()
{
	auto d = blank();
	d[510] = 0x55;
	d[511] = 0xAA;
	d[446 + 48 + 4] = 0xFD;
	le32(d, 446 + 48 + 8, 2048);
	le32(d, 446 + 48 + 12, 100);
	return d;
}

/* An AIX disk: "IBMA" in EBCDIC, an LVM record at sector 7 unless lvm is false, entry 1 of type t. */
std::vector<unsigned char> aix_image(bool lvm, unsigned t)
{
	auto d = dos_slice(t);
	d[0] = 0xC9, d[1] = 0xC2, d[2] = 0xD4, d[3] = 0xC1;
	if (lvm)
		memcpy(&d[7 * 512], "_LVM", 4);
	return d;
}

/*
 * A dynamic disk: a DOS entry of type 0x42, the database in the last 2048
 * sectors of the 8 MiB disk (three private headers, four tables of contents,
 * the volume-manager header) and its VBLK slots, all big-endian.
 */
using Bytes = std::vector<unsigned char>;

void be64(Bytes &d, size_t off, unsigned long long v)
{
	be32(d, off, (unsigned)(v >> 32));
	be32(d, off + 4, (unsigned)v);
}

/* The variable-length fields of a record: a Number and a String. */
Bytes vnum(unsigned long long v)
{
	Bytes b;
	for (int i = 7; i >= 0; i--)
		if ((v >> (8 * i)) || i == 0 || !b.empty())
			b.push_back((unsigned char)(v >> (8 * i)));
	b.insert(b.begin(), (unsigned char)b.size());
	return b;
}
Bytes vstr(const std::string &s)
{
	Bytes b{(unsigned char)s.size()};
	b.insert(b.end(), s.begin(), s.end());
	return b;
}
Bytes cat(std::initializer_list<Bytes> parts)
{
	Bytes b;
	for (const auto &p : parts)
		b.insert(b.end(), p.begin(), p.end());
	return b;
}
Bytes pad(size_t n, unsigned char v = 0) { return Bytes(n, v); }

/* A record as it sits in its slot: the 16-byte slot header left for the image to fill, then from 0x10. */
Bytes vrec(unsigned char type, unsigned char flags, const Bytes &body, long size = -1)
{
	Bytes r(0x18);
	r[0x12] = flags;
	r[0x13] = type;
	be32(r, 0x14, size < 0 ? (unsigned)body.size() : (unsigned)size);
	r.insert(r.end(), body.begin(), body.end());
	return r;
}

constexpr char kLdmGuid[] = "12345678-9abc-def0-1234-56789abcdef0";
const Bytes kLdmGuidBin = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0,
			   0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0};

/* This disk (object 1, version 4) and a partition record. */
Bytes ldm_disk4(const Bytes &guid = kLdmGuidBin)
{
	return vrec(0x44, 0, cat({vnum(1), vstr("Disk1"), guid, pad(29)}));
}
Bytes ldm_part(unsigned long long id, unsigned long long start, unsigned long long size, unsigned long long disk)
{
	Bytes st(8);
	be64(st, 0, start);
	return vrec(0x33, 0, cat({vnum(id), vstr("Disk1-01"), pad(12), st, Bytes(8), vnum(size), vnum(9), vnum(disk)}));
}
/* An object id and a name taking n bytes together (each field holds 256 at most). */
Bytes idname(size_t n)
{
	const size_t a = (n - 2) / 2, b = n - 2 - a;
	Bytes id{(unsigned char)a};
	id.resize(1 + a, 'I');
	return cat({id, vstr(std::string(b, 'N'))});
}

struct LdmSlot {
	Bytes rec;		/* the record from offset 0 of the slot (its first 16 bytes are the header) */
	unsigned group = 0, index = 0, count = 1;
};

struct LdmImage {
	unsigned vblk_size = 128;
	unsigned sectors = 3;		/* VBLK sectors after the header sector */
	unsigned long long ld_start = 63, ld_size = 14336 - 63, config_start = 14336, config_size = 2048;
	unsigned long long bm1_start = 4, bm1_size = 1760;
	std::vector<LdmSlot> slots;
};

Bytes ldm_image(const LdmImage &m)
{
	auto d = blank();
	d[0x1BE + 4] = 0x42;
	d[0x1FE] = 0x55, d[0x1FF] = 0xAA;
	const size_t cs = (size_t)m.config_start * 512;
	for (size_t at : {(size_t)6 * 512, cs + 1856 * 512, cs + 2047 * 512}) {
		memcpy(&d[at], "PRIVHEAD", 8);
		be16(d, at + 0x0C, 2);
		be16(d, at + 0x0E, 12);
		memcpy(&d[at + 0x30], kLdmGuid, 36);
		be64(d, at + 0x11B, m.ld_start);
		be64(d, at + 0x123, m.ld_size);
		be64(d, at + 0x12B, m.config_start);
		be64(d, at + 0x133, m.config_size);
	}
	for (size_t s : {1, 2, 2045, 2046}) {
		const size_t at = cs + s * 512;
		memcpy(&d[at], "TOCBLOCK", 8);
		strcpy((char *)&d[at + 0x24], "config");
		be64(d, at + 0x2E, m.bm1_start);
		be64(d, at + 0x36, m.bm1_size);
		strcpy((char *)&d[at + 0x46], "log");
		be64(d, at + 0x50, 1800);
		be64(d, at + 0x58, 200);
	}
	const size_t vm = cs + 17 * 512;
	memcpy(&d[vm], "VMDB", 4);
	be32(d, vm + 0x04, (m.sectors + 1) * 512 / m.vblk_size);
	be32(d, vm + 0x08, m.vblk_size);
	be32(d, vm + 0x0C, 512);
	be16(d, vm + 0x10, 1);
	be16(d, vm + 0x12, 4);
	be16(d, vm + 0x14, 10);
	const size_t nslots = (size_t)m.sectors * (512 / m.vblk_size);
	for (size_t i = 0; i < nslots; i++) {
		const size_t at = vm + 512 + i * m.vblk_size;
		memcpy(&d[at], "VBLK", 4);
		if (i >= m.slots.size())
			continue;
		const LdmSlot &sl = m.slots[i];
		memcpy(&d[at + 16], sl.rec.data() + 16, std::min(sl.rec.size() - 16, (size_t)m.vblk_size - 16));
		be32(d, at + 0x08, sl.group);
		be16(d, at + 0x0C, sl.index);
		be16(d, at + 0x0E, sl.count);
	}
	return d;
}

/* Records of this disk out of order, one of another disk between them. */
LdmImage ldm_two_parts()
{
	LdmImage m;
	m.slots = {{ldm_disk4()}, {ldm_part(2, 4096, 1000, 1)}, {ldm_part(4, 100, 10, 7)}, {ldm_part(3, 2048, 500, 1)}};
	return m;
}

/* The same, this disk's record split over two slots of group 5. */
Bytes ldm_split_disk()
{
	LdmImage m = ldm_two_parts();
	Bytes whole = vrec(0x44, 0, cat({vnum(1), vstr(std::string(120, 'D')), kLdmGuidBin, pad(29)}));
	whole.resize(16 + 2 * 112);
	Bytes second(16);
	second.insert(second.end(), whole.begin() + 128, whole.end());
	m.slots[0] = {whole, 5, 0, 2};
	m.slots.push_back({second, 5, 1, 2});
	return ldm_image(m);
}

/*
 * A split record whose walk runs into the bytes after its last part (a group
 * of two 128-byte slots is read as 256 bytes, of which the parts fill 240):
 * this disk's GUID lies there, so the disk is found only if they read as zeroes.
 */
Bytes ldm_split_tail()
{
	LdmImage m = ldm_two_parts();
	const Bytes zero_guid(16);
	Bytes whole = vrec(0x44, 0, cat({vnum(1), vstr(std::string(240 - 0x18 - 2 - 1, 'D')), zero_guid, pad(29)}));
	Bytes second(16);
	second.insert(second.end(), whole.begin() + 128, whole.begin() + 240);
	m.slots[0] = {whole, 5, 0, 2};
	m.slots.push_back({second, 5, 1, 2});
	auto d = ldm_image(m);
	for (size_t at : {(size_t)6 * 512, (size_t)(14336 + 1856) * 512, (size_t)(14336 + 2047) * 512})
		memcpy(&d[at + 0x30], "00000000-0000-0000-0000-000000000000", 36);
	return d;
}

/*
 * The split record of ldm_split_disk with its two parts' (index, count)
 * headers as given, the second left out when its count is 0: duplicate,
 * missing, too many and out-of-range parts fail the database.
 */
Bytes ldm_split_parts(unsigned index0, unsigned count0, unsigned index1, unsigned count1)
{
	LdmImage m = ldm_two_parts();
	Bytes whole = vrec(0x44, 0, cat({vnum(1), vstr(std::string(120, 'D')), kLdmGuidBin, pad(29)}));
	whole.resize(16 + 2 * 112);
	Bytes second(16);
	second.insert(second.end(), whole.begin() + 128, whole.end());
	m.slots[0] = {whole, 5, index0, count0};
	if (count1)
		m.slots.push_back({second, 5, index1, count1});
	return ldm_image(m);
}

/* One record in a 512-byte slot, as the first slot of an otherwise empty database. */
Bytes ldm_one(const Bytes &rec)
{
	LdmImage m;
	m.vblk_size = 512;
	m.sectors = 1;
	m.slots = {{rec}};
	return ldm_image(m);
}

/* Records whose last field ends at, or whose fixed fields lie past, the end of a 512-byte slot. */
Bytes ldm_walk_to_end()
{
	/* a version-3 disk: the name ends at byte 512, the GUID text would be the next field */
	return ldm_one(vrec(0x34, 0, idname(512 - 0x18)));
}
Bytes ldm_dsk4_guid_past_end()
{
	/* the GUID's 16 bytes start 4 bytes before the end */
	return ldm_one(vrec(0x44, 0, idname(512 - 0x18 - 4), 512 - 0x18 - 4 + 45));
}
Bytes ldm_dsk3_guid_past_end()
{
	/* the GUID "text" is an empty string two bytes before the end, the alternate name the last byte */
	return ldm_one(vrec(0x34, 0, cat({idname(512 - 0x18 - 2), vstr(""), vstr("")}), 512 - 0x18 + 12));
}
Bytes ldm_prt3_index_past_end()
{
	/* the index step's field is the slot's last byte; the index is read one further */
	return ldm_one(vrec(0x33, 0x08,
			    cat({idname(512 - 0x18 - 28 - 6 - 1), pad(12), Bytes(8), Bytes(8), vnum(10), vnum(9), vnum(1),
				 vstr("")}),
			    1000));
}
Bytes ldm_vol5_guid_past_end()
{
	/*
	 * A volume: id and name, type, drive-letter field, 16 bytes of state and
	 * 5 more, children, 16 more, and the size ending at the slot's end.
	 */
	return ldm_one(vrec(0x51, 0,
			    cat({idname(512 - 0x18 - 4 - 1 - 21 - 2 - 16 - 3), vstr("gen"), vstr(""), pad(21), vnum(1),
				 pad(16), vnum(1000)}),
			    1000));
}
/* Slots of 8 bytes: the count of the last slot of a sector would be read from the next sector. */
Bytes ldm_tiny_slots()
{
	LdmImage m;
	m.vblk_size = 8;
	m.sectors = 1;
	return ldm_image(m);
}
/* Slots larger than a sector: none could be read, however many sectors the database claims. */
Bytes ldm_huge_slots()
{
	LdmImage m = ldm_two_parts();
	m.vblk_size = 1024;
	return ldm_image(m);
}
/* Ends that wrap around 2^64 when added: each check must still see them past their limit. */
Bytes ldm_wrapping(int which)
{
	LdmImage m = ldm_two_parts();
	if (which == 0)
		m.ld_start = ~0ull - 99, m.ld_size = 200;
	else if (which == 1)
		m.config_size = 0ull - m.config_start + 1;
	else
		m.bm1_start = ~0ull, m.bm1_size = 1761;
	return ldm_image(m);
}

/* GUID tables: the CRC-32 of the format, computed here bit by bit. */
unsigned gpt_crc(const unsigned char *p, size_t n)
{
	unsigned c = ~0u;
	for (size_t i = 0; i < n; i++) {
		c ^= p[i];
		for (int k = 0; k < 8; k++)
			c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
	}
	return ~c;
}

void le64(std::vector<unsigned char> &d, size_t off, unsigned long long v)
{
	le32(d, off, (unsigned)v);
	le32(d, off + 4, (unsigned)(v >> 32));
}

struct GptEntry {
	int type;	/* 0 unused, 1 data, 2 RAID member */
	unsigned long long first, last;
	std::vector<unsigned> name = {};	/* its UTF-16 code units, at most 36 stored */
};

struct Gpt {
	std::vector<GptEntry> entries;
	unsigned block = 512;
	size_t blocks = 16384;	/* the disk, in blocks */
	unsigned nentries = 128;
	unsigned header_size = 92;
	unsigned entry_size = 128;	/* what the header claims; the array holds 128-byte entries */
	unsigned long long entry_lba = 2;	/* the primary's array */
	bool alternate = true;	/* a matching alternate header and array at the end */
	bool bad_primary = false;
	bool pmbr = true;
};

/* Writes one header (at lba, naming other) and its array at array_lba. */
void gpt_put(std::vector<unsigned char> &d, const Gpt &g, unsigned long long lba, unsigned long long other,
	     unsigned long long array_lba, const std::vector<unsigned char> &array)
{
	const size_t h = lba * g.block;
	const unsigned long long last = g.blocks - 1;

	if (array_lba * g.block + array.size() > d.size())
		d.resize(array_lba * g.block + array.size());
	std::copy(array.begin(), array.end(), d.begin() + (long)(array_lba * g.block));
	memcpy(&d[h], "EFI PART", 8);
	le32(d, h + 8, 0x00010000);
	le32(d, h + 12, g.header_size);
	le64(d, h + 24, lba);
	le64(d, h + 32, other);
	le64(d, h + 40, 34);
	le64(d, h + 48, last - 33);
	for (int i = 0; i < 16; i++)
		d[h + 56 + i] = (unsigned char)(0x40 + i);
	le64(d, h + 72, array_lba);
	le32(d, h + 80, g.nentries);
	le32(d, h + 84, g.entry_size);
	le32(d, h + 88, gpt_crc(array.data(), array.size()));
	le32(d, h + 16, gpt_crc(&d[h], g.header_size));
}

std::vector<unsigned char> gpt_image(const Gpt &g)
{
	std::vector<unsigned char> d(g.blocks * g.block);
	const unsigned long long last = g.blocks - 1;
	static const unsigned char raid[16] = {0x0F, 0x88, 0x9D, 0xA1, 0xFC, 0x05, 0x3B, 0x4D,
					       0xA0, 0x06, 0x74, 0x3F, 0x0F, 0x84, 0x91, 0x1E};

	if (g.pmbr) {
		d[446 + 4] = 0xEE;
		le32(d, 446 + 8, 1);
		le32(d, 446 + 12, (unsigned)(d.size() / 512 - 1));
		le16(d, 510, 0xAA55);
	}
	std::vector<unsigned char> array((size_t)g.nentries * 128);
	for (size_t i = 0; i < g.entries.size() && i < g.nentries; i++) {
		const GptEntry &e = g.entries[i];
		unsigned char *p = &array[i * 128];
		if (e.type == 2)
			memcpy(p, raid, 16);
		else if (e.type == 1)
			memset(p, 0x11, 16);
		for (int k = 0; k < 16; k++)
			p[16 + k] = (unsigned char)(i + k);
		for (int k = 0; k < 8; k++) {
			p[32 + k] = (unsigned char)(e.first >> (8 * k));
			p[40 + k] = (unsigned char)(e.last >> (8 * k));
		}
		for (size_t k = 0; k < e.name.size() && k < 36; k++) {
			p[56 + 2 * k] = (unsigned char)e.name[k];
			p[56 + 2 * k + 1] = (unsigned char)(e.name[k] >> 8);
		}
	}
	gpt_put(d, g, 1, last, g.entry_lba, array);
	if (g.alternate)
		gpt_put(d, g, last, 1, last - (array.size() + g.block - 1) / g.block, array);
	if (g.bad_primary)
		d[g.block + 16] ^= 1;
	return d;
}

/* More valid entries than the scan has slots (256) for: the first 255 are recorded. */
Gpt gpt_many()
{
	Gpt g;
	for (unsigned long long i = 0; i < 300; i++)
		g.entries.push_back({1, 100 + 10 * i, 100 + 10 * i + 4});
	g.nentries = 300;
	return g;
}

struct Part;
std::vector<Part> gpt_many_parts();

const char *gpt_many_message()
{
	static std::string m;
	if (m.empty()) {
		for (int i = 1; i < 256; i++)
			m += " sda" + std::to_string(i);
		m += "\n";
	}
	return m.c_str();
}

struct Part {
	int slot;
	unsigned long long from, size;
	int flags;
};

struct Case {
	const char *what;
	int (*reader)(struct parsed_partitions *);
	std::function<std::vector<unsigned char>()> image;
	int want;
	std::vector<Part> parts;
	const char *message;	/* what the reader appends, or nullptr for nothing */
	const char *log;	/* the log line it leaves, or nullptr */
	int log_level = -2;	/* that line's level, when it has one to check */
	unsigned block_size = 512;	/* the disk's logical block size */
	const char *scan_name = "sda";	/* the scan's name for partitions: "p" for a disk named with a digit last */
	int limit = 256;		/* the scan's partition slots (the disk's minors) */
	int beyond_eod = -1;	/* whether a read went past the end (1/0), or -1: when an unreadable label failed */
};

std::vector<Part> gpt_many_parts()
{
	std::vector<Part> v;
	for (int i = 1; i < 256; i++)
		v.push_back({i, 100 + 10ull * (i - 1), 5, 0});
	return v;
}

const Case cases[] = {
	{"sgi: slots as numbered, RAID flag", sgi_partition, [] { return sgi_image(true, true); }, 1,
	 {{1, 2048, 100, 0}, {9, 4096, 500, 1}}, " sda1 sda9\n", nullptr},
	{"sgi: bad checksum declined", sgi_partition, [] { return sgi_image(false, false); }, 0, {}, nullptr,
	 "Dev sda SGI disklabel: csum bad, label corrupted"},
	{"sgi: no magic", sgi_partition, [] { return blank(); }, 0, {}, nullptr, nullptr},
	{"osf: 18 entries examined, empty one skipped", osf_partition, [] { return osf_image(18); }, 1,
	 {{1, 1000, 10, 0}, {2, 2000, 11, 0}, {4, 4000, 13, 0}, {18, 18000, 27, 0}}, nullptr, nullptr},
	{"osf: 19 entries declined", osf_partition, [] { return osf_image(19); }, 0, {}, nullptr, nullptr},
	{"osf: second magic missing", osf_partition, [] { return osf_image(4, false); }, 0, {}, nullptr, nullptr},
	{"sun: cylinders scaled, RAID and whole disk", sun_partition, [] { return sun_image(true, true); }, 1,
	 {{1, 128, 640, 1}, {3, 0, 16384, 2}}, " sda1 sda3\n", nullptr},
	{"sun: untrusted VTOC, no flags", sun_partition, [] { return sun_image(false, true); }, 1,
	 {{1, 128, 640, 0}, {3, 0, 16384, 0}}, nullptr, nullptr},
	{"sun: bad checksum declined", sun_partition, [] { return sun_image(true, false); }, 0, {}, nullptr,
	 "Dev sda Sun disklabel: Csum bad, label corrupted"},
	{"mac: 2048-byte blocks scaled by 4", mac_partition, [] { return mac_image(2048, 3, 3); }, 1,
	 {{1, 40, 80, 0}, {2, 80, 80, 1}, {3, 120, 80, 0}}, " [mac] sda1 sda2 sda3\n", nullptr},
	{"mac: the map ends at the first entry without PM", mac_partition, [] { return mac_image(512, 5, 2); }, 1,
	 {{1, 10, 20, 0}, {2, 20, 20, 1}}, nullptr, nullptr},
	{"mac: map_count 300 declined", mac_partition, [] { return mac_image(512, 300, 1); }, 0, {}, nullptr,
	 nullptr},
	{"mac: block size below a sector", mac_partition, [] { return mac_image(256, 1, 1); }, -1, {}, nullptr,
	 nullptr},
	{"mac: the first entry across two sectors", mac_partition, [] { return mac_image(1024 + 500, 1, 1); }, -1, {},
	 nullptr, nullptr},
	{"mac: a later entry across two sectors", mac_partition, [] { return mac_image(1024 + 300, 5, 5); }, -1,
	 {{1, 20, 40, 0}, {2, 40, 40, 1}}, " [mac] sda1 sda2", nullptr},
	{"sgi: bad checksum names the device, not the scan's \"p\"", sgi_partition,
	 [] { return sgi_image(false, false); }, 0, {}, nullptr, "Dev sda SGI disklabel: csum bad, label corrupted", -2,
	 512, "p"},
	{"sun: bad checksum names the device, not the scan's \"p\"", sun_partition,
	 [] { return sun_image(true, false); }, 0, {}, nullptr, "Dev sda Sun disklabel: Csum bad, label corrupted", -2,
	 512, "p"},
	{"ultrix: sector 31", ultrix_partition, [] { return ultrix_image(1); }, 1,
	 {{1, 64, 300, 0}, {6, 9000, 7, 0}}, " sda1 sda6\n", nullptr},
	{"ultrix: not valid", ultrix_partition, [] { return ultrix_image(0); }, 0, {}, nullptr, nullptr},
	{"ultrix: disk shorter than the label", ultrix_partition, [] { return blank(31); }, -1, {}, nullptr,
	 nullptr},
	{"karma: only type 0x4D, slot kept", karma_partition, karma_image, 1, {{2, 200, 3000, 0}}, " sda2\n",
	 nullptr},
	{"karma: no magic", karma_partition, [] { return blank(); }, 0, {}, nullptr, nullptr},
	{"ics: hidden partitions, ours a sector on", adfspart_check_ICS, [] { return ics_image(true); }, 1,
	 {{1, 10, 100, 0}, {2, 201, 9, 0}, {3, 300, 1, 0}, {4, 400, 20, 0}}, " [ICS] sda1 sda2 sda3 sda4\n",
	 nullptr},
	{"ics: bad checksum declined", adfspart_check_ICS, [] { return ics_image(false); }, 0, {}, nullptr, nullptr},
	{"ics: zeroes with the bare sum", adfspart_check_ICS, [] { return ics_image(true, true); }, 1, {}, " [ICS]\n",
	 nullptr},
	{"ics: empty disk", adfspart_check_ICS, [] { return std::vector<unsigned char>(); }, -1, {}, nullptr,
	 nullptr},
	{"amiga: partitions by cylinder, bad block skipped", amiga_partition,
	 [] { return amiga_image(2, 512, {{2, 9, "DOS\x01"}, {5, 5, "XXXX", false}, {10, 19, "PFS3"}}); }, 1,
	 {{1, 64, 256, 0}, {2, 320, 320, 0}}, " RDSK (512) sda1 (DOS^A)(res 2 spb 1) sda2 (PFS3)(res 2 spb 1)\n",
	 nullptr},
	{"amiga: 1024-byte blocks", amiga_partition, [] { return amiga_image(0, 1024, {{1, 1, "DOS\x03"}}); }, 1,
	 {{1, 64, 64, 0}}, " RDSK (1024) sda1 (DOS^C)(res 2 spb 1)\n", nullptr},
	{"amiga: trashed word forgiven", amiga_partition,
	 [] { return amiga_image(1, 512, {{2, 9, "DOS\x01"}}, 1); }, 1, {{1, 64, 256, 0}}, nullptr,
	 "Trashed word at 0xd0 in block 1 ignored in checksum calculation", 3},
	{"amiga: bad RDB checksum declined", amiga_partition,
	 [] { return amiga_image(1, 512, {{2, 9, "DOS\x01"}}, 2); }, 0, {}, nullptr,
	 "Dev sda: RDB in block 1 has bad checksum", 3},
	{"amiga: 16 partition blocks at most", amiga_partition, [] { return amiga_image(0, 512, amiga_chain(20)); },
	 1,
	 {{1, 32, 32, 0}, {2, 352, 32, 0}, {3, 672, 32, 0}, {4, 992, 32, 0}, {5, 1312, 32, 0}, {6, 1632, 32, 0},
	  {7, 1952, 32, 0}, {8, 2272, 32, 0}, {9, 2592, 32, 0}, {10, 2912, 32, 0}, {11, 3232, 32, 0},
	  {12, 3552, 32, 0}, {13, 3872, 32, 0}, {14, 4192, 32, 0}, {15, 4512, 32, 0}, {16, 4832, 32, 0}},
	 nullptr, nullptr},
	{"amiga: no RDB", amiga_partition, [] { return blank(); }, 0, {}, nullptr, nullptr},
	{"amiga: RDB block unreadable", amiga_partition, [] { return blank(8); }, -1, {}, nullptr,
	 "Dev sda: unable to read RDB block 8", 3},
	{"amiga: partition block unreadable", amiga_partition, [] { return amiga_image(0, 512, {}, 0, 20, 40); }, -1,
	 {}, " RDSK (512)\n", "Dev sda: unable to read partition block 40", 3},
	{"atari: XGM chain of three, then the next primary", atari_partition, [] { return atari_xgm(3); }, 1,
	 {{1, 10, 100, 0}, {2, 1001, 50, 0}, {3, 1101, 60, 0}, {4, 1201, 70, 0}, {5, 5000, 500, 0}},
	 " AHDI sda1 XGM< sda2 sda3 sda4 > sda5\n", nullptr},
	{"atari: chain ends at an unused first entry", atari_partition, [] { return atari_xgm(2, true); }, 1,
	 {{1, 10, 100, 0}, {2, 1001, 50, 0}, {4, 5000, 500, 0}}, " AHDI sda1 XGM< sda2 > sda4\n",
	 "First sub-partition in extended partition is not valid!"},
	{"atari: an XGM chain looping on itself ends at the last slot", atari_partition, atari_xgm_loop, 1,
	 {{1, 10, 100, 0}, {2, 1001, 50, 0}, {3, 1001, 50, 0}, {4, 1001, 50, 0}, {5, 1001, 50, 0}, {6, 1001, 50, 0},
	  {7, 1001, 50, 0}},
	 " AHDI sda1 XGM< sda2 sda3 sda4 sda5 sda6 sda7 >\n", "Maximum number of partitions reached!", -2, 512, "sda",
	 8},
	{"atari: ICD entries with known ids", atari_partition, atari_icd, 1,
	 {{1, 10, 100, 0}, {5, 2000, 100, 0}, {7, 3000, 10, 0}}, " AHDI sda1 ICD< sda5 sda7 >\n", nullptr},
	{"atari: entry beyond the disk invalid", atari_partition, atari_beyond, 0, {}, nullptr, nullptr},
	{"atari: 4096-byte blocks not known", atari_partition, [] { return atari_xgm(1); }, 0, {}, nullptr, nullptr,
	 -2, 4096},
	{"atari: chain link unreadable", atari_partition, [] { return atari_xgm(2, false, 24); }, -1,
	 {{1, 10, 14, 0}}, " AHDI sda1 XGM<",
	 " block 1000 read failed"},
	{"dos: FreeBSD slice, offsets inside it", msdos_partition, [] { return dos_bsd(0xA5, 16); }, 1,
	 {{1, 2048, 8192, 0}, {5, 2064, 100, 0}}, " sda1\n sda1: <bsd: sda5bad subpartition - ignored\n >\n",
	 nullptr},
	{"dos: NetBSD slice, offsets absolute", msdos_partition, [] { return dos_bsd(0xA9, 2100); }, 1,
	 {{1, 2048, 8192, 0}, {5, 2100, 100, 0}}, " sda1\n sda1: <netbsd: sda5bad subpartition - ignored\n >\n",
	 nullptr},
	{"dos: OpenBSD entry outside the slice", msdos_partition, [] { return dos_bsd(0xA6, 100); }, 1,
	 {{1, 2048, 8192, 0}},
	 " sda1\n sda1: <openbsd:bad subpartition - ignored\nbad subpartition - ignored\n >\n", nullptr},
	{"dos: Solaris slices", msdos_partition, [] { return dos_solaris(1); }, 1,
	 {{1, 2048, 8192, 0}, {5, 2058, 100, 0}, {6, 2248, 50, 0}}, " sda1\n sda1: <solaris: [s0] sda5 [s3] sda6 >\n",
	 nullptr},
	{"dos: Solaris VTOC of another version", msdos_partition, [] { return dos_solaris(2); }, 1,
	 {{1, 2048, 8192, 0}}, " sda1\n sda1: <solaris:  cannot handle version 2 vtoc>\n", nullptr},
	{"dos: UnixWare slices past the whole disk", msdos_partition, dos_unixware, 1,
	 {{1, 2048, 8192, 0}, {5, 3048, 200, 0}}, " sda1\n sda1: <unixware: sda5 >\n", nullptr},
	{"dos: Minix subpartitions", msdos_partition, dos_minix, 1,
	 {{1, 2048, 8192, 0}, {5, 2100, 100, 0}, {6, 2300, 100, 0}}, " sda1\n sda1: <minix: sda5 sda6 >\n", nullptr},
	{"dos: a slice type without a label inside", msdos_partition, [] { return dos_slice(0xA5); }, 1,
	 {{1, 2048, 8192, 0}}, " sda1\n", nullptr},
	{"dos: an AIX disk is declined", msdos_partition, [] { return aix_image(true, 0); }, 0, {}, " [AIX]", nullptr},
	{"dos: AIX magic without LVM is a DOS table", msdos_partition, [] { return aix_image(false, 0x0C); }, 1,
	 {{1, 2048, 8192, 0}}, " sda1\n", nullptr},
	{"dos: AIX magic with a type 0x83 slice is a DOS table", msdos_partition, [] { return aix_image(true, 0x83); },
	 1, {{1, 2048, 8192, 0}}, " sda1\n", nullptr},
	{"ldm: this disk's records by start, another disk's skipped", ldm_partition,
	 [] { return ldm_image(ldm_two_parts()); }, 1, {{1, 63 + 2048, 500, 0}, {2, 63 + 4096, 1000, 0}},
	 " [LDM] sda1 sda2\n", nullptr},
	{"ldm: a record split over two slots", ldm_partition, ldm_split_disk, 1,
	 {{1, 63 + 2048, 500, 0}, {2, 63 + 4096, 1000, 0}}, " [LDM] sda1 sda2\n", nullptr},
	{"ldm: a split record's bytes past its parts read as zeroes", ldm_partition, ldm_split_tail, 1,
	 {{1, 63 + 2048, 500, 0}, {2, 63 + 4096, 1000, 0}}, " [LDM] sda1 sda2\n", nullptr},
	{"ldm: a field walked from the record's end", ldm_partition, ldm_walk_to_end, -1, {}, nullptr, nullptr},
	{"ldm: a split record from its own parts' headers", ldm_partition, [] { return ldm_split_parts(0, 2, 1, 2); }, 1,
	 {{1, 63 + 2048, 500, 0}, {2, 63 + 4096, 1000, 0}}, " [LDM] sda1 sda2\n", nullptr},
	{"ldm: a split record's part given twice", ldm_partition, [] { return ldm_split_parts(0, 2, 0, 2); }, -1, {},
	 nullptr, nullptr},
	{"ldm: a split record's second part missing", ldm_partition, [] { return ldm_split_parts(0, 2, 0, 0); }, -1, {},
	 nullptr, nullptr},
	{"ldm: a record in five parts", ldm_partition, [] { return ldm_split_parts(0, 5, 1, 5); }, -1, {}, nullptr,
	 nullptr},
	{"ldm: a part numbered past its count", ldm_partition, [] { return ldm_split_parts(2, 2, 1, 2); }, -1, {},
	 nullptr, nullptr},
	{"ldm: a later part numbered past the group's count", ldm_partition,
	 [] { return ldm_split_parts(0, 2, 3, 4); }, -1, {}, nullptr, nullptr},
	{"ldm: a disk GUID past the record's end", ldm_partition, ldm_dsk4_guid_past_end, -1, {}, nullptr, nullptr},
	{"ldm: a disk GUID text past the record's end", ldm_partition, ldm_dsk3_guid_past_end, -1, {}, nullptr,
	 nullptr},
	{"ldm: a partition index past the record's end", ldm_partition, ldm_prt3_index_past_end, -1, {}, nullptr,
	 nullptr},
	{"ldm: a volume GUID past the record's end", ldm_partition, ldm_vol5_guid_past_end, -1, {}, nullptr,
	 nullptr},
	{"ldm: slots smaller than their header", ldm_partition, ldm_tiny_slots, -1, {}, nullptr,
	 "ldm_parse_vmdb(): Illegal VBLK size"},
	{"ldm: slots larger than a sector", ldm_partition, ldm_huge_slots, -1, {}, nullptr,
	 "ldm_parse_vmdb(): Illegal VBLK size"},
	{"ldm: a logical disk whose end wraps", ldm_partition, [] { return ldm_wrapping(0); }, -1, {}, nullptr,
	 nullptr},
	{"ldm: a database whose end wraps", ldm_partition, [] { return ldm_wrapping(1); }, -1, {}, nullptr, nullptr},
	{"ldm: a bitmap whose end wraps", ldm_partition, [] { return ldm_wrapping(2); }, -1, {}, nullptr, nullptr},
	{"dos: a chain of links back to itself is cut when the slots run out", msdos_partition,
	 [] { return dos_extended_loop(true); }, 1,
	 {{1, 2048, 2, 0}, {5, 2049, 10, 1}, {6, 2049, 10, 1}, {7, 2049, 10, 1}},
	 " sda1 < sda5 sda6 sda7 >\n", nullptr, -2, 512, "sda", 8},
	{"dos: a chain of empty links back to itself is cut", msdos_partition, [] { return dos_extended_loop(false); },
	 1, {{1, 2048, 2, 0}}, " sda1 < >\n", nullptr},
	{"dos: no logical partitions on a disk of four slots", msdos_partition, [] { return dos_extended_loop(true); },
	 1, {{1, 2048, 2, 0}}, " sda1 < >\n", nullptr, -2, 512, "sda", 4},
	{"dos: a RAID entry past the last slot is not flagged", msdos_partition, dos_raid_in_4, 1, {}, "\n", nullptr,
	 -2, 512, "sda", 4},
	{"dos: 4096-byte blocks scale the table, not the label inside", msdos_partition,
	 [] {
		 auto d = dos_bsd(0xA9, 2100);
		 le32(d, 446 + 8, 256);
		 le32(d, 446 + 12, 1024);
		 return d;
	 },
	 1, {{1, 2048, 8192, 0}, {5, 2100, 100, 0}}, " sda1\n sda1: <netbsd: sda5bad subpartition - ignored\n >\n",
	 nullptr, -2, 4096},
	{"efi: entries by slot, an unused one skipped, the RAID member flagged", efi_partition,
	 [] {
		 Gpt g;
		 g.entries = {{1, 34, 2081}, {0, 0, 0}, {2, 4096, 8191}};
		 return gpt_image(g);
	 },
	 1, {{1, 34, 2048, 0}, {3, 4096, 4096, 1}}, " sda1 sda3\n", nullptr},
	{"efi: an entry ending at the last block kept, one a block beyond skipped", efi_partition,
	 [] {
		 Gpt g;
		 g.entries = {{1, 16000, 16383}, {1, 15000, 16384}, {1, 16384, 16390}};
		 return gpt_image(g);
	 },
	 1, {{1, 16000, 384, 0}}, " sda1\n", nullptr},
	{"efi: an entry ending before it starts skipped", efi_partition,
	 [] {
		 Gpt g;
		 g.entries = {{1, 5000, 4999}, {1, 6000, 6009}};
		 return gpt_image(g);
	 },
	 1, {{2, 6000, 10, 0}}, " sda2\n", nullptr},
	{"efi: 4096-byte blocks", efi_partition,
	 [] {
		 Gpt g;
		 g.block = 4096;
		 g.blocks = 2048;
		 g.entries = {{1, 256, 511}};
		 return gpt_image(g);
	 },
	 1, {{1, 2048, 2048, 0}}, " sda1\n", nullptr, -2, 4096},
	{"efi: a header of 93 bytes, all under its CRC", efi_partition,
	 [] {
		 Gpt g;
		 g.header_size = 93;
		 g.entries = {{1, 100, 199}};
		 return gpt_image(g);
	 },
	 1, {{1, 100, 100, 0}}, " sda1\n", nullptr},
	{"efi: 32768 entries taken, the missing alternate warned of", efi_partition,
	 [] {
		 Gpt g;
		 g.nentries = 32768;
		 g.alternate = false;
		 g.entries = {{1, 9000, 9099}};
		 return gpt_image(g);
	 },
	 1, {{1, 9000, 100, 0}}, " sda1\n", "Alternate GPT is invalid, using primary GPT.", 4},
	{"efi: 32769 entries refused", efi_partition,
	 [] {
		 Gpt g;
		 g.nentries = 32769;
		 g.alternate = false;
		 g.entries = {{1, 9000, 9099}};
		 return gpt_image(g);
	 },
	 0, {}, nullptr, nullptr},
	{"efi: entries of 256 bytes refused", efi_partition,
	 [] {
		 Gpt g;
		 g.entry_size = 256;
		 g.nentries = 64;
		 g.entries = {{1, 100, 199}};
		 return gpt_image(g);
	 },
	 0, {}, nullptr, nullptr},
	{"efi: no more entries than the scan has slots", efi_partition, [] { return gpt_image(gpt_many()); }, 1,
	 gpt_many_parts(), gpt_many_message(), nullptr},
	{"efi: a damaged primary without the option declined", efi_partition,
	 [] {
		 Gpt g;
		 g.bad_primary = true;
		 g.entries = {{1, 100, 199}};
		 return gpt_image(g);
	 },
	 0, {}, nullptr, nullptr},
	{"efi: no protective MBR declined", efi_partition,
	 [] {
		 Gpt g;
		 g.pmbr = false;
		 g.entries = {{1, 100, 199}};
		 return gpt_image(g);
	 },
	 0, {}, nullptr, nullptr},
	{"efi: an entry array running past the disk's end declined", efi_partition,
	 [] {
		 Gpt g;
		 g.entry_lba = 16380;
		 g.alternate = false;
		 g.entries = {{1, 100, 199}};
		 auto d = gpt_image(g);
		 d.resize(16384 * 512);	/* the array's tail fell off the disk */
		 return d;
	 },
	 0, {}, nullptr, nullptr, -2, 512, "sda", 256, 1},
	{"karma: empty disk", karma_partition, [] { return std::vector<unsigned char>(); }, -1, {}, nullptr,
	 nullptr},
};

class Readers : public ::testing::TestWithParam<Case> {};

TEST_P(Readers, GiveTheirPartitionList)
{
	const Case &c = GetParam();
	struct parsed_partitions state = {};
	/* exactly the disk's slots, so that a write past the last is caught */
	std::vector<std::remove_pointer_t<decltype(state.parts)>> slots((size_t)c.limit);
	auto *parts = slots.data();
	std::vector<char> buf(4096);

	g_disk = c.image();
	g_reads_out = 0;
	g_allocs_out = 0;
	host_log_reset();
	strcpy(state.name, c.scan_name);
	g_inode.i_size = (loff_t)g_disk.size();
	g_queue.limits.logical_block_size = (unsigned short)c.block_size;
	g_bdev.bd_inode = &g_inode;
	g_bdev.bd_queue = &g_queue;
	state.bdev = &g_bdev;
	state.parts = parts;
	state.limit = c.limit;
	state.next = 1;
	state.pp_buf = buf.data();

	EXPECT_EQ(c.reader(&state), c.want) << c.what;
	EXPECT_EQ(g_reads_out, 0) << c.what << ": a sector read was not given back";
	EXPECT_EQ(g_allocs_out, 0) << c.what << ": an allocation was not freed";
	std::vector<Part> got;
	for (int i = 1; i < state.limit; i++)
		if (parts[i].size)
			got.push_back({i, parts[i].from, parts[i].size, parts[i].flags});
	ASSERT_EQ(got.size(), c.parts.size()) << c.what;
	for (size_t i = 0; i < got.size(); i++) {
		EXPECT_EQ(got[i].slot, c.parts[i].slot) << c.what;
		EXPECT_EQ(got[i].from, c.parts[i].from) << c.what << " slot " << got[i].slot;
		EXPECT_EQ(got[i].size, c.parts[i].size) << c.what << " slot " << got[i].slot;
		EXPECT_EQ(got[i].flags, c.parts[i].flags) << c.what << " slot " << got[i].slot;
	}
	if (c.message)
		EXPECT_STREQ(buf.data(), c.message) << c.what;
	else if (c.want <= 0)
		EXPECT_STREQ(buf.data(), "") << c.what;
	if (c.log) {
		std::vector<HostLogLine> lines;
		for (const auto &l : host_log().lines())
			if (!l.text.empty())
				lines.push_back(l);
		ASSERT_EQ(lines.size(), 1u) << c.what;
		/* a level passed through "%s" (as the dynamic-disk reader's messages do) stays in the host's text */
		std::string text = lines[0].text;
		if (text.size() >= 2 && text[0] == '\001')
			text.erase(0, 2);
		EXPECT_EQ(text, c.log) << c.what;
		if (c.log_level != -2)
			EXPECT_EQ(lines[0].level, c.log_level) << c.what;
	}
	const bool beyond_eod = c.beyond_eod >= 0 ? c.beyond_eod == 1
						  : c.want == -1 && g_disk.size() < 32 * 512 && c.reader != mac_partition;
	EXPECT_EQ(state.access_beyond_eod, beyond_eod) << c.what;
}

INSTANTIATE_TEST_SUITE_P(Images, Readers, ::testing::ValuesIn(cases));

/*
 * What a GUID entry tells besides its extent: its unique GUID as lower-case
 * text in the format's byte order, and its name cut to 36 characters of one
 * byte each, those that do not print shown as "!".
 */
TEST(GuidTable, PartitionMetaInfo)
{
	struct parsed_partitions state = {};
	std::vector<std::remove_pointer_t<decltype(state.parts)>> slots(256);
	std::vector<char> buf(4096);
	Gpt g;
	std::vector<unsigned> name = {'a', 'b', 0x0107, 0x0141};
	name.resize(40, 'x');
	g.entries = {{1, 100, 199, name}, {1, 200, 299, {'s', 'w', 'a', 'p'}}};
	g_disk = gpt_image(g);
	g_reads_out = 0;
	g_allocs_out = 0;
	strcpy(state.name, "sda");
	g_inode.i_size = (loff_t)g_disk.size();
	g_queue.limits.logical_block_size = 512;
	g_bdev.bd_inode = &g_inode;
	g_bdev.bd_queue = &g_queue;
	state.bdev = &g_bdev;
	state.parts = slots.data();
	state.limit = 256;
	state.pp_buf = buf.data();

	ASSERT_EQ(efi_partition(&state), 1);
	EXPECT_EQ(g_allocs_out, 0);
	EXPECT_EQ(g_reads_out, 0);
	const struct {
		int slot;
		const char *uuid, *volname;
	} want[] = {
		{1, "03020100-0504-0706-0809-0a0b0c0d0e0f", "ab!Axxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx"},
		{2, "04030201-0605-0807-090a-0b0c0d0e0f10", "swap"},
	};
	for (const auto &w : want) {
		EXPECT_TRUE(slots[w.slot].has_info) << w.slot;
		EXPECT_STREQ(slots[w.slot].info.uuid, w.uuid) << w.slot;
		EXPECT_STREQ((const char *)slots[w.slot].info.volname, w.volname) << w.slot;
	}
	EXPECT_FALSE(slots[3].has_info);
}

} // namespace
