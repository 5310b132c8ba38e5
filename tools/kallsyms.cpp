/*
 * Builds the kernel symbol table from a linked image (host program).
 *
 *   varno_kallsyms --nm NM --elf kernel.elf --out tables.S
 *   varno_kallsyms --empty --out tables.S
 *
 * Reads the image's symbols through nm, keeps those the running kernel can
 * name (everything inside the image, and absolute values below 2 GiB), sorts
 * them by address and writes the tables kernel/kallsyms.cpp reads, in the
 * section "kallsyms" (the linker script places it last in the read-only data):
 *
 *   kallsyms_num_syms        number of symbols N
 *   kallsyms_relative_base   the image's start (_text)
 *   kallsyms_offsets         N signed 32-bit values: v >= 0 is the address
 *                            itself, v < 0 stands for base - 1 - v
 *   kallsyms_markers         offset in kallsyms_names of every 256th symbol
 *   kallsyms_token_table     256 NUL-terminated strings
 *   kallsyms_token_index     offset of each token's string in the table
 *   kallsyms_names           per symbol: length byte L, then L token numbers
 *
 * Each name is stored as its type letter followed by the name, at most 128
 * characters, written as a sequence of tokens. Every byte value that occurs
 * in a name is the token standing for itself; the remaining token numbers are
 * given, one at a time, to the most frequent pair of adjacent tokens, which is
 * then replaced everywhere.
 *
 * The tables' sizes depend on the names only, and the section is the last
 * of the read-only data, so the generator also knows the addresses its own
 * symbols (and __end_rodata) will have when the image is linked with these
 * tables, and writes those: then a second generation from that link gives
 * the same tables (tools/link_kallsyms.py checks it).
 *
 * --empty writes the same symbols with no entries, for the first link.
 */
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr size_t MAX_STORED = 128; /* type letter + 127 name characters */
constexpr uint64_t ABS_LIMIT = 0x80000000ULL;
constexpr uint64_t HPAGE = 2ULL << 20;

struct Sym {
	uint64_t addr;
	char type;
	std::string name;
	std::vector<uint8_t> seq; /* the name's tokens */
};

[[noreturn]] void die(const char *msg, const std::string &what = "")
{
	fprintf(stderr, "varno_kallsyms: %s%s%s\n", msg, what.empty() ? "" : ": ", what.c_str());
	exit(1);
}

bool wanted_type(char t)
{
	switch (t) {
	case 'T': case 't': case 'D': case 'd': case 'R': case 'r': case 'B': case 'b':
	case 'A': case 'a': case 'W': case 'V': case 'w': case 'v':
		return true;
	default:
		return false;
	}
}

/* Global symbols first, then weak ones, then local ones. */
int binding_rank(char t)
{
	if (t == 'W' || t == 'V' || t == 'w' || t == 'v')
		return 1;
	return (t >= 'A' && t <= 'Z') ? 0 : 2;
}

int leading_underscores(const std::string &s)
{
	int n = 0;
	while (n < (int)s.size() && s[n] == '_')
		++n;
	return n;
}

std::vector<Sym> read_symbols(const std::string &nm, const std::string &elf)
{
	std::string cmd = nm + " --defined-only '" + elf + "'";
	FILE *p = popen(cmd.c_str(), "r");
	if (!p)
		die("cannot run", cmd);
	std::vector<Sym> all;
	char line[4096];
	while (fgets(line, sizeof(line), p)) {
		char *save = nullptr;
		char *a = strtok_r(line, " \t\n", &save);
		char *t = strtok_r(nullptr, " \t\n", &save);
		char *n = strtok_r(nullptr, " \t\n", &save);
		if (!a || !t || !n || strlen(t) != 1 || !wanted_type(t[0]))
			continue;
		all.push_back({strtoull(a, nullptr, 16), t[0], n, {}});
	}
	if (pclose(p) != 0)
		die("nm failed on", elf);
	return all;
}

/* A token sequence per symbol, and the string each token number stands for. */
struct Tokens {
	std::string str[256];
	std::vector<std::vector<uint8_t>> seqs;
};

Tokens compress(const std::vector<std::string> &texts)
{
	Tokens tk;
	bool used[256] = {};
	for (const std::string &s : texts)
		for (unsigned char c : s)
			used[c] = true;
	if (used[0])
		die("a symbol name holds a NUL byte");
	std::vector<int> free_tokens;
	for (int c = 255; c >= 0; --c) {
		if (used[c])
			tk.str[c] = std::string(1, (char)c);
		else
			free_tokens.push_back(c);
	}
	tk.seqs.reserve(texts.size());
	for (const std::string &s : texts)
		tk.seqs.emplace_back(s.begin(), s.end());

	std::vector<uint32_t> count(65536);
	while (!free_tokens.empty()) {
		std::fill(count.begin(), count.end(), 0);
		for (const auto &q : tk.seqs)
			for (size_t i = 1; i < q.size(); ++i)
				++count[(q[i - 1] << 8) | q[i]];
		size_t best = 0;
		for (size_t i = 1; i < count.size(); ++i)
			if (count[i] > count[best])
				best = i;
		/* A new token saves count bytes and costs its string in the table. */
		uint8_t a = (uint8_t)(best >> 8), b = (uint8_t)best;
		if (count[best] < 2 || count[best] <= tk.str[a].size() + tk.str[b].size() + 1)
			break;
		uint8_t t = (uint8_t)free_tokens.back();
		free_tokens.pop_back();
		tk.str[t] = tk.str[a] + tk.str[b];
		for (auto &q : tk.seqs) {
			size_t w = 0;
			for (size_t r = 0; r < q.size(); ++r) {
				if (r + 1 < q.size() && q[r] == a && q[r + 1] == b) {
					q[w++] = t;
					++r;
				} else {
					q[w++] = q[r];
				}
			}
			q.resize(w);
		}
	}
	return tk;
}

struct Out {
	FILE *f;
	void bytes(const char *dir, const std::vector<uint64_t> &v)
	{
		for (size_t i = 0; i < v.size(); ++i) {
			fprintf(f, "%s%s%llu", i % 16 ? "," : "\t", i % 16 ? "" : dir, (unsigned long long)v[i]);
			if (i % 16 == 15 || i + 1 == v.size())
				fputc('\n', f);
		}
	}
	void label(const char *name, int align)
	{
		fprintf(f, "\t.balign %d\n\t.globl %s\n%s:\n", align, name, name);
	}
};

bool symbol_order(const Sym &x, const Sym &y)
{
	if (x.addr != y.addr)
		return x.addr < y.addr;
	int rx = binding_rank(x.type), ry = binding_rank(y.type);
	if (rx != ry)
		return rx < ry;
	int ux = leading_underscores(x.name), uy = leading_underscores(y.name);
	if (ux != uy)
		return ux < uy;
	return x.name < y.name;
}

uint64_t align_up(uint64_t v, uint64_t a)
{
	return (v + a - 1) & ~(a - 1);
}

/* The tables in the order they are written, with their alignment. */
enum Table { NUM_SYMS, RELATIVE_BASE, MARKERS, OFFSETS, TOKEN_INDEX, TOKEN_TABLE, NAMES, TABLES };
const char *const TABLE_NAMES[TABLES] = {
	"kallsyms_num_syms", "kallsyms_relative_base", "kallsyms_markers", "kallsyms_offsets",
	"kallsyms_token_index", "kallsyms_token_table", "kallsyms_names",
};
constexpr int TABLE_ALIGN[TABLES] = { 8, 8, 8, 4, 2, 1, 1 };

void write_tables(const char *path, std::vector<Sym> syms, uint64_t base)
{
	std::vector<std::string> texts;
	texts.reserve(syms.size());
	for (const Sym &s : syms) {
		std::string t = std::string(1, s.type) + s.name;
		if (t.size() > MAX_STORED)
			t.resize(MAX_STORED);
		texts.push_back(t);
	}
	/* The token choice depends on the set of names only, not on their order. */
	Tokens tk = compress(texts);
	size_t names_size = 0;
	for (size_t i = 0; i < syms.size(); ++i) {
		std::string back;
		for (uint8_t t : tk.seqs[i])
			back += tk.str[t];
		if (back != texts[i])
			die("token round trip failed for", syms[i].name);
		syms[i].seq = std::move(tk.seqs[i]);
		names_size += 1 + syms[i].seq.size();
	}
	std::vector<uint64_t> index, table;
	for (int t = 0; t < 256; ++t) {
		index.push_back(table.size());
		for (unsigned char c : tk.str[t])
			table.push_back(c);
		table.push_back(0);
	}
	if (table.size() > 65535)
		die("token table too large");

	/*
	 * The sizes are final now, so the tables' own symbols, and the end of
	 * the read-only data right after them, get the addresses they will have
	 * in the next link: the section starts where it started in this one.
	 */
	const uint64_t sizes[TABLES] = { 8, 8, 8 * ((syms.size() + 255) / 256), 4 * syms.size(),
					 2 * 256, table.size(), names_size };
	uint64_t at[TABLES], end = 0;
	for (int i = 0; i < TABLES; ++i) {
		at[i] = align_up(end, TABLE_ALIGN[i]);
		end = at[i] + sizes[i];
	}
	uint64_t start = 0;
	bool placed = false;
	for (const Sym &s : syms)
		if (s.name == TABLE_NAMES[NUM_SYMS]) {
			start = s.addr;
			placed = true;
		}
	if (placed) {
		/*
		 * The writable data starts at the first 2 MiB boundary after the
		 * read-only data (__end_rodata_hpage_align): when the tables move
		 * that boundary, everything from it on moves by whole 2 MiB steps.
		 */
		uint64_t hpage = 0;
		for (const Sym &s : syms)
			if (s.name == "__end_rodata_hpage_align")
				hpage = s.addr;
		if (hpage) {
			uint64_t moved = align_up(start + end, HPAGE);
			for (Sym &s : syms)
				if (s.addr >= hpage)
					s.addr += moved - hpage;
		}
		for (Sym &s : syms) {
			for (int i = 0; i < TABLES; ++i)
				if (s.name == TABLE_NAMES[i])
					s.addr = start + at[i];
			if (s.name == "__end_rodata")
				s.addr = start + end;
		}
		std::stable_sort(syms.begin(), syms.end(), symbol_order);
	}

	std::vector<uint64_t> offsets, markers, names;
	for (size_t i = 0; i < syms.size(); ++i) {
		const Sym &s = syms[i];
		int64_t v = s.addr < ABS_LIMIT ? (int64_t)s.addr : -1 - (int64_t)(s.addr - base);
		offsets.push_back((uint32_t)(int32_t)v);
		if (i % 256 == 0)
			markers.push_back(names.size());
		names.push_back(s.seq.size());
		names.insert(names.end(), s.seq.begin(), s.seq.end());
	}

	FILE *f = fopen(path, "w");
	if (!f)
		die("cannot write", path);
	Out o{f};
	fprintf(f, "/* Generated by tools/kallsyms.cpp: the kernel symbol table. */\n");
	fprintf(f, "\t.section kallsyms, \"a\"\n");
	const std::vector<uint64_t> one_count = { syms.size() }, one_base = { base };
	const std::vector<uint64_t> *data[TABLES] = { &one_count, &one_base, &markers, &offsets,
						      &index, &table, &names };
	const char *const dirs[TABLES] = { ".quad ", ".quad ", ".quad ", ".long ",
					   ".short ", ".byte ", ".byte " };
	for (int i = 0; i < TABLES; ++i) {
		o.label(TABLE_NAMES[i], TABLE_ALIGN[i]);
		o.bytes(dirs[i], *data[i]);
	}
	if (fclose(f))
		die("cannot write", path);
}

} // namespace

int main(int argc, char **argv)
{
	std::string nm = "nm", elf, out;
	bool empty = false;
	for (int i = 1; i < argc; ++i) {
		std::string a = argv[i];
		if (a == "--empty")
			empty = true;
		else if (a == "--nm" && i + 1 < argc)
			nm = argv[++i];
		else if (a == "--elf" && i + 1 < argc)
			elf = argv[++i];
		else if (a == "--out" && i + 1 < argc)
			out = argv[++i];
		else
			die("unknown argument", a);
	}
	if (out.empty() || (!empty && elf.empty()))
		die("usage: varno_kallsyms (--empty | --nm NM --elf ELF) --out FILE.S");

	std::vector<Sym> syms;
	uint64_t base = 0;
	if (!empty) {
		std::vector<Sym> all = read_symbols(nm, elf);
		uint64_t end = 0;
		bool have_text = false, have_end = false;
		for (const Sym &s : all) {
			if (s.name == "_text") {
				base = s.addr;
				have_text = true;
			} else if (s.name == "_end") {
				end = s.addr;
				have_end = true;
			}
		}
		if (!have_text || !have_end || end < base || end - base >= ABS_LIMIT)
			die("no image bounds (_text, _end) in", elf);
		for (const Sym &s : all) {
			bool in_image = s.addr >= base && s.addr <= end;
			bool absolute = (s.type == 'A' || s.type == 'a') && s.addr < ABS_LIMIT;
			if (in_image || absolute)
				syms.push_back(s);
		}
		std::stable_sort(syms.begin(), syms.end(), symbol_order);
	}
	write_tables(out.c_str(), syms, base);
	return 0;
}
