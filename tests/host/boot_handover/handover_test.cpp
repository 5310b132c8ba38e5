/*
 * The boot stage's protection of what the loader handed over, on a
 * simulated physical memory of 32 MiB: a table of layouts (QEMU's setup_data
 * after a large image, records, an initial RAM disk, the command line or the
 * zero page itself inside the kernel's destination, memory holes, no room at
 * all), each checked for the same outcome: everything the loader handed
 * over is still reachable from the zero page with its contents intact,
 * outside the kernel's range, in RAM and apart from everything else; what
 * was not in the way has not moved; what found no room is gone from the
 * lists rather than left to be overwritten.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <sys/mman.h>

#include "host_prefix.h"
#include "../../../arch/x86/boot/handover.h"
#include "host_unprefix.h"

namespace {

constexpr u64 MiB = 1 << 20;
constexpr u64 mem_size = 32 * MiB;
constexpr u64 image_start = 1 * MiB;

struct Ram {
	u64 start, end;
};

struct Record {
	u64 pa;
	u32 len;
};

struct Case {
	const char *name;
	u64 image_end;
	u64 kernel_start, kernel_end;
	std::vector<Ram> ram;			/* E820_RAM entries (reserved ones between) */
	u64 zero_page;
	u64 cmdline;				/* 0: none */
	u64 initrd, initrd_len;			/* 0: none */
	std::vector<Record> records;		/* in list order */
	bool no_room;				/* what is in the way cannot move */
};

void PrintTo(const Case &c, std::ostream *os) { *os << c.name; }

/* The usual PC: low memory, the BIOS hole, RAM from 1 MiB to 31 MiB, a reserved top. */
const std::vector<Ram> pc_ram = { { 0, 0x9fc00 }, { 1 * MiB, 31 * MiB } };

const Case cases[] = {
	{ "NothingInTheWay", 3 * MiB, 16 * MiB, 24 * MiB, pc_ram, 0x10000, 0x20000, 28 * MiB, 2 * MiB + 123,
	  { { 3 * MiB, 40 }, { 3 * MiB + 4096, 9 } }, false },
	/* QEMU's large image: its setup_data right after the image, in the kernel's range. */
	{ "RecordAfterLargeImage", 17 * MiB + 0x1230, 16 * MiB, 24 * MiB, pc_ram, 0x10000, 0x20000, 28 * MiB,
	  MiB, { { 17 * MiB + 0x1230, 32 } }, false },
	{ "ChainPartlyInTheWay", 3 * MiB, 16 * MiB, 24 * MiB, pc_ram, 0x10000, 0x20000, 0, 0,
	  { { 3 * MiB, 40 }, { 17 * MiB, 1000 }, { 4 * MiB, 7 }, { 23 * MiB + 0x800, 5000 } }, false },
	/* A record that straddles the kernel's start, and one that ends at it (not in the way). */
	{ "RecordEdges", 3 * MiB, 16 * MiB, 24 * MiB, pc_ram, 0x10000, 0x20000, 0, 0,
	  { { 16 * MiB - 16 - 8, 16 }, { 16 * MiB - 24 - 16 - 64, 64 } }, false },
	{ "InitrdAndCmdlineInTheWay", 3 * MiB, 16 * MiB, 24 * MiB, pc_ram, 0x10000, 20 * MiB + 0x1008, 18 * MiB,
	  2 * MiB + 77, { { 21 * MiB, 100 } }, false },
	{ "ZeroPageInTheWay", 3 * MiB, 16 * MiB, 24 * MiB, pc_ram, 22 * MiB, 0x20000, 0, 0,
	  { { 22 * MiB + 4096, 64 }, { 5 * MiB, 8 } }, false },
	/* Free RAM only above a reserved hole: the copies go there, nowhere else. */
	{ "HoleBeforeTheRoom", 3 * MiB, 16 * MiB, 24 * MiB,
	  { { 0, 0x9fc00 }, { 1 * MiB, 3 * MiB }, { 16 * MiB, 24 * MiB }, { 30 * MiB, 31 * MiB } }, 0x10000,
	  0x20000, 17 * MiB, 300 * 1024, { { 18 * MiB, 4000 }, { 19 * MiB, 4000 } }, false },
	/* RAM only where the image and the kernel lie: nothing can move. */
	{ "NoRoom", 3 * MiB, 16 * MiB, 24 * MiB, { { 0, 0x9fc00 }, { 1 * MiB, 3 * MiB }, { 16 * MiB, 24 * MiB } },
	  0x10000, 17 * MiB, 18 * MiB, 4096, { { 0x30000, 16 }, { 19 * MiB, 16 }, { 0x31000, 16 } }, true },
};

/* Zero-filled and mapped on first touch: only what a case writes costs anything. */
class Memory {
public:
	Memory()
	{
		void *p = mmap(nullptr, mem_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
		base_ = p == MAP_FAILED ? 0 : reinterpret_cast<unsigned long>(p);
	}
	~Memory()
	{
		if (base_)
			munmap(reinterpret_cast<void *>(base_), mem_size);
	}
	unsigned long base() const { return base_; }
	template <typename T> T *at(u64 pa) { return reinterpret_cast<T *>(base_ + pa); }
	std::string bytes(u64 pa, u64 len) { return std::string(at<const char>(pa), len); }
	/* Bytes that differ with the seed and the offset, so a misplaced or cut copy shows. */
	void fill(u64 pa, u64 len, unsigned seed)
	{
		for (u64 i = 0; i < len; i++)
			*at<u8>(pa + i) = static_cast<u8>(seed * 37 + i * 131 + (i >> 12));
	}

private:
	unsigned long base_;
};

bool overlap(u64 a, u64 alen, u64 b, u64 blen) { return a < b + blen && b < a + alen; }

bool in_ram(const Case &c, u64 pa, u64 len)
{
	for (const Ram &r : c.ram)
		if (pa >= r.start && pa + len <= r.end)
			return true;
	return false;
}

class Handover : public testing::TestWithParam<Case> {};

TEST_P(Handover, KeepsWhatTheLoaderHandedOver)
{
	const Case &c = GetParam();
	Memory m;
	ASSERT_NE(m.base(), 0u);
	auto *bp = m.at<struct boot_params>(c.zero_page);
	std::memset(bp, 0, sizeof(*bp));
	bp->e820_entries = 0;
	u64 prev_end = 0;
	for (const Ram &r : c.ram) {
		/* Reserved between the RAM entries, so the map has holes of both kinds. */
		if (r.start > prev_end)
			bp->e820_map[bp->e820_entries++] = { prev_end, r.start - prev_end, E820_RESERVED };
		bp->e820_map[bp->e820_entries++] = { r.start, r.end - r.start, E820_RAM };
		prev_end = r.end;
	}
	bp->hdr.initrd_addr_max = 0x7fffffff;

	std::string cmdline = "console=ttyS0 loglevel=8 " + std::string(c.name);
	if (c.cmdline) {
		std::memcpy(m.at<char>(c.cmdline), cmdline.c_str(), cmdline.size() + 1);
		bp->hdr.cmd_line_ptr = static_cast<u32>(c.cmdline);
	}
	std::string initrd;
	if (c.initrd) {
		bp->hdr.ramdisk_image = static_cast<u32>(c.initrd);
		bp->hdr.ramdisk_size = static_cast<u32>(c.initrd_len);
		m.fill(c.initrd, c.initrd_len, 99);
		initrd = m.bytes(c.initrd, c.initrd_len);
	}
	std::vector<std::string> records;
	for (size_t i = 0; i < c.records.size(); i++) {
		const Record &r = c.records[i];
		auto *rec = m.at<struct setup_data>(r.pa);
		rec->type = 0x100 + static_cast<u32>(i);
		rec->len = r.len;
		rec->next = 0;
		m.fill(r.pa + sizeof(*rec), r.len, static_cast<unsigned>(i));
		if (i)
			m.at<struct setup_data>(c.records[i - 1].pa)->next = r.pa;
		else
			bp->hdr.setup_data = r.pa;
		records.push_back(m.bytes(r.pa + 8, 8 + r.len));	/* type, len and the data */
	}
	std::string zero_page = m.bytes(c.zero_page, sizeof(*bp));

	struct handover_layout l = { c.kernel_start, c.kernel_end, image_start, c.image_end, 1 * MiB, mem_size, m.base() };
	u64 zp = protect_handover(&l, c.zero_page);

	/* What is left, where: [pa, pa + len) for each, to be apart from each other. */
	std::vector<std::pair<u64, u64>> kept = { { c.kernel_start, c.kernel_end - c.kernel_start },
						  { image_start, c.image_end - image_start } };
	auto check_place = [&](const char *what, u64 pa, u64 len, u64 was, u64 align) {
		SCOPED_TRACE(what);
		if (!overlap(was, len, c.kernel_start, c.kernel_end - c.kernel_start)) {
			EXPECT_EQ(pa, was) << "moved without being in the way";
		} else {
			EXPECT_TRUE(in_ram(c, pa, len)) << std::hex << pa;
			EXPECT_EQ(pa % align, 0u);
		}
		for (const auto &[s, n] : kept)
			EXPECT_FALSE(overlap(pa, len, s, n)) << std::hex << pa << " against " << s;
		kept.push_back({ pa, len });
	};

	bool zp_in_way = overlap(c.zero_page, 4096, c.kernel_start, c.kernel_end - c.kernel_start);
	if (zp_in_way && c.no_room) {
		EXPECT_EQ(zp, c.zero_page);
	} else {
		check_place("zero page", zp, 4096, c.zero_page, 4096);
		bp = m.at<struct boot_params>(zp);
		/* Only the references to what moved differ from the loader's page. */
		struct boot_params want;
		std::memcpy(&want, zero_page.data(), sizeof(want));
		want.hdr.cmd_line_ptr = bp->hdr.cmd_line_ptr;
		want.hdr.ramdisk_image = bp->hdr.ramdisk_image;
		want.hdr.ramdisk_size = bp->hdr.ramdisk_size;
		want.hdr.setup_data = bp->hdr.setup_data;
		EXPECT_EQ(std::memcmp(&want, bp, sizeof(want)), 0);
	}

	if (c.cmdline) {
		u64 pa = bp->hdr.cmd_line_ptr;
		if (c.no_room && overlap(c.cmdline, cmdline.size() + 1, c.kernel_start, c.kernel_end - c.kernel_start)) {
			EXPECT_EQ(pa, 0u);
		} else {
			check_place("command line", pa, cmdline.size() + 1, c.cmdline, 1);
			EXPECT_EQ(std::string(m.at<const char>(pa)), cmdline);
		}
	}
	if (c.initrd) {
		u64 pa = bp->hdr.ramdisk_image;
		if (c.no_room && overlap(c.initrd, c.initrd_len, c.kernel_start, c.kernel_end - c.kernel_start)) {
			EXPECT_EQ(pa, 0u);
			EXPECT_EQ(bp->hdr.ramdisk_size, 0u);
		} else {
			EXPECT_EQ(bp->hdr.ramdisk_size, c.initrd_len);
			check_place("initrd", pa, c.initrd_len, c.initrd, 4096);
			EXPECT_LE(pa + c.initrd_len, 0x80000000u);
			EXPECT_TRUE(m.bytes(pa, c.initrd_len) == initrd);
		}
	}
	/* The list keeps its order; with no room, only the records out of the way remain. */
	size_t i = 0;
	for (u64 pa = bp->hdr.setup_data; pa; pa = m.at<struct setup_data>(pa)->next) {
		ASSERT_LT(pa, mem_size);
		u32 type = m.at<struct setup_data>(pa)->type;
		ASSERT_GE(type, 0x100u);
		size_t n = type - 0x100;
		ASSERT_LT(n, c.records.size());
		for (; i < n; i++) {
			EXPECT_TRUE(c.no_room) << "record " << i << " lost";
			EXPECT_TRUE(overlap(c.records[i].pa, 16 + c.records[i].len, c.kernel_start,
					    c.kernel_end - c.kernel_start)) << "record " << i << " dropped while out of the way";
		}
		std::string what = "record " + std::to_string(n);
		check_place(what.c_str(), pa, 16 + c.records[n].len, c.records[n].pa, 8);
		EXPECT_TRUE(m.bytes(pa + 8, 8 + c.records[n].len) == records[n]) << what;
		i = n + 1;
	}
	for (; i < c.records.size(); i++)
		EXPECT_TRUE(c.no_room) << "record " << i << " lost";
}

INSTANTIATE_TEST_SUITE_P(Layouts, Handover, testing::ValuesIn(cases),
			 [](const testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

/* A list longer than the stage looks at ends after the records it looked at. */
TEST(HandoverList, LongListIsCut)
{
	Memory m;
	ASSERT_NE(m.base(), 0u);
	auto *bp = m.at<struct boot_params>(0x10000);
	std::memset(bp, 0, sizeof(*bp));
	bp->e820_map[0] = { 1 * MiB, 30 * MiB, E820_RAM };
	bp->e820_entries = 1;
	bp->hdr.setup_data = 4 * MiB;
	for (int i = 0; i < HANDOVER_MAX_RECORDS + 5; i++) {
		auto *rec = m.at<struct setup_data>(4 * MiB + i * 64);
		rec->next = 4 * MiB + (i + 1) * 64;
		rec->type = static_cast<u32>(i);
		rec->len = 8;
	}
	m.at<struct setup_data>(4 * MiB + (HANDOVER_MAX_RECORDS + 4) * 64)->next = 0;
	struct handover_layout l = { 16 * MiB, 24 * MiB, 1 * MiB, 3 * MiB, 1 * MiB, mem_size, m.base() };
	EXPECT_EQ(protect_handover(&l, 0x10000), 0x10000u);
	int n = 0;
	for (u64 pa = bp->hdr.setup_data; pa; pa = m.at<struct setup_data>(pa)->next)
		EXPECT_EQ(m.at<struct setup_data>(pa)->type, static_cast<u32>(n++));
	EXPECT_EQ(n, HANDOVER_MAX_RECORDS);
}

} // namespace
