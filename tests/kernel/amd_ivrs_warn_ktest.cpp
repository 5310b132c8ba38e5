/*
 * The IVRS walks on made-up tables that firmware got wrong, next to the
 * IOMMU QEMU's own table describes: a block that runs past the table, a
 * block too short for its header, a zero-length block and a device entry
 * cut off by its block's end are not read past their bounds; a memory
 * definition for an id beyond the last one the IVHD blocks name touches no
 * table entry. The walks warn about tables whose blocks do not end where
 * the table does, so those cases run only when the suite is named.
 */
#include <varno/ktest.h>
#include <varno/acpi.h>
#include <varno/amd-iommu.h>
#include <varno/irqflags.h>
#include <varno/mm.h>
#include <varno/string.h>

namespace {

constexpr unsigned int IVRS_HEADER = 48;

/* A table under construction: an ACPI header, then blocks. */
struct Table {
	alignas(8) u8 b[512];
	unsigned int len;
};

void put16(u8 *p, u16 v)
{
	p[0] = static_cast<u8>(v);
	p[1] = static_cast<u8>(v >> 8);
}

void put32(u8 *p, u32 v)
{
	put16(p, static_cast<u16>(v));
	put16(p + 2, static_cast<u16>(v >> 16));
}

void put64(u8 *p, u64 v)
{
	put32(p, static_cast<u32>(v));
	put32(p + 4, static_cast<u32>(v >> 32));
}

void table_start(Table &t)
{
	memset(t.b, 0, sizeof(t.b));
	memcpy(t.b, "IVRS", 4);
	t.len = IVRS_HEADER;
}

/* The table's own length (the header's), which may differ from what was written. */
void table_end(Table &t, unsigned int len)
{
	put32(t.b + 4, len);
}

unsigned int ivhd_header_size()
{
	return amd_iommu_target_ivhd_type == 0x10 ? 24 : 40;
}

/* An IVHD block of the type the driver reads, with the given length field; returns its offset. */
unsigned int add_ivhd(Table &t, u16 length)
{
	const unsigned int at = t.len;
	t.b[at] = static_cast<u8>(amd_iommu_target_ivhd_type);
	put16(t.b + at + 2, length);
	put16(t.b + at + 4, 0x0010);
	t.len += ivhd_header_size();
	return at;
}

void add_entry4(Table &t, u8 type, u16 devid)
{
	t.b[t.len] = type;
	put16(t.b + t.len + 1, devid);
	t.len += 4;
}

/* The last id find_last_devid_acpi() arrives at, with the driver's own value put back at once. */
u16 last_devid_of(Table &t, int *ret)
{
	unsigned long flags;
	local_irq_save(flags);
	const u16 saved = amd_iommu_last_bdf;
	*ret = find_last_devid_acpi(reinterpret_cast<struct acpi_table_header *>(t.b));
	const u16 got = amd_iommu_last_bdf;
	amd_iommu_last_bdf = saved;
	local_irq_restore(flags);
	return got;
}

constexpr u8 DEV_ALL = 0x01, DEV_SELECT = 0x02, DEV_ALIAS = 0x42;

void ivhd_walks_stay_inside_their_bounds(struct ktest *t)
{
	if (!ktest_named("amd_ivrs_warn"))
		KTEST_SKIP(t, "warns by design: runs only as ktest=amd_ivrs_warn");
	if (!amd_iommu_dev_table || amd_iommus_present == 0)
		KTEST_SKIP(t, "no AMD IOMMU");
	const u16 own = amd_iommu_last_bdf;
	KTEST_ASSERT(t, own < 0xfff0);
	const unsigned int hs = ivhd_header_size();
	static Table tb;
	int ret;

	/* The fixture as firmware should have written it: its entries are read. */
	table_start(tb);
	unsigned int at = add_ivhd(tb, static_cast<u16>(hs + 8));
	add_entry4(tb, DEV_SELECT, 0x0001);
	add_entry4(tb, DEV_SELECT, 0xfff0);
	table_end(tb, tb.len);
	KTEST_CASE_EQ(t, "well formed", last_devid_of(tb, &ret), (u16)0xfff0);
	KTEST_CASE_EQ(t, "well formed", ret, 0);

	/* The block claims 8 bytes of entries, the table holds 4: a DEV_ALL behind the table's end is not seen. */
	table_start(tb);
	at = add_ivhd(tb, static_cast<u16>(hs + 8));
	add_entry4(tb, DEV_SELECT, 0x0001);
	table_end(tb, tb.len);
	add_entry4(tb, DEV_ALL, 0);
	KTEST_CASE_EQ(t, "block past the table", last_devid_of(tb, &ret), own);
	KTEST_CASE_EQ(t, "block past the table", ret, 0);

	/* An 8-byte alias entry of which the block holds only the first 4 bytes. */
	table_start(tb);
	at = add_ivhd(tb, static_cast<u16>(hs + 8));
	add_entry4(tb, DEV_SELECT, 0x0001);
	add_entry4(tb, DEV_ALIAS, 0xfff0);
	table_end(tb, tb.len);
	KTEST_CASE_EQ(t, "entry cut off", last_devid_of(tb, &ret), own);
	KTEST_CASE_EQ(t, "entry cut off", ret, 0);

	/* A block shorter than its own header cannot describe an IOMMU. */
	table_start(tb);
	at = add_ivhd(tb, 8);
	tb.len = at + 8;
	table_end(tb, tb.len);
	KTEST_CASE_EQ(t, "block shorter than its header", last_devid_of(tb, &ret), own);
	KTEST_CASE_EQ(t, "block shorter than its header", ret, -EINVAL);

	/* A zero-length block ends the walk before the block after it. */
	table_start(tb);
	at = add_ivhd(tb, 0);
	tb.len = at + 8;
	add_ivhd(tb, static_cast<u16>(hs + 4));
	add_entry4(tb, DEV_ALL, 0);
	table_end(tb, tb.len);
	KTEST_CASE_EQ(t, "zero-length block", last_devid_of(tb, &ret), own);
	KTEST_CASE_EQ(t, "zero-length block", ret, 0);
}

/*
 * An exclusion range for an id past the last one: the lookup and device
 * tables end there (their padding up to a whole page is not theirs), so
 * nothing is looked up or changed for it. A made-up IOMMU in the lookup
 * table's padding shows whether the id was looked at.
 */
void memory_definitions_past_the_last_id(struct ktest *t)
{
	if (!amd_iommu_dev_table || !amd_iommu_rlookup_table || amd_iommus_present == 0)
		KTEST_SKIP(t, "no AMD IOMMU");
	const u32 past = amd_iommu_last_bdf + 1u;
	/* Both tables are a power of two of pages: the id past the last must fall in their padding. */
	const auto padded = [](u32 bytes) {
		u32 size = PAGE_SIZE;
		while (size < bytes)
			size <<= 1;
		return size;
	};
	if (past > 0xffff || padded(past * 8) < (past + 1) * 8 || padded(past * 32) < (past + 1) * 32)
		KTEST_SKIP(t, "no padding after the last id");

	static struct amd_iommu fake;
	const struct dev_table_entry dte = amd_iommu_dev_table[past];
	amd_iommu_rlookup_table[past] = &fake;

	static Table tb;
	const struct {
		const char *name;
		u8 type;
		u16 devid, aux;
	} cases[] = {
		{ "one id", 0x21, static_cast<u16>(past), 0 },
		{ "a range from it", 0x22, static_cast<u16>(past), static_cast<u16>(past) },
	};
	for (const auto &c : cases) {
		memset(&fake, 0, sizeof(fake));
		amd_iommu_dev_table[past] = dte;
		table_start(tb);
		u8 *m = tb.b + tb.len;
		m[0] = c.type;
		m[1] = 0x08; /* exclusion range */
		put16(m + 2, 32);
		put16(m + 4, c.devid);
		put16(m + 6, c.aux);
		put64(m + 16, 0x12340000);
		put64(m + 24, 0x10000);
		tb.len += 32;
		table_end(tb, tb.len);
		init_memory_definitions(reinterpret_cast<struct acpi_table_header *>(tb.b));
		KTEST_CASE_EQ(t, c.name, fake.exclusion_start, 0ULL);
		KTEST_CASE_EQ(t, c.name, amd_iommu_dev_table[past].data[1], dte.data[1]);
	}
	amd_iommu_rlookup_table[past] = nullptr;
	amd_iommu_dev_table[past] = dte;
}

} // namespace

KTEST_SUITE(amd_ivrs_warn, KTEST_CASE(ivhd_walks_stay_inside_their_bounds),
	    KTEST_CASE(memory_definitions_past_the_last_id));
