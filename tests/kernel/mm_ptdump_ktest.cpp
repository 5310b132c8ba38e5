/*
 * The page-table dump: its line format, its regions and line limits, driven
 * note by note; the live kernel tables dumped to a file; and the W+X check,
 * which must pass on the finished kernel and count a writable, executable
 * vmalloc page ("mm_ptdump_wx" warns by design: run it by name).
 */
#include <varno/ktest.h>
#include <varno/kernel.h>
#include <varno/kstrtox.h>
#include <varno/seq_file.h>
#include <varno/sprintf.h>
#include <varno/string.h>
#include <varno/vmalloc.h>
#include <asm/page.h>
#include <asm/pgtable.h>
#include <asm/ptdump.h>
#include "../../kernel/printk/internal.h"

extern "C" char _text[];

namespace {

/* A sequential file over a vmalloc buffer, enough for the whole kernel dump. */
class DumpFile {
public:
	explicit DumpFile(size_t size) : buf_((char *)vmalloc(size))
	{
		m_.buf = buf_;
		m_.size = buf_ ? size : 0;
	}
	~DumpFile() { vfree(buf_); }
	DumpFile(const DumpFile &) = delete;
	DumpFile &operator=(const DumpFile &) = delete;

	bool ok() const { return buf_ && m_.count < m_.size; }
	struct seq_file *m() { return &m_; }
	/* The text written so far, terminated. */
	const char *text()
	{
		buf_[min(m_.count, m_.size - 1)] = '\0';
		return buf_;
	}

private:
	char *buf_;
	struct seq_file m_ = {};
};

struct Note {
	unsigned long addr;
	pgprotval_t prot;
	int level;
};

void play(struct seq_file *m, struct pg_state *st, const Note *notes, size_t n)
{
	for (size_t i = 0; i < n; i++) {
		st->current_address = notes[i].addr;
		note_page(m, st, __pgprot(notes[i].prot), notes[i].level);
	}
}

constexpr pgprotval_t P = _PAGE_PRESENT;

void line_format(struct ktest *t)
{
	static const Note notes[] = {
		{ 0, P | _PAGE_RW | _PAGE_USER | _PAGE_NX, 4 },
		{ 0x3000, P | _PAGE_GLOBAL, 4 },
		{ 0x200000, P | _PAGE_RW | _PAGE_PSE | _PAGE_PAT_LARGE | _PAGE_PCD | _PAGE_PWT, 3 },
		{ 0x400000, 0, 3 },
		{ 0x60400000, P | _PAGE_PAT | _PAGE_PSE, 2 },
		/* Bit 7 at the pte level is PAT, never a page size. */
		{ 0x80400000, P | _PAGE_PAT, 4 },
		{ 0x80401000, 0, 1 },
	};
	static const char expect[] =
		"---[ User Space ]---\n"
		"0x0000000000000000-0x0000000000003000          12K USR RW                     NX pte\n"
		"0x0000000000003000-0x0000000000200000        2036K     ro                 GLB x  pte\n"
		"0x0000000000200000-0x0000000000400000           2M     RW PWT PCD PSE PAT     x  pmd\n"
		"0x0000000000400000-0x0000000060400000        1536M                               pmd\n"
		"0x0000000060400000-0x0000000080400000         512M     ro         PSE         x  pud\n"
		"0x0000000080400000-0x0000000080401000           4K     ro             PAT     x  pte\n";
	DumpFile f(4096);
	struct pg_state st = {};

	KTEST_ASSERT(t, f.ok());
	play(f.m(), &st, notes, ARRAY_SIZE(notes));
	KTEST_EXPECT_STREQ(t, f.text(), expect);
}

/* A run reaching the next region's start ends there even with the same protection. */
void runs_split_at_regions(struct ktest *t)
{
	const unsigned long low = address_markers[LOW_KERNEL_NR].start_address;
	const Note notes[] = {
		{ 0, P | _PAGE_RW, 1 },
		{ 0x8000000000000000UL, P | _PAGE_RW, 1 },
		{ low, P | _PAGE_RW, 1 },
		{ low + (1UL << 39), 0, 1 },
	};
	/* The middle run's size unit depends on where the direct map was put. */
	char head[256], middle[64], tail[256];
	snprintf(head, sizeof(head),
		 "---[ User Space ]---\n"
		 "0x0000000000000000-0x8000000000000000           8E     RW                     x  pgd\n"
		 "---[ Kernel Space ]---\n"
		 "0x8000000000000000-0x%016lx   ", low);
	snprintf(middle, sizeof(middle), "    RW                     x  pgd\n");
	snprintf(tail, sizeof(tail),
		 "---[ Low Kernel Mapping ]---\n"
		 "0x%016lx-0x%016lx         512G     RW                     x  pgd\n",
		 low, low + (1UL << 39));
	DumpFile f(4096);
	struct pg_state st = {};

	KTEST_ASSERT(t, f.ok());
	KTEST_ASSERT(t, low > 0x8000000000000000UL);
	play(f.m(), &st, notes, ARRAY_SIZE(notes));
	const char *text = f.text();
	KTEST_EXPECT(t, !strncmp(text, head, strlen(head)));
	const char *rest = text + strlen(head) + 11; /* "%9lu%c " */
	KTEST_EXPECT(t, strlen(text) == strlen(head) + 11 + strlen(middle) + strlen(tail));
	KTEST_EXPECT(t, !strncmp(rest, middle, strlen(middle)));
	KTEST_EXPECT_STREQ(t, rest + strlen(middle), tail);
}

/* The ESPfix region prints 16 lines, then how many it left out. */
void espfix_line_limit(struct ktest *t)
{
	static const struct {
		unsigned int runs;
		const char *skipped;
	} cases[] = {
		{ 15, nullptr },
		{ 16, "... 1 entry skipped ... \n" },
		{ 19, "... 4 entries skipped ... \n" },
	};
	const unsigned long espfix = address_markers[ESPFIX_START_NR].start_address;
	const unsigned long efi = address_markers[ESPFIX_START_NR + 1].start_address;

	for (const auto &c : cases) {
		DumpFile f(8192);
		struct pg_state st = {};
		KTEST_ASSERT(t, f.ok());
		st.level = 4;
		st.marker = &address_markers[ESPFIX_START_NR];
		st.start_address = espfix;
		st.current_prot = __pgprot(P);
		/* Alternating protections: every note ends a run. */
		for (unsigned int i = 1; i <= c.runs; i++) {
			st.current_address = espfix + i * PAGE_SIZE;
			note_page(f.m(), &st, __pgprot((i & 1) ? (P | _PAGE_RW) : P), 4);
		}
		st.current_address = efi;
		note_page(f.m(), &st, __pgprot(0), 1);

		const char *text = f.text();
		unsigned int lines = 0;
		for (const char *p = text; (p = strstr(p, "\n0x")); p++)
			lines++;
		if (!strncmp(text, "0x", 2))
			lines++;
		KTEST_EXPECT_EQ(t, lines, min(c.runs + 1, 16u));
		char tail[128];
		snprintf(tail, sizeof(tail), "%s---[ EFI Runtime Services ]---\n", c.skipped ? c.skipped : "");
		const size_t len = strlen(text), tlen = strlen(tail);
		KTEST_EXPECT(t, len >= tlen && !strcmp(text + len - tlen, tail));
		if (!c.skipped)
			KTEST_EXPECT(t, !strstr(text, "skipped"));
	}
}

/* The live kernel tables: every region in order, and the image's text read-only and executable. */
void live_tables_dump(struct ktest *t)
{
	DumpFile f(1 << 20);
	KTEST_ASSERT(t, f.m()->size);
	ptdump_walk_pgd_level(f.m(), nullptr);
	KTEST_ASSERT(t, f.ok());
	const char *text = f.text();

	const char *at = text;
	for (const struct addr_marker *mk = address_markers; mk->name; mk++) {
		char header[64];
		snprintf(header, sizeof(header), "---[ %s ]---\n", mk->name);
		const char *h = strstr(at, header);
		if (!h) {
			ktest_fail(t, __FILE__, __LINE__, "no header %s after offset %ld", mk->name,
				   (long)(at - text));
			return;
		}
		at = h + strlen(header);
	}
	/* The line that covers _text. */
	const unsigned long text_addr = (unsigned long)_text;
	bool found = false;
	for (const char *line = strstr(text, "---[ High Kernel Mapping ]---"); line && *line;
	     line = strchr(line, '\n') ? strchr(line, '\n') + 1 : nullptr) {
		unsigned long s, e;
		if (strncmp(line, "0x", 2))
			continue;
		s = simple_strtoul(line + 2, nullptr, 16);
		e = simple_strtoul(line + 21, nullptr, 16);
		if (s <= text_addr && text_addr < e) {
			const char *nl = strchr(line, '\n');
			KTEST_EXPECT(t, strnstr(line, " ro ", nl - line));
			KTEST_EXPECT(t, strnstr(line, " x  ", nl - line));
			found = true;
			break;
		}
	}
	KTEST_EXPECT(t, found);
}

/*
 * The walk entry by entry, every pte noted: the dump must say exactly what
 * it says, although the walk notes only where protection changes and reads
 * a table shared by many entries (the ESPfix area's) once. With check_wx
 * it counts the W+X pages as the check must.
 */
unsigned long reference_walk(struct seq_file *m, bool check_wx = false)
{
	struct pg_state st = {};
	st.check_wx = check_wx;
	auto note = [&](unsigned long addr, pgprotval_t prot, int level) {
		st.current_address = (unsigned long)((long)(addr << 16) >> 16);
		note_page(m, &st, __pgprot(prot), level);
	};
	const unsigned long direct_base_idx = pgd_index(page_offset_base);

	for (unsigned int i = 0; i < PTRS_PER_PGD; i++) {
		const pgd_t g = init_level4_pgt[i];
		const unsigned long a = i * PGDIR_SIZE;
		if (pgd_none(g) || (i < direct_base_idx && i + 16 >= direct_base_idx)) {
			note(a, 0, 1);
			continue;
		}
		if (!pgd_present(g)) {
			note(a, pgd_flags(g), 1);
			continue;
		}
		const pud_t *pud = (const pud_t *)pgd_page_vaddr(g);
		for (unsigned int j = 0; j < PTRS_PER_PUD; j++) {
			const unsigned long b = a + j * PUD_SIZE;
			if (pud_none(pud[j])) {
				note(b, 0, 2);
				continue;
			}
			if (pud_large(pud[j]) || !pud_present(pud[j])) {
				note(b, pud_flags(pud[j]), 2);
				continue;
			}
			const pmd_t *pmd = (const pmd_t *)pud_page_vaddr(pud[j]);
			for (unsigned int k = 0; k < PTRS_PER_PMD; k++) {
				const unsigned long c = b + k * PMD_SIZE;
				if (pmd_none(pmd[k])) {
					note(c, 0, 3);
				} else if ((pmd_val(pmd[k]) & _PAGE_PSE) || !(pmd_val(pmd[k]) & _PAGE_PRESENT)) {
					note(c, pmd_flags(pmd[k]), 3);
				} else {
					const pte_t *pte = (const pte_t *)pmd_page_vaddr(pmd[k]);
					for (unsigned int l = 0; l < PTRS_PER_PTE; l++)
						note(c + l * PAGE_SIZE, pte_flags(pte[l]), 4);
				}
			}
		}
	}
	note(PTRS_PER_PGD * PGDIR_SIZE, 0, 0);
	return st.wx_pages;
}

void dump_matches_entry_by_entry_walk(struct ktest *t)
{
	DumpFile walked(1 << 20), reference(1 << 20);
	KTEST_ASSERT(t, walked.m()->size && reference.m()->size);
	ptdump_walk_pgd_level(walked.m(), nullptr);
	reference_walk(reference.m());
	KTEST_ASSERT(t, walked.ok() && reference.ok());
	KTEST_EXPECT_STREQ(t, walked.text(), reference.text());
	/* The ESPfix area shares its tables: its line limit is what the walk reached. */
	KTEST_EXPECT(t, strstr(walked.text(), "---[ ESPfix Area ]---\n"));
}

void finished_kernel_has_no_wx(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, ptdump_walk_pgd_level_core(nullptr, nullptr, true), 0);
}

/* Records of the live log that contain what. */
unsigned int log_records_with(const char *what)
{
	unsigned long flags;
	unsigned int n = 0;
	static char text[256];

	raw_spin_lock_irqsave(&logbuf_lock, flags);
	u64 seq = log_first_seq;
	u32 idx = log_first_idx;
	for (; seq < log_next_seq; seq++, idx = log_next(idx)) {
		const struct printk_log *msg = log_from_idx(idx);
		size_t len = min_t(size_t, msg->text_len, sizeof(text) - 1);
		memcpy(text, log_text(msg), len);
		text[len] = '\0';
		if (strstr(text, what))
			n++;
	}
	raw_spin_unlock_irqrestore(&logbuf_lock, flags);
	return n;
}

/* Two separate W+X pages: both counted, one warning; gone again once freed. */
void wx_pages_counted_once_warned(struct ktest *t)
{
	if (!ktest_named("mm_ptdump_wx"))
		KTEST_SKIP(t, "warns by design: run it by name");
	if (!(__supported_pte_mask & _PAGE_NX))
		KTEST_SKIP(t, "the processor has no no-execute bit");
	const char *warning = "x86/mm: Found insecure W+X mapping at address";
	const unsigned int warned = log_records_with(warning);

	void *a = vmalloc_exec(PAGE_SIZE);
	void *b = vmalloc_exec(PAGE_SIZE);
	KTEST_ASSERT(t, a && b);
	KTEST_EXPECT_EQ(t, ptdump_walk_pgd_level_core(nullptr, nullptr, true), 2);
	/* The check prints nothing and sums whole tables: every pte noted agrees. */
	KTEST_EXPECT_EQ(t, reference_walk(nullptr, true), 2);
	KTEST_EXPECT_EQ(t, log_records_with(warning), warned + 1);
	KTEST_EXPECT_EQ(t, log_records_with("x86/mm: Checked W+X mappings: FAILED, 2 W+X pages found."), 1);
	vfree(a);
	vfree(b);
	vm_unmap_aliases();
	KTEST_EXPECT_EQ(t, ptdump_walk_pgd_level_core(nullptr, nullptr, true), 0);
	KTEST_EXPECT_EQ(t, log_records_with(warning), warned + 1);
}

} // namespace

KTEST_FINAL_SUITE(mm_ptdump, KTEST_CASE(line_format), KTEST_CASE(runs_split_at_regions),
		  KTEST_CASE(espfix_line_limit), KTEST_CASE(live_tables_dump),
		  KTEST_CASE(dump_matches_entry_by_entry_walk),
		  KTEST_CASE(finished_kernel_has_no_wx));
KTEST_FINAL_SUITE(mm_ptdump_wx, KTEST_CASE(wx_pages_counted_once_warned));
