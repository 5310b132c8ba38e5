/*
 * kexec: segment checks, the page invariant of a normal image, placement,
 * the purgatory's symbols and relocations, the digest, SHA-256, the boot
 * options, and (suites of their own boot) the reboot into kernimg and the
 * crash kernel's take-over after a panic.
 */
#include <varno/ktest.h>
#include <varno/earlycpio.h>
#include <varno/errno.h>
#include <varno/gfp.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/kexec.h>
#include <varno/crash_dump.h>
#include <uapi/varno/elf.h>
#include <varno/mm.h>
#include <varno/printk.h>
#include <varno/sha256.h>
#include <varno/slab.h>
#include <varno/string.h>
#include <varno/vmalloc.h>
#include <varno/err.h>
#include <varno/reboot.h>
#include <varno/bottom_half.h>
#include <varno/vmstat.h>
#include <varno/sched.h>
#include <varno/smp.h>
#include <asm/ptrace.h>
#include <varno/fs.h>
#include <varno/file.h>
#include <varno/fdtable.h>
#include <varno/rw.h>
#include <asm/e820.h>
#include <varno/device.h>
#include <varno/ioport.h>
#include <varno/platform_device.h>
#include "ktest_uprog.h"
#include "ktest_hardirq.h"
#include "ktest_vfs.h"
#include <asm/io.h>
#include <asm/uaccess.h>
#include <asm/page.h>
#include <asm/setup.h>

extern "C" unsigned long initrd_start, initrd_end;

namespace {

/* ---- Segment checks ---- */

struct seg_case {
	const char *name;
	unsigned long mem[2], memsz[2], bufsz[2];
	int nr;
	int result;
};

void kexec_segment_checks(struct ktest *t)
{
	const unsigned long half_ram = (totalram_pages / 2 + 1) * PAGE_SIZE;
	const struct seg_case cases[] = {
		{ "touching", { 0x100000, 0x200000 }, { 0x100000, 0x100000 }, { 0, 0 }, 2, 0 },
		{ "overlap by a page", { 0x100000, 0x1ff000 }, { 0x100000, 0x100000 }, { 0, 0 }, 2, -EINVAL },
		{ "memsz not page-sized", { 0x100000 }, { 0x1800 }, { 0 }, 1, -EADDRNOTAVAIL },
		{ "unaligned start", { 0x100800 }, { 0x1000 }, { 0 }, 1, -EADDRNOTAVAIL },
		{ "bufsz above memsz", { 0x100000 }, { 0x1000 }, { 0x1001 }, 1, -EINVAL },
		{ "wraps", { 0xfffffffffffff000UL }, { 0x2000 }, { 0 }, 1, -EADDRNOTAVAIL },
		{ "beyond 46 bits", { 1UL << 46 }, { 0x1000 }, { 0 }, 1, -EADDRNOTAVAIL },
		{ "more than half of RAM", { 0x100000 }, { half_ram }, { 0 }, 1, -EINVAL },
	};
	for (const struct seg_case &c : cases) {
		struct kimage *image = do_kimage_alloc_init();
		KTEST_ASSERT(t, image);
		image->nr_segments = (unsigned long)c.nr;
		for (int i = 0; i < c.nr; i++) {
			image->segment[i].mem = c.mem[i];
			image->segment[i].memsz = c.memsz[i];
			image->segment[i].bufsz = c.bufsz[i];
		}
		int ret = sanity_check_segment_list(image);
		if (ret != c.result)
			ktest_fail(t, __FILE__, __LINE__, "%s: %d, expected %d", c.name, ret, c.result);
		kimage_free(image);
	}
}

/* ---- kexec_load argument errors (before any user memory is read) ---- */

void kexec_load_argument_errors(struct ktest *t)
{
	struct {
		unsigned long nr, flags;
		long result;
	} cases[] = {
		{ 1, KEXEC_PRESERVE_CONTEXT, -EINVAL },
		{ 1, 0x4, -EINVAL },
		{ 1, 3UL << 16, -EINVAL },
		{ KEXEC_SEGMENT_MAX + 1, 0, -EINVAL },
		/* Unloading a crash image that is not there succeeds. */
		{ 0, KEXEC_ON_CRASH, 0 },
		{ 0, KEXEC_ARCH_X86_64, 0 },
	};
	for (auto &c : cases)
		KTEST_EXPECT_EQ(t, sys_kexec_load(0, c.nr, nullptr, c.flags), c.result);
	/* The 32-bit call must name the architecture. */
	KTEST_EXPECT_EQ(t, compat_sys_kexec_load(0, 1, nullptr, 0), -EINVAL);
	KTEST_EXPECT_EQ(t, compat_sys_kexec_load(0, KEXEC_SEGMENT_MAX + 1, nullptr, KEXEC_ARCH_X86_64), -EINVAL);
	/* A busy lock is never waited for. */
	kexec_lock();
	KTEST_EXPECT_EQ(t, sys_kexec_load(0, 0, nullptr, 0), -EBUSY);
	kexec_unlock();
}

/* ---- A normal image over memory the allocator hands out ---- */

/* Walks the list: each source page must hold its destination's bytes and be no other's destination. */
void kexec_image_pages(struct ktest *t)
{
	/* Destinations where the page allocator's own pages are: free pages taken and given back. */
	struct page *probe = alloc_pages(GFP_KERNEL, 4);
	KTEST_ASSERT(t, probe);
	unsigned long dest = page_to_phys(probe);
	__free_pages(probe, 4);

	const unsigned long size = 16 * PAGE_SIZE;
	u8 *data = (u8 *)vmalloc(size);
	KTEST_ASSERT(t, data);
	for (unsigned long i = 0; i < size; i++)
		data[i] = (u8)(i * 7 + (i >> 12));

	struct kimage *image = do_kimage_alloc_init();
	KTEST_ASSERT(t, image);
	image->file_mode = 1;
	image->nr_segments = 1;
	image->segment[0].kbuf = data;
	image->segment[0].bufsz = size - 100;
	image->segment[0].mem = dest;
	image->segment[0].memsz = size;
	KTEST_EXPECT_EQ(t, sanity_check_segment_list(image), 0);
	KTEST_EXPECT_EQ(t, kimage_load_segment(image, &image->segment[0]), 0);
	kimage_terminate(image);

	unsigned long d = 0, sources = 0;
	for (kimage_entry_t *ptr = &image->head, e; (e = *ptr) && !(e & IND_DONE);
	     ptr = (e & IND_INDIRECTION) ? (kimage_entry_t *)__va(e & PAGE_MASK) : ptr + 1) {
		if (e & IND_DESTINATION) {
			d = e & PAGE_MASK;
		} else if (e & IND_SOURCE) {
			unsigned long src = e & PAGE_MASK;
			KTEST_EXPECT(t, src == d || !kimage_is_destination_range(image, src, src + PAGE_SIZE));
			const u8 *p = (const u8 *)__va(src);
			unsigned long off = d - dest;
			for (unsigned long i = 0; i < PAGE_SIZE; i++) {
				u8 want = off + i < size - 100 ? data[off + i] : 0;
				if (p[i] != want) {
					ktest_fail(t, __FILE__, __LINE__, "page at 0x%lx byte %lu", d, i);
					break;
				}
			}
			d += PAGE_SIZE;
			sources++;
		}
	}
	KTEST_EXPECT_EQ(t, sources, 16);
	kimage_free(image);
	vfree(data);
}

/* ---- Placement ---- */

void kexec_buffer_placement(struct ktest *t)
{
	struct kimage *image = do_kimage_alloc_init();
	KTEST_ASSERT(t, image);
	image->file_mode = 1;
	static char buf[16];
	struct kexec_buf top = { image, buf, 16, 0, 0x3000, 0x1000, 0x100000, ~0UL, true };
	struct kexec_buf bottom = { image, buf, 16, 0, 0x3000, 0x200000, 0x100000, ~0UL, false };
	KTEST_EXPECT_EQ(t, kexec_add_buffer(&top), 0);
	KTEST_EXPECT_EQ(t, kexec_add_buffer(&bottom), 0);
	KTEST_EXPECT(t, top.mem > bottom.mem);
	KTEST_EXPECT_EQ(t, bottom.mem, 0x200000);
	KTEST_EXPECT_EQ(t, top.mem & 0xfff, 0);
	KTEST_EXPECT(t, (top.mem + top.memsz) >> PAGE_SHIFT <= max_pfn);
	/* A second top-down buffer goes below the first. */
	struct kexec_buf top2 = top;
	KTEST_EXPECT_EQ(t, kexec_add_buffer(&top2), 0);
	KTEST_EXPECT_EQ(t, top2.mem + 0x3000, top.mem);
	/* No room: more than all memory. */
	struct kexec_buf huge = { image, buf, 16, 0, (max_pfn + 1) << PAGE_SHIFT, 0x1000, 0, ~0UL, true };
	KTEST_EXPECT_EQ(t, kexec_add_buffer(&huge), -EADDRNOTAVAIL);
	KTEST_EXPECT_EQ(t, image->nr_segments, 3);
	/* Only file-mode images take buffers. */
	image->file_mode = 0;
	KTEST_EXPECT_EQ(t, kexec_add_buffer(&top), -EINVAL);
	image->file_mode = 1;
	/* At most sixteen segments. */
	image->nr_segments = KEXEC_SEGMENT_MAX;
	KTEST_EXPECT_EQ(t, kexec_add_buffer(&top), -EINVAL);
	image->nr_segments = 3;
	kimage_free(image);
}

/* ---- The purgatory: symbols, digest ---- */

void kexec_purgatory_symbols_and_digest(struct ktest *t)
{
	struct kimage *image = do_kimage_alloc_init();
	KTEST_ASSERT(t, image);
	image->file_mode = 1;
	unsigned long load = 0;
	KTEST_ASSERT(t, kexec_load_purgatory(image, 0x3000, ~0UL, 1, &load) == 0);
	KTEST_EXPECT(t, load != 0);
	KTEST_EXPECT_EQ(t, image->start, load); /* purgatory_start opens .text */

	u64 v = 0x1234, r = 0;
	KTEST_EXPECT_EQ(t, kexec_purgatory_get_set_symbol(image, "backup_sz", &v, 8, false), 0);
	KTEST_EXPECT_EQ(t, kexec_purgatory_get_set_symbol(image, "backup_sz", &r, 8, true), 0);
	KTEST_EXPECT_EQ(t, r, 0x1234);
	KTEST_EXPECT_EQ(t, kexec_purgatory_get_set_symbol(image, "backup_sz", &r, 4, true), -EINVAL);
	KTEST_EXPECT_EQ(t, kexec_purgatory_get_set_symbol(image, "no_such_symbol", &r, 8, true), -EINVAL);
	void *stack = kexec_purgatory_get_symbol_addr(image, "stack_end");
	KTEST_EXPECT(t, (unsigned long)stack > load && (unsigned long)stack < load + 0x10000);

	/* One segment of 0x1000 data bytes and 0x2000 zero bytes. */
	static u8 data[0x1000];
	for (int i = 0; i < 0x1000; i++)
		data[i] = (u8)i;
	struct kexec_buf kbuf = { image, (char *)data, 0x1000, 0, 0x3000, 0x1000, 0x100000, ~0UL, false };
	KTEST_ASSERT(t, kexec_add_buffer(&kbuf) == 0);
	KTEST_ASSERT(t, kexec_calculate_store_digests(image) == 0);

	struct kexec_sha_region regions[16];
	u8 stored[32], want[32];
	KTEST_EXPECT_EQ(t, kexec_purgatory_get_set_symbol(image, "sha_regions", regions, sizeof(regions), true), 0);
	KTEST_EXPECT_EQ(t, kexec_purgatory_get_set_symbol(image, "sha256_digest", stored, 32, true), 0);
	KTEST_EXPECT_EQ(t, regions[0].start, kbuf.mem);
	KTEST_EXPECT_EQ(t, regions[0].len, 0x3000);
	KTEST_EXPECT_EQ(t, regions[1].len, 0);

	struct sha256_state s;
	static const u8 zeros[0x2000] = {};
	sha256_init(&s);
	sha256_update(&s, data, sizeof(data));
	sha256_update(&s, zeros, sizeof(zeros));
	sha256_final(&s, want);
	KTEST_EXPECT(t, memcmp(stored, want, 32) == 0);
	kimage_free(image);
}

/* ---- Relocations of the purgatory ---- */

void kexec_relocations(struct ktest *t)
{
	/* Sections: 0 null, 1 target, 2 symtab, 3 strtab, 4 rela. */
	static u8 target[16];
	static Elf64_Sym syms[2];
	static char strtab[] = "\0sym";
	static Elf64_Rela rela[1];
	Elf64_Shdr sh[5] = {};
	Elf64_Ehdr eh = {};
	eh.e_shnum = 5;
	eh.e_shstrndx = 3;
	sh[1].sh_offset = (unsigned long)target;
	sh[1].sh_size = sizeof(target);
	sh[1].sh_addr = 0x10000;
	sh[2].sh_offset = (unsigned long)syms;
	sh[2].sh_size = sizeof(syms);
	sh[2].sh_link = 3;
	sh[3].sh_offset = (unsigned long)strtab;
	sh[3].sh_size = sizeof(strtab);
	sh[4].sh_offset = (unsigned long)rela;
	sh[4].sh_size = sizeof(rela);
	sh[4].sh_info = 1;
	sh[4].sh_link = 2;
	syms[1].st_name = 1;
	syms[1].st_shndx = 1;
	syms[1].st_value = 4;

	struct {
		unsigned int type;
		long addend;
		u16 shndx;
		int result;
		u64 stored;
		u64 offset = 0;
		unsigned long sym = 1;
		u32 name = 1;
	} cases[] = {
		{ 0, 0, 1, 0, 0 },
		{ 1, 8, 1, 0, 0x1000c },
		{ 10, 0, 1, 0, 0x10004 },
		{ 10, 0x100000000L, 1, -ENOEXEC, 0 },
		{ 11, -0x20000L, 1, 0, (u32)(s32)(0x10004 - 0x20000) },
		{ 2, 0, 1, 0, 4 },    /* value 0x10004 at 0x10000 */
		{ 1, 0, 0, -ENOEXEC, 0 }, /* undefined */
		{ 1, 0, 0xfff2, -ENOEXEC, 0 }, /* common */
		{ 1, 0, 9, -ENOEXEC, 0 }, /* no such section */
		{ 7, 0, 1, -ENOEXEC, 0 }, /* unknown type */
		/* An unnamed absolute symbol: its value alone, and no section's name looked up. */
		{ 1, 0, 0xfff1, 0, 4, 0, 1, 0 },
		/* The patched bytes past the target's end, or beyond any offset. */
		{ 1, 0, 1, -ENOEXEC, 0, 12 },
		{ 10, 0, 1, -ENOEXEC, 0, 13 },
		{ 1, 0, 1, -ENOEXEC, 0, ~0ULL - 3 },
		/* A symbol beyond the table, and a name beyond the string table. */
		{ 1, 0, 1, -ENOEXEC, 0, 0, 2 },
		{ 1, 0, 1, 0, 0x10004, 0, 1, 4096 },
	};
	/* A symbol table whose string table index is out of range. */
	sh[2].sh_link = 7;
	rela[0].r_info = (1UL << 32) | 1;
	KTEST_EXPECT_EQ(t, arch_kexec_apply_relocations_add(&eh, sh, 4), -ENOEXEC);
	sh[2].sh_link = 3;

	for (auto &c : cases) {
		memset(target, 0, sizeof(target));
		syms[1].st_shndx = c.shndx;
		syms[1].st_name = c.name;
		rela[0].r_offset = c.offset;
		rela[0].r_info = (c.sym << 32) | c.type;
		rela[0].r_addend = c.addend;
		int ret = arch_kexec_apply_relocations_add(&eh, sh, 4);
		u64 got;
		memcpy(&got, target, 8);
		if (c.type == 10 || c.type == 11 || c.type == 2)
			got &= 0xffffffff;
		if (ret != c.result || (!ret && got != c.stored))
			ktest_fail(t, __FILE__, __LINE__, "type %u offset 0x%llx symbol %lu: %d, stored 0x%llx", c.type,
				   (unsigned long long)c.offset, c.sym, ret, (unsigned long long)got);
	}
	syms[1].st_shndx = 1;
	syms[1].st_name = 1;
	rela[0].r_offset = 0;
	rela[0].r_info = (1UL << 32) | 1;

	/* A target without contents (bss) has nothing to patch. */
	sh[1].sh_type = SHT_NOBITS;
	KTEST_EXPECT_EQ(t, arch_kexec_apply_relocations_add(&eh, sh, 4), -ENOEXEC);
	sh[1].sh_type = SHT_PROGBITS;
	/*
	 * Nor has a symbol table without contents anything to read: the loader
	 * leaves such a section's offset a file offset and its size unchecked.
	 */
	sh[2].sh_type = SHT_NOBITS;
	KTEST_EXPECT_EQ(t, arch_kexec_apply_relocations_add(&eh, sh, 4), -ENOEXEC);
	sh[2].sh_type = SHT_SYMTAB;
	KTEST_EXPECT_EQ(t, arch_kexec_apply_relocations_add(&eh, sh, 4), 0);
}

/*
 * The purgatory object's own tables: section contents outside the object
 * are refused before anything is read from them, and a variable reaching
 * past its section is neither read nor written.
 */
void kexec_purgatory_bounds(struct ktest *t)
{
	const unsigned long size = kexec_purgatory_size;
	unsigned char *obj = (unsigned char *)vmalloc(size);
	KTEST_ASSERT(t, obj);
	memcpy(obj, kexec_purgatory, size);
	const Elf64_Ehdr *eh = (const Elf64_Ehdr *)obj;
	Elf64_Shdr *sh = (Elf64_Shdr *)(obj + eh->e_shoff);

	/* The copy as it is loads. */
	struct kimage *image = do_kimage_alloc_init();
	KTEST_ASSERT(t, image);
	image->file_mode = 1;
	unsigned long load = 0;
	KTEST_EXPECT_EQ(t, kexec_load_purgatory_object(image, obj, size, 0x3000, ~0UL, 1, &load), 0);
	/* A variable whose section is shorter than the variable reaches. */
	Elf64_Shdr *sechdrs = image->purgatory_info.sechdrs;
	u64 v = 0;
	KTEST_EXPECT_EQ(t, kexec_purgatory_get_set_symbol(image, "backup_sz", &v, 8, true), 0);
	static u64 sizes[64];
	const unsigned int n = min_t(unsigned int, eh->e_shnum, ARRAY_SIZE(sizes));
	for (unsigned int i = 0; i < n; i++) {
		sizes[i] = sechdrs[i].sh_size;
		if ((sechdrs[i].sh_flags & SHF_ALLOC) && sechdrs[i].sh_type != SHT_NOBITS)
			sechdrs[i].sh_size = 0;
	}
	KTEST_EXPECT_EQ(t, kexec_purgatory_get_set_symbol(image, "backup_sz", &v, 8, true), -EINVAL);
	KTEST_EXPECT_EQ(t, kexec_purgatory_get_set_symbol(image, "backup_sz", &v, 8, false), -EINVAL);
	for (unsigned int i = 0; i < n; i++)
		sechdrs[i].sh_size = sizes[i];
	kimage_free(image);

	/* Each section with contents in turn reaching past the object's end. */
	for (unsigned int i = 1; i < eh->e_shnum; i++) {
		if (sh[i].sh_type == SHT_NOBITS)
			continue;
		const Elf64_Shdr saved = sh[i];
		struct {
			u64 offset, size;
		} bad[] = { { size - 8, 16 }, { size + 1, 0 }, { 8, ~0ULL - 4 } };
		for (auto &b : bad) {
			sh[i].sh_offset = b.offset;
			sh[i].sh_size = b.size;
			image = do_kimage_alloc_init();
			KTEST_ASSERT(t, image);
			image->file_mode = 1;
			int ret = kexec_load_purgatory_object(image, obj, size, 0x3000, ~0UL, 1, &load);
			if (ret != -ENOEXEC)
				ktest_fail(t, __FILE__, __LINE__, "section %u at 0x%llx size 0x%llx: %d", i,
					   (unsigned long long)b.offset, (unsigned long long)b.size, ret);
			kimage_free(image);
		}
		sh[i] = saved;
	}
	vfree(obj);
}

/* ---- SHA-256 ---- */

void kexec_sha256_vectors(struct ktest *t)
{
	struct {
		const char *msg;
		const char *hex;
	} cases[] = {
		{ "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
		{ "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
		{ "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
		  "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1" },
	};
	for (auto &c : cases) {
		struct sha256_state s;
		u8 out[32];
		char hex[65];
		sha256_init(&s);
		/* Byte by byte for the long one: the partial-block path. */
		for (const char *p = c.msg; *p; p++)
			sha256_update(&s, (const u8 *)p, 1);
		sha256_final(&s, out);
		for (int i = 0; i < 32; i++)
			snprintf(hex + 2 * i, 3, "%02x", out[i]);
		KTEST_EXPECT_STREQ(t, hex, c.hex);
	}
}

/* ---- "crashkernel=", "elfcorehdr=" ---- */

void kexec_crashkernel_option(struct ktest *t)
{
	struct {
		const char *cmdline;
		unsigned long long ram;
		int which; /* 0 plain, 1 high, 2 low */
		int result;
		unsigned long long size, base;
	} cases[] = {
		{ "crashkernel=512M-2G:64M,2G-:128M", 4ULL << 30, 0, 0, 128ULL << 20, 0 },
		{ "crashkernel=512M-2G:64M,2G-:128M", 1ULL << 30, 0, 0, 64ULL << 20, 0 },
		{ "crashkernel=512M-2G:64M,2G-:128M", 256ULL << 20, 0, 0, 0, 0 },
		{ "crashkernel=512M-2G:64M,2G-:128M@32M", 1ULL << 30, 0, 0, 64ULL << 20, 32ULL << 20 },
		{ "crashkernel=64M@16M", 1ULL << 30, 0, 0, 64ULL << 20, 16ULL << 20 },
		{ "crashkernel=64Mx", 1ULL << 30, 0, -EINVAL, 0, 0 },
		{ "crashkernel=1G-512M:64M", 4ULL << 30, 0, -EINVAL, 0, 0 },
		{ "ro crashkernel=256M,high crashkernel=128M", 4ULL << 30, 0, 0, 128ULL << 20, 0 },
		{ "ro crashkernel=256M,high crashkernel=128M", 4ULL << 30, 1, 0, 256ULL << 20, 0 },
		{ "crashkernel=128M", 4ULL << 30, 2, -EINVAL, 0, 0 },
		{ "crashkernel=64M,low", 4ULL << 30, 2, 0, 64ULL << 20, 0 },
		{ "quiet", 4ULL << 30, 0, -EINVAL, 0, 0 },
	};
	for (auto &c : cases) {
		char line[128];
		unsigned long long size = 1, base = 1;
		strscpy(line, c.cmdline, sizeof(line));
		int ret = c.which == 0 ? parse_crashkernel(line, c.ram, &size, &base)
			: c.which == 1 ? parse_crashkernel_high(line, c.ram, &size, &base)
				       : parse_crashkernel_low(line, c.ram, &size, &base);
		if (ret != c.result || (!ret && (size != c.size || base != c.base)))
			ktest_fail(t, __FILE__, __LINE__, "'%s' (%d): %d size %llx base %llx", c.cmdline, c.which, ret,
				   size, base);
	}

	unsigned long long addr = ~0ULL, size = 0;
	KTEST_EXPECT_EQ(t, parse_elfcorehdr("0x1000@0x7f000000", &addr, &size), 0);
	KTEST_EXPECT_EQ(t, addr, 0x7f000000);
	KTEST_EXPECT_EQ(t, size, 0x1000);
	KTEST_EXPECT_EQ(t, parse_elfcorehdr("@0x1000", &addr, &size), -EINVAL);
}

/* ---- Crash memory ranges ---- */

void kexec_exclude_ranges(struct ktest *t)
{
	struct crash_mem mem = {};
	mem.nr_ranges = 1;
	mem.ranges[0] = { 0, 0xfffff };
	/* Fifteen holes strictly inside leave sixteen ranges. */
	for (int i = 1; i <= 15; i++)
		KTEST_EXPECT_EQ(t, exclude_mem_range(&mem, (unsigned long long)i * 0x1000, i * 0x1000 + 0x7ff), 0);
	KTEST_EXPECT_EQ(t, mem.nr_ranges, 16);
	/* The sixteenth has no room. */
	KTEST_EXPECT_EQ(t, exclude_mem_range(&mem, 0x20000, 0x20fff), -ENOMEM);
	/* Whole range, front, back. */
	KTEST_EXPECT_EQ(t, exclude_mem_range(&mem, 0x1800, 0x1fff), 0);
	KTEST_EXPECT_EQ(t, mem.nr_ranges, 15);
	/* Strictly inside the last range: split again, back to sixteen. */
	KTEST_EXPECT_EQ(t, exclude_mem_range(&mem, 0x10000, 0x1ffff), 0);
	KTEST_EXPECT_EQ(t, mem.nr_ranges, 16);
	KTEST_EXPECT_EQ(t, mem.ranges[14].end, 0xffff);
	KTEST_EXPECT_EQ(t, mem.ranges[15].start, 0x20000);
	KTEST_EXPECT_EQ(t, exclude_mem_range(&mem, 0x0, 0x7ff), 0);
	KTEST_EXPECT_EQ(t, mem.ranges[0].start, 0x800);
}

/* ---- vmcoreinfo ---- */

void kexec_vmcoreinfo_note(struct ktest *t)
{
	const char *arch_lines[] = { "SYMBOL(phys_base)=", "SYMBOL(init_level4_pgt)=", "SYMBOL(node_data)=",
				     "LENGTH(node_data)=64\n", "KERNELOFFSET=", "PAGE_OFFSET=", "VMALLOC_START=",
				     "VMEMMAP_START=" };
	const char *p = vmcoreinfo_data;
	KTEST_EXPECT(t, !strncmp(p, "OSRELEASE=", 10));
	for (const char *line : arch_lines) {
		const char *q = strstr(p, line);
		if (!q) {
			ktest_fail(t, __FILE__, __LINE__, "'%s' missing or out of order", line);
			return;
		}
		p = q + strlen(line);
	}
	/* The note: "VMCOREINFO" with the text. */
	KTEST_EXPECT_EQ(t, vmcoreinfo_note[0], 11);
	KTEST_EXPECT_EQ(t, vmcoreinfo_note[1], vmcoreinfo_size);
	KTEST_EXPECT(t, !memcmp(&vmcoreinfo_note[3], "VMCOREINFO", 11));
}

/* Appends stop at 4096 bytes; each line is cut to 79 characters. */
void kexec_vmcoreinfo_limit(struct ktest *t)
{
	static char saved[VMCOREINFO_BYTES];
	size_t saved_size = vmcoreinfo_size;
	memcpy(saved, vmcoreinfo_data, sizeof(saved));

	vmcoreinfo_size = 0;
	static char longline[200];
	memset(longline, 'x', sizeof(longline) - 1);
	vmcoreinfo_append_str("%s", longline);
	KTEST_EXPECT_EQ(t, vmcoreinfo_size, 79);
	vmcoreinfo_size = VMCOREINFO_BYTES - 10;
	vmcoreinfo_append_str("0123456789abcdef");
	KTEST_EXPECT_EQ(t, vmcoreinfo_size, VMCOREINFO_BYTES);
	KTEST_EXPECT(t, !memcmp(vmcoreinfo_data + VMCOREINFO_BYTES - 10, "0123456789", 10));
	vmcoreinfo_append_str("more");
	KTEST_EXPECT_EQ(t, vmcoreinfo_size, VMCOREINFO_BYTES);

	memcpy(vmcoreinfo_data, saved, sizeof(saved));
	vmcoreinfo_size = saved_size;
}

/*
 * Legacy persistent memory gets one "e820_pmem" platform device, and a
 * machine without it none. The plain kexec boot declares a range with
 * "memmap=16M!400M"; the boot of 5 GiB declares none.
 */
void kexec_e820_pmem(struct ktest *t)
{
	const bool legacy = walk_iomem_res_desc(IORES_DESC_PERSISTENT_MEMORY_LEGACY, IORESOURCE_MEM, 0, ~0ULL,
						nullptr, [](u64, u64, void *) { return 1; }) > 0;
	struct device *dev = bus_find_device_by_name(&platform_bus_type, nullptr, "e820_pmem");
	KTEST_EXPECT_EQ(t, dev != nullptr, legacy);
	/* Exactly when the command line declares such a range ("memmap=SIZE!START"). */
	const char *memmap = strstr(boot_command_line, "memmap=");
	KTEST_EXPECT_EQ(t, legacy, memmap && strchr(memmap, '!'));
	if (dev)
		put_device(dev);
}

/*
 * The capture kernel's reading of a crash header, from a header built in
 * reserved memory: two note segments merge, and a table with
 * no note header or a range whose size or file offset wraps is refused.
 */
void kexec_vmcore_header_checks(struct ktest *t)
{
	constexpr u64 NOTES_AT = 2048;
	struct phdr_case {
		const char *what;
		unsigned int notes;
		u64 load_paddr, load_memsz;
		int expect;
	};
	static const phdr_case cases[] = {
		{ "two notes, one range", 2, 0x100000, 0x3000, 0 },
		{ "no note header", 0, 0x100000, 0x3000, -EINVAL },
		{ "range past the top", 1, 0xfffffffffffff000ULL, 0x2000, -EINVAL },
		{ "file size past the offset limit", 1, 0, 0x7ffffffffffff000ULL, -EINVAL },
	};
	/*
	 * Old memory is read through ioremap, which refuses this kernel's RAM:
	 * the header goes into the last page of the reserved "memmap=16M!400M"
	 * range this suite boots with.
	 */
	const u64 page_pa = (400ULL << 20) + (16ULL << 20) - PAGE_SIZE;
	if (!strstr(boot_command_line, "memmap=16M!400M"))
		KTEST_SKIP(t, "no reserved range for the header");
	char *page = static_cast<char *>(ioremap_cache(page_pa, PAGE_SIZE));
	KTEST_ASSERT(t, page);
	memset(page, 0, PAGE_SIZE);
	const unsigned long long saved_addr = elfcorehdr_addr;

	/* One "CORE" note of 4 bytes, in a segment of 64. */
	const u32 nhdr[3] = { 5, 4, NT_PRSTATUS };
	memcpy(page + NOTES_AT, nhdr, sizeof(nhdr));
	memcpy(page + NOTES_AT + 12, "CORE\0\0\0\0abcd", 12);

	for (const phdr_case &c : cases) {
		memset(page, 0, NOTES_AT);
		Elf64_Ehdr *eh = reinterpret_cast<Elf64_Ehdr *>(page);
		memcpy(eh->e_ident, ELFMAG, SELFMAG);
		eh->e_ident[EI_CLASS] = ELFCLASS64;
		eh->e_ident[EI_DATA] = ELFDATA2LSB;
		eh->e_ident[EI_VERSION] = EV_CURRENT;
		eh->e_type = ET_CORE;
		eh->e_machine = EM_X86_64;
		eh->e_version = EV_CURRENT;
		eh->e_phoff = sizeof(Elf64_Ehdr);
		eh->e_ehsize = sizeof(Elf64_Ehdr);
		eh->e_phentsize = sizeof(Elf64_Phdr);
		eh->e_phnum = (Elf64_Half)(c.notes + 1);
		Elf64_Phdr *ph = reinterpret_cast<Elf64_Phdr *>(eh + 1);
		for (unsigned int i = 0; i < c.notes; i++) {
			ph[i].p_type = PT_NOTE;
			ph[i].p_offset = page_pa + NOTES_AT;
			ph[i].p_memsz = ph[i].p_filesz = 64;
		}
		ph[c.notes].p_type = PT_LOAD;
		ph[c.notes].p_offset = c.load_paddr;
		ph[c.notes].p_memsz = ph[c.notes].p_filesz = c.load_memsz;

		elfcorehdr_addr = page_pa;
		KTEST_CASE_EQ(t, c.what, parse_crash_elf_headers(), c.expect);
		vmcore_cleanup();
	}
	elfcorehdr_addr = saved_addr;
	iounmap(page);
}

KTEST_SUITE(kexec, KTEST_CASE(kexec_segment_checks), KTEST_CASE(kexec_load_argument_errors),
	    KTEST_CASE(kexec_image_pages), KTEST_CASE(kexec_buffer_placement),
	    KTEST_CASE(kexec_purgatory_symbols_and_digest), KTEST_CASE(kexec_relocations),
	    KTEST_CASE(kexec_purgatory_bounds),
	    KTEST_CASE(kexec_sha256_vectors), KTEST_CASE(kexec_crashkernel_option), KTEST_CASE(kexec_exclude_ranges),
	    KTEST_CASE(kexec_vmcoreinfo_note), KTEST_CASE(kexec_vmcoreinfo_limit), KTEST_CASE(kexec_e820_pmem),
	    KTEST_CASE(kexec_vmcore_header_checks));

/* ---- Boots into a loaded kernimg (suites of their own machine) ---- */

/* The test image as a file of the root file system (where the initramfs unpacker puts it), or null. */
void *read_kernimg_file(unsigned long *len)
{
	struct file *f = filp_open("/kexec/kernimg", O_RDONLY, 0);
	if (IS_ERR(f))
		return nullptr;
	unsigned long size = (unsigned long)file_inode(f)->i_size;
	char *buf = size ? (char *)vmalloc(size) : nullptr;
	unsigned long got = 0;
	if (buf) {
		mm_segment_t old = get_fs();
		set_fs(KERNEL_DS);
		loff_t pos = 0;
		while (got < size) {
			ssize_t n = vfs_read(f, (char __user *)buf + got, size - got, &pos);
			if (n <= 0)
				break;
			got += (unsigned long)n;
		}
		set_fs(old);
	}
	filp_close(f, nullptr);
	if (buf && got != size) {
		vfree(buf);
		buf = nullptr;
	}
	*len = size;
	return buf;
}

/*
 * The test image: from the root file system once the initial RAM disk was
 * unpacked there, else from the newc archive given as the initial RAM disk.
 * A vmalloc'd copy.
 */
void *find_kernimg(unsigned long *len)
{
	void *file = read_kernimg_file(len);
	if (file)
		return file;
	if (!initrd_start)
		return nullptr;
	long off;
	struct cpio_data cd = find_cpio_data("kexec/kernimg", (void *)initrd_start, initrd_end - initrd_start, &off);
	if (!cd.data)
		return nullptr;
	void *copy = vmalloc(cd.size);
	if (copy)
		memcpy(copy, cd.data, cd.size);
	*len = cd.size;
	return copy;
}

/*
 * The bzImage loader checks no signature, so the file loader refuses every
 * kernel it is given (-EKEYREJECTED). The cases that go past that check
 * load through the same loader with a signature check that accepts,
 * standing first in the loader table while they run.
 */
int ktest_accept_signature(const char *kernel, unsigned long len)
{
	return 0;
}

struct kexec_file_ops ktest_signed_ops;

class SignedLoader {
public:
	SignedLoader() : saved_(kexec_file_loaders[0])
	{
		ktest_signed_ops = *saved_;
		ktest_signed_ops.verify_sig = ktest_accept_signature;
		kexec_file_loaders[0] = &ktest_signed_ops;
	}
	~SignedLoader() { kexec_file_loaders[0] = saved_; }
	SignedLoader(const SignedLoader &) = delete;
	SignedLoader &operator=(const SignedLoader &) = delete;

private:
	const struct kexec_file_ops *saved_;
};

void kexec_file_errors(struct ktest *t)
{
	unsigned long len = 0;
	void *img = find_kernimg(&len);
	if (!img)
		KTEST_SKIP(t, "no kernimg in the initial RAM disk");
	/* The loader of this system checks no signature: every kernel is refused. */
	void *unsigned_copy = vmalloc(len);
	KTEST_ASSERT(t, unsigned_copy);
	memcpy(unsigned_copy, img, len);
	KTEST_EXPECT_EQ(t, kexec_file_load_buffers(unsigned_copy, len, nullptr, 0, "x", 2, 0), -EKEYREJECTED);
	KTEST_EXPECT(t, kexec_image == nullptr);

	SignedLoader signed_loader;
	/* Flags above 0x7. */
	KTEST_EXPECT_EQ(t, kexec_file_load_buffers(nullptr, 0, nullptr, 0, nullptr, 0, 0x8), -EINVAL);
	/* Unloading reads nothing. */
	KTEST_EXPECT_EQ(t, kexec_file_load_buffers(nullptr, 0, nullptr, 0, nullptr, 0, 0x3), 0);
	/* A file that is no bzImage. */
	void *junk = vzalloc(1023);
	KTEST_EXPECT_EQ(t, kexec_file_load_buffers(junk, 1023, nullptr, 0, nullptr, 0, 0), -ENOEXEC);
	/* A command line without its NUL. */
	void *copy = vmalloc(len);
	memcpy(copy, img, len);
	KTEST_EXPECT_EQ(t, kexec_file_load_buffers(copy, len, nullptr, 0, "abc", 3, 0), -EINVAL);
	/* A command line longer than the header allows. */
	static char longline[2048];
	memset(longline, 'a', sizeof(longline) - 1);
	copy = vmalloc(len);
	memcpy(copy, img, len);
	KTEST_EXPECT_EQ(t, kexec_file_load_buffers(copy, len, nullptr, 0, longline, sizeof(longline), 0), -EINVAL);
	/* No crash reservation: nothing to place a crash image in. */
	if (!crashk_res.end) {
		copy = vmalloc(len);
		memcpy(copy, img, len);
		KTEST_EXPECT_EQ(t, kexec_file_load_buffers(copy, len, nullptr, 0, "x", 2, KEXEC_FILE_ON_CRASH),
				-EADDRNOTAVAIL);
	}
	/* Header checks of the bzImage loader, each on a changed copy. */
	struct {
		unsigned int offset, size;
		unsigned long value;
		unsigned long len;
	} probes[] = {
		{ 0, 0, 0, 1023 },               /* too short */
		{ 0x202, 4, 0x53726448 - 1, 0 }, /* no "HdrS" */
		{ 0x1fe, 2, 0x55aa, 0 },          /* no boot sector flag */
		{ 0x206, 2, 0x020b, 0 },          /* protocol 2.11 */
		{ 0x211, 1, 0, 0 },               /* not loaded high */
		{ 0x236, 2, 2, 0 },               /* no 64-bit entry */
		{ 0x236, 2, 1, 0 },               /* not loadable above 4 GiB */
	};
	for (auto &p : probes) {
		void *c = vmalloc(len);
		memcpy(c, img, len);
		memcpy((char *)c + p.offset, &p.value, p.size);
		int ret = kexec_file_load_buffers(c, p.len ? p.len : len, nullptr, 0, nullptr, 0, 0);
		if (ret != -ENOEXEC)
			ktest_fail(t, __FILE__, __LINE__, "probe at 0x%x: %d", p.offset, ret);
	}
	/* A header without setup sectors counts four: a file shorter than those is truncated. */
	copy = vmalloc(len);
	memcpy(copy, img, len);
	((u8 *)copy)[0x1f1] = 0;
	KTEST_EXPECT_EQ(t, kexec_file_load_buffers(copy, 2500, nullptr, 0, nullptr, 0, 0), -ENOEXEC);

	/* The command line must leave room for "elfcorehdr=": 2047 - 30 bytes at most. */
	u32 cmdline_size;
	memcpy(&cmdline_size, (char *)img + 0x238, 4);
	const unsigned long lengths[] = { (unsigned long)cmdline_size - 30, (unsigned long)cmdline_size - 29 };
	for (unsigned long n : lengths) {
		static char line[4096];
		memset(line, 'a', n - 1);
		line[n - 1] = 0;
		copy = vmalloc(len);
		memcpy(copy, img, len);
		int ret = kexec_file_load_buffers(copy, len, nullptr, 0, line, n, 0);
		KTEST_EXPECT_EQ(t, ret, n + 30 > cmdline_size ? -EINVAL : 0);
	}

	/*
	 * The system call with a command-line length no allocation can hold:
	 * -ENOMEM, without the allocator's warning (which fails the boot).
	 */
	struct file *f = filp_open("/kexec/kernimg", O_RDONLY, 0);
	if (!IS_ERR(f)) {
		int fd = get_unused_fd_flags(0);
		KTEST_ASSERT(t, fd >= 0);
		fd_install((unsigned int)fd, f);
		static char one_line[] = "x";
		KTEST_EXPECT_EQ(t, sys_kexec_file_load(fd, -1, 1UL << 40, (const char __user *)one_line,
						       KEXEC_FILE_NO_INITRAMFS),
				-ENOMEM);
		sys_close((unsigned int)fd);
	} else {
		ktest_fail(t, __FILE__, __LINE__, "no /kexec/kernimg: %ld", PTR_ERR(f));
	}

	/* A good load, then its unload. */
	KTEST_EXPECT_EQ(t, kexec_file_load_buffers(img, len, nullptr, 0, "x", 2, 0), 0);
	KTEST_EXPECT(t, kexec_image != nullptr);
	KTEST_EXPECT_EQ(t, kexec_file_load_buffers(nullptr, 0, nullptr, 0, nullptr, 0, KEXEC_FILE_UNLOAD), 0);
	KTEST_EXPECT(t, kexec_image == nullptr);
}

KTEST_SUITE(kexec_file, KTEST_CASE(kexec_file_errors));

/* ---- The crash reservation with a crash image loaded ("crashkernel=" boot) ---- */

/* Loads kernimg as the crash image; false when it cannot (the case then fails). */
bool load_crash_image(struct ktest *t)
{
	unsigned long len = 0;
	void *img = find_kernimg(&len);
	if (!img)
		return false;
	static const char cmdline[] = "panic=-1";
	SignedLoader signed_loader;
	int ret = kexec_file_load_buffers(img, len, nullptr, 0, cmdline, sizeof(cmdline), KEXEC_FILE_ON_CRASH);
	KTEST_EXPECT_EQ(t, ret, 0);
	return ret == 0 && kexec_crash_loaded();
}

void unload_crash_image(struct ktest *t)
{
	KTEST_EXPECT_EQ(t, kexec_file_load_buffers(nullptr, 0, nullptr, 0, nullptr, 0,
						   KEXEC_FILE_UNLOAD | KEXEC_FILE_ON_CRASH), 0);
	KTEST_EXPECT(t, !kexec_crash_loaded());
}

/* While a crash image is loaded its reservation is read-only, except control page 1. */
void kexec_crash_protection(struct ktest *t)
{
	if (!crashk_res.end)
		KTEST_SKIP(t, "no crashkernel= reservation");
	KTEST_ASSERT(t, load_crash_image(t));
	unsigned long control = page_to_phys(kexec_crash_image->control_code_page);
	u64 v = 0x5a5a5a5a5a5a5a5aULL;
	struct {
		unsigned long phys;
		long result;
	} cases[] = {
		{ crashk_res.start, -EFAULT },
		{ control, -EFAULT },
		{ control + PAGE_SIZE, 0 },
		{ control + 2 * PAGE_SIZE, -EFAULT },
		{ crashk_res.end + 1 - 8, -EFAULT },
	};
	for (auto &c : cases) {
		u64 old;
		KTEST_EXPECT_EQ(t, probe_kernel_read(&old, __va(c.phys), 8), 0);
		long ret = probe_kernel_write(__va(c.phys), &v, 8);
		if (ret != c.result)
			ktest_fail(t, __FILE__, __LINE__, "write at 0x%lx: %ld, expected %ld", c.phys, ret, c.result);
		if (!ret)
			probe_kernel_write(__va(c.phys), &old, 8);
	}
	unload_crash_image(t);
	u64 old;
	KTEST_EXPECT_EQ(t, probe_kernel_read(&old, __va(crashk_res.start), 8), 0);
	KTEST_EXPECT_EQ(t, probe_kernel_write(__va(crashk_res.start), &old, 8), 0);
}

/* The ELF core header a file-loaded crash image carries. */
void kexec_crash_elf_headers(struct ktest *t)
{
	if (!crashk_res.end)
		KTEST_SKIP(t, "no crashkernel= reservation");
	KTEST_ASSERT(t, load_crash_image(t));
	struct kimage *image = kexec_crash_image;
	const u8 *ehdr = (const u8 *)image->arch.elf_headers;
	KTEST_ASSERT(t, ehdr);
	KTEST_EXPECT(t, !memcmp(ehdr, "\177ELF\2\1\1", 7));
	u16 type, machine, phnum;
	memcpy(&type, ehdr + 16, 2);
	memcpy(&machine, ehdr + 18, 2);
	memcpy(&phnum, ehdr + 56, 2);
	KTEST_EXPECT_EQ(t, type, 4);
	KTEST_EXPECT_EQ(t, machine, 62);
	KTEST_EXPECT_EQ(t, image->arch.elf_headers_sz % PAGE_SIZE, 0);
	/* Segments inside the reservation. */
	KTEST_EXPECT(t, image->arch.elf_load_addr >= crashk_res.start && image->arch.elf_load_addr < crashk_res.end);

	unsigned int notes = 0, vmcore = 0, below = 0, above = 0, backup = 0, inside = 0;
	for (unsigned int i = 0; i < phnum; i++) {
		const u8 *ph = ehdr + 64 + i * 56;
		u32 ptype;
		u64 offset, paddr, size;
		memcpy(&ptype, ph, 4);
		memcpy(&offset, ph + 8, 8);
		memcpy(&paddr, ph + 24, 8);
		memcpy(&size, ph + 32, 8);
		if (ptype == 4) {
			if (size == VMCOREINFO_NOTE_SIZE && paddr == paddr_vmcoreinfo_note())
				vmcore++;
			else if (size == CRASH_NOTE_BYTES)
				notes++;
			continue;
		}
		if (paddr + size - 1 == crashk_res.start - 1)
			below++;
		if (paddr == crashk_res.end + 1)
			above++;
		if (paddr <= crashk_res.end && paddr + size > crashk_res.start)
			inside++;
		if (image->arch.backup_src_sz && paddr == image->arch.backup_src_start) {
			KTEST_EXPECT_EQ(t, offset, image->arch.backup_load_addr);
			backup++;
		}
	}
	KTEST_EXPECT_EQ(t, notes, num_present_cpus());
	KTEST_EXPECT_EQ(t, vmcore, 1);
	/* The RAM range holding the reservation is split around it. */
	KTEST_EXPECT_EQ(t, below, 1);
	KTEST_EXPECT_EQ(t, above, 1);
	KTEST_EXPECT_EQ(t, inside, 0);
	KTEST_EXPECT_EQ(t, backup, 1);
	unload_crash_image(t);
}

/* The register note of one processor. */
void kexec_crash_notes(struct ktest *t)
{
	struct pt_regs regs;
	memset(&regs, 0, sizeof(regs));
	regs.ip = 0x1122334455667788UL;
	regs.r15 = 15;
	regs.sp = 0x7777;
	int cpu = raw_smp_processor_id();
	crash_save_cpu(&regs, cpu);
	/* Out of range: nothing, and no fault. */
	crash_save_cpu(&regs, -1);
	crash_save_cpu(&regs, (int)nr_cpu_ids);

	const u32 *note = (const u32 *)__va(crash_notes_paddr(cpu));
	KTEST_EXPECT_EQ(t, note[0], 5);
	KTEST_EXPECT_EQ(t, note[1], 336);
	KTEST_EXPECT_EQ(t, note[2], 1);
	KTEST_EXPECT(t, !memcmp(note + 3, "CORE", 5));
	const u8 *desc = (const u8 *)(note + 5);
	s32 pid;
	memcpy(&pid, desc + 32, 4);
	KTEST_EXPECT_EQ(t, pid, current->pid);
	u64 gregs[27];
	memcpy(gregs, desc + 112, sizeof(gregs));
	KTEST_EXPECT_EQ(t, gregs[0], 15);           /* r15 first */
	KTEST_EXPECT_EQ(t, gregs[16], regs.ip);     /* then ip at 16 */
	KTEST_EXPECT_EQ(t, gregs[19], 0x7777);      /* sp */
	/* The terminating note. */
	const u32 *end = (const u32 *)(desc + 336);
	KTEST_EXPECT(t, end[0] == 0 && end[1] == 0 && end[2] == 0);
}

/* Who takes the crash path at once, and a second processor entering it. */

/* The crash path entered from a hard interrupt while a loader holds the images. */
struct {
	bool done;
	bool in_irq;
} crash_in_irq;

void crash_from_hardirq(struct irq_work *)
{
	struct pt_regs regs;
	memset(&regs, 0, sizeof(regs));
	crash_in_irq.in_irq = in_irq();
	__crash_kexec(&regs);
	crash_in_irq.done = true;
}

void kexec_crash_entry(struct ktest *t)
{
	bool saved_post = crash_kexec_post_notifiers;
	int saved_oops = panic_on_oops;
	bool init_or_idle = current->pid <= 1;

	crash_kexec_post_notifiers = false;
	panic_on_oops = 0;
	KTEST_EXPECT_EQ(t, kexec_should_crash(current), init_or_idle ? 1 : 0);
	panic_on_oops = 1;
	KTEST_EXPECT_EQ(t, kexec_should_crash(current), 1);
	panic_on_oops = 0;
	local_bh_disable();
	KTEST_EXPECT_EQ(t, kexec_should_crash(current), 1);
	local_bh_enable();
	/* A thread of init other than its first is init too. */
	auto *init_thread = static_cast<struct task_struct *>(kmalloc(sizeof(struct task_struct), GFP_KERNEL));
	KTEST_ASSERT(t, init_thread);
	memcpy(init_thread, current, sizeof(*init_thread));
	init_thread->pid = 4242;
	init_thread->tgid = 1;
	KTEST_EXPECT_EQ(t, kexec_should_crash(init_thread), 1);
	init_thread->tgid = 4242;
	KTEST_EXPECT_EQ(t, kexec_should_crash(init_thread), 0);
	kfree(init_thread);
	crash_kexec_post_notifiers = true;
	panic_on_oops = 1;
	KTEST_EXPECT_EQ(t, kexec_should_crash(current), 0);
	crash_kexec_post_notifiers = saved_post;
	panic_on_oops = saved_oops;

	/* Another processor owns the panic: this one returns without jumping. */
	if (!crashk_res.end)
		KTEST_SKIP(t, "no crashkernel= reservation");
	KTEST_ASSERT(t, load_crash_image(t));
	struct pt_regs regs;
	memset(&regs, 0, sizeof(regs));
	int other = raw_smp_processor_id() + 1;
	KTEST_ASSERT(t, atomic_cmpxchg(&panic_cpu, -1, other) == -1);
	crash_kexec(&regs);
	KTEST_EXPECT_EQ(t, atomic_read(&panic_cpu), other);
	atomic_set(&panic_cpu, -1);
	/* A loader holding the lock: the crash path does not jump either. */
	kexec_lock();
	__crash_kexec(&regs);
	kexec_unlock();
	/*
	 * The same from a hard interrupt, where a machine check or an NMI
	 * panics: the crash path tries the images' owner flag, never the
	 * sleeping mutex, so it decides without a warning (which would fail
	 * the boot).
	 */
	if (ktest_hardirq::available()) {
		kexec_lock();
		crash_in_irq.done = false;
		crash_in_irq.in_irq = false;
		KTEST_EXPECT(t, ktest_hardirq::run(crash_from_hardirq));
		kexec_unlock();
		KTEST_EXPECT(t, crash_in_irq.done);
		KTEST_EXPECT(t, crash_in_irq.in_irq);
	}
	/* Released, the owner flag is free for the next loader. */
	KTEST_EXPECT(t, kexec_trylock());
	kexec_unlock();
	unload_crash_image(t);
}

/* The resource in the memory tree that starts at start, at any depth. */
struct resource *find_resource_at(struct resource *parent, unsigned long start)
{
	for (struct resource *r = parent->child; r; r = r->sibling) {
		if (r->start == start)
			return r;
		if (r->start <= start && start <= r->end) {
			struct resource *inner = find_resource_at(r, start);
			if (inner)
				return inner;
		}
	}
	return nullptr;
}

/* Control pages of a crash image: first fit in the reservation, around the segments. */
void kexec_crash_control_pages(struct ktest *t)
{
	if (!crashk_res.end)
		KTEST_SKIP(t, "no crashkernel= reservation");
	const unsigned long base = crashk_res.start;
	struct kimage *image = do_kimage_alloc_init();
	KTEST_ASSERT(t, image);
	image->type = KEXEC_TYPE_CRASH;
	image->control_page = base;
	image->nr_segments = 2;
	image->segment[0].mem = base;
	image->segment[0].memsz = 0x3000;
	image->segment[1].mem = base + 0x5000;
	image->segment[1].memsz = 0x1000;

	struct page *two = kimage_alloc_control_pages(image, 1);
	KTEST_ASSERT(t, two);
	KTEST_EXPECT_EQ(t, page_to_phys(two), base + 0x6000);
	KTEST_EXPECT_EQ(t, image->control_page, base + 0x7fff);
	struct page *one = kimage_alloc_control_pages(image, 0);
	KTEST_ASSERT(t, one);
	KTEST_EXPECT_EQ(t, page_to_phys(one), base + 0x8000);

	/* A segment over the rest of the reservation leaves no hole. */
	image->segment[1].memsz = crashk_res.end + 1 - image->segment[1].mem;
	KTEST_EXPECT(t, kimage_alloc_control_pages(image, 0) == nullptr);
	image->nr_segments = 0;
	kimage_free(image);
}

/* Giving memory of the reservation back (last: it changes the reservation). */
void kexec_crash_shrink(struct ktest *t)
{
	if (!crashk_res.end || !ktest_named("kexec_crash_mem"))
		KTEST_SKIP(t, "changes the crashkernel= reservation");
	size_t size = crash_get_memory_size();
	KTEST_ASSERT(t, size > (32UL << 20));
	KTEST_ASSERT(t, load_crash_image(t));
	KTEST_EXPECT_EQ(t, crash_shrink_memory(16UL << 20), -ENOENT);
	unload_crash_image(t);
	KTEST_EXPECT_EQ(t, crash_shrink_memory(size + PAGE_SIZE), -EINVAL);
	KTEST_EXPECT_EQ(t, crash_shrink_memory(size), 0);
	/*
	 * A size inside the last page frees nothing and leaves the reservation
	 * as it is, here one whose end is not a page's end either: it does
	 * not grow to the page's end.
	 */
	const unsigned long whole_end = crashk_res.end;
	crashk_res.end -= 100;
	KTEST_EXPECT_EQ(t, crash_shrink_memory(size - 101), 0);
	KTEST_EXPECT_EQ(t, crashk_res.end, whole_end - 100);
	crashk_res.end = whole_end;
	KTEST_EXPECT_EQ(t, crash_shrink_memory(size - 1), 0);
	KTEST_EXPECT_EQ(t, crash_get_memory_size(), size);
	unsigned long old_end = crashk_res.end;
	unsigned long free_before = global_page_state(NR_FREE_PAGES);
	KTEST_EXPECT_EQ(t, crash_shrink_memory(size - (16UL << 20)), 0);
	KTEST_EXPECT_EQ(t, crash_get_memory_size(), size - (16UL << 20));
	KTEST_EXPECT(t, global_page_state(NR_FREE_PAGES) >= free_before + (15UL << 20) / PAGE_SIZE);
	struct resource *ram = find_resource_at(&iomem_resource, crashk_res.end + 1);
	KTEST_EXPECT(t, ram && ram->end == old_end && !strcmp(ram->name, "System RAM"));
}

KTEST_SUITE(kexec_crash_mem, KTEST_CASE(kexec_crash_protection), KTEST_CASE(kexec_crash_elf_headers),
	    KTEST_CASE(kexec_crash_notes), KTEST_CASE(kexec_crash_entry), KTEST_CASE(kexec_crash_control_pages),
	    KTEST_CASE(kexec_crash_shrink));

/* ---- kexec_load from a user program, then a reboot into the image ---- */

int write_file(const char *path, const void *data, size_t len)
{
	struct file *f = filp_open(path, O_CREAT | O_TRUNC | O_WRONLY, 0600);
	if (IS_ERR(f))
		return (int)PTR_ERR(f);
	loff_t pos = 0;
	ssize_t n = __kernel_write(f, (const char *)data, len, &pos);
	filp_close(f, nullptr);
	return n == (ssize_t)len ? 0 : -EIO;
}

void kexec_load_reboot_user(struct ktest *t)
{
	if (!ktest_named("kexec_load_reboot"))
		KTEST_SKIP(t, "reboots the machine");
	unsigned long len = 0;
	void *img = find_kernimg(&len);
	KTEST_ASSERT(t, img);
	KTEST_ASSERT(t, write_file("/kexec-kernimg", img, len) == 0);
	/* The image as a root file-system file reads back whole (the unpacked-initramfs case). */
	KTEST_ASSERT(t, ktest_vfs::make_dir("/kexec") == 0);
	KTEST_ASSERT(t, write_file("/kexec/kernimg", img, len) == 0);
	unsigned long flen = 0;
	void *fimg = read_kernimg_file(&flen);
	KTEST_EXPECT(t, fimg && flen == len && !memcmp(fimg, img, len));
	vfree(fimg);
	vfree(img);

	/* The firmware memory map, as a kexec tool reads it from the firmware map listing. */
	static char map[128 * 48];
	size_t used = 0;
	for (u32 i = 0; i < e820_saved->nr_map; i++)
		used += (size_t)snprintf(map + used, sizeof(map) - used, "%llx %llx %x\n",
					 (unsigned long long)e820_saved->map[i].addr,
					 (unsigned long long)e820_saved->map[i].size, e820_saved->map[i].type);
	KTEST_ASSERT(t, write_file("/kexec-memmap", map, used) == 0);

	static const char *const args[] = { "kexec_load", "/kexec-kernimg", "/kexec-memmap",
					    "earlyprintk=serial console=ttyS0 panic=-1 ktest=kexec_second "
					    "kexec_marker=second-boot",
					    nullptr };
	static const char *const lines[] = { "kexec_load: errors as expected", "kexec_load: 32-bit calls as expected",
					     "kexec_load: loaded", nullptr };
	ktest_uprog::check_run(t, { "kexec_load", args + 1, lines });
	KTEST_ASSERT(t, kexec_image != nullptr);
	pr_info("kexec test: user-loaded image in place, rebooting into it\n");
	/* The reboot call's kexec command, as the program would make it. */
	long ret = SYSC_reboot((int)VARNO_REBOOT_MAGIC1, (int)VARNO_REBOOT_MAGIC2, VARNO_REBOOT_CMD_KEXEC, nullptr);
	ktest_fail(t, __FILE__, __LINE__, "the kexec reboot returned %ld", ret);
}

KTEST_SUITE(kexec_load_reboot, KTEST_CASE(kexec_load_reboot_user));

constexpr char SECOND_CMDLINE[] = "earlyprintk=serial console=ttyS0 panic=-1 ktest=kexec_second kexec_marker=second-boot";

template <size_t N> void reboot_into_second_kernel(struct ktest *t, const char *suite, const char (&cmdline)[N])
{
	if (!ktest_named(suite))
		KTEST_SKIP(t, "reboots the machine");
	unsigned long len = 0;
	void *img = find_kernimg(&len);
	KTEST_ASSERT(t, img);
	SignedLoader signed_loader;
	int ret = kexec_file_load_buffers(img, len, nullptr, 0, cmdline, N, 0);
	KTEST_ASSERT(t, ret == 0);
	pr_info("kexec test: rebooting into the loaded image\n");
	ret = kernel_kexec();
	ktest_fail(t, __FILE__, __LINE__, "kernel_kexec returned %d", ret);
}

void kexec_reboot_file(struct ktest *t)
{
	reboot_into_second_kernel(t, "kexec_reboot", SECOND_CMDLINE);
}

KTEST_SUITE(kexec_reboot, KTEST_CASE(kexec_reboot_file));

/*
 * The same with DMA remapping on in both kernels: the second kernel is no
 * crash-dump kernel, so the translation it finds on is not its to keep.
 */
constexpr char SECOND_IOMMU_CMDLINE[] = "earlyprintk=serial console=ttyS0 panic=-1 intel_iommu=on "
					"ktest=kexec_second,intel_iommu kexec_marker=second-boot";

void kexec_reboot_iommu_file(struct ktest *t)
{
	reboot_into_second_kernel(t, "kexec_reboot_iommu", SECOND_IOMMU_CMDLINE);
}

KTEST_SUITE(kexec_reboot_iommu, KTEST_CASE(kexec_reboot_iommu_file));

void kexec_second_boot(struct ktest *t)
{
	if (!ktest_named("kexec_second"))
		KTEST_SKIP(t, "only in a kernel booted by kexec");
	KTEST_EXPECT(t, strstr(saved_command_line, "kexec_marker=second-boot") != nullptr);
	pr_info("kexec test: second kernel up, command line: %s\n", saved_command_line);
}

KTEST_SUITE(kexec_second, KTEST_CASE(kexec_second_boot));

constexpr char CRASH_CMDLINE[] = "earlyprintk=serial console=ttyS0 panic=-1 ktest=kexec_crash_second";

/*
 * Loads this image as the crash kernel with a command line and crashes:
 * only in the boot whose ktest= names the suite (suite), for it panics the
 * machine.
 */
template <size_t N> void crash_into_second_kernel(struct ktest *t, const char *suite, const char (&cmdline)[N])
{
	if (!ktest_named(suite))
		KTEST_SKIP(t, "panics the machine");
	KTEST_ASSERT(t, crashk_res.end);
	unsigned long len = 0;
	void *img = find_kernimg(&len);
	KTEST_ASSERT(t, img);
	SignedLoader signed_loader;
	int ret = kexec_file_load_buffers(img, len, nullptr, 0, cmdline, N, KEXEC_FILE_ON_CRASH);
	KTEST_ASSERT(t, ret == 0);
	KTEST_ASSERT(t, kexec_crash_loaded());
	panic("kexec test: deliberate crash");
}

void kexec_crash_load_and_panic(struct ktest *t)
{
	crash_into_second_kernel(t, "kexec_crash", CRASH_CMDLINE);
}

KTEST_SUITE(kexec_crash, KTEST_CASE(kexec_crash_load_and_panic));

/*
 * The same with DMA remapping on in both kernels: the capture kernel finds
 * translation on and takes the crashed kernel's tables over.
 */
constexpr char CRASH_IOMMU_CMDLINE[] =
	"earlyprintk=serial console=ttyS0 panic=-1 intel_iommu=on ktest=kexec_crash_second,intel_iommu";

void kexec_crash_iommu_load_and_panic(struct ktest *t)
{
	crash_into_second_kernel(t, "kexec_crash_iommu", CRASH_IOMMU_CMDLINE);
}

KTEST_SUITE(kexec_crash_iommu, KTEST_CASE(kexec_crash_iommu_load_and_panic));

/* The capture kernel: the old kernel's ELF header and its VMCOREINFO note. */
void kexec_crash_second_boot(struct ktest *t)
{
	if (!ktest_named("kexec_crash_second"))
		KTEST_SKIP(t, "only in a capture kernel");
	/* /proc/vmcore took the header over at start-up: the address is found on the command line. */
	KTEST_EXPECT_EQ(t, elfcorehdr_addr, ~0ULL - 1);
	const char *opt = strstr(saved_command_line, "elfcorehdr=");
	KTEST_ASSERT(t, opt);
	unsigned long long hdr_addr = ~0ULL, hdr_size = 0;
	KTEST_ASSERT(t, parse_elfcorehdr(opt + 11, &hdr_addr, &hdr_size) == 0);
	const u8 *hdr = (const u8 *)ioremap_cache(hdr_addr, PAGE_SIZE);
	KTEST_ASSERT(t, hdr);
	KTEST_EXPECT(t, !memcmp(hdr, "\177ELF", 4));

	/* The page copier of the old memory agrees, from any offset; nothing to copy is 0. */
	static u8 copy[64];
	unsigned long pfn = (unsigned long)(hdr_addr >> PAGE_SHIFT);
	KTEST_EXPECT_EQ(t, copy_oldmem_page(pfn, (char *)copy, 0, 0, 0), 0);
	KTEST_EXPECT_EQ(t, copy_oldmem_page(pfn, (char *)copy, 64, 0, 0), 64);
	KTEST_EXPECT(t, !memcmp(copy, hdr, 64));
	KTEST_EXPECT_EQ(t, copy_oldmem_page(pfn, (char *)copy, 16, 64, 0), 16);
	KTEST_EXPECT(t, !memcmp(copy, hdr + 64, 16));
	u16 phnum;
	u64 phoff;
	memcpy(&phnum, hdr + 56, 2);
	memcpy(&phoff, hdr + 32, 8);
	bool found = false;
	for (unsigned int i = 0; i < phnum && phoff + (i + 1) * 56 <= PAGE_SIZE; i++) {
		const u8 *ph = hdr + phoff + i * 56;
		u32 type;
		u64 paddr, size;
		memcpy(&type, ph, 4);
		memcpy(&paddr, ph + 24, 8);
		memcpy(&size, ph + 32, 8);
		if (type != 4 || size != VMCOREINFO_NOTE_SIZE)
			continue;
		const u32 *note = (const u32 *)ioremap_cache(paddr, size);
		KTEST_ASSERT(t, note);
		if (note[0] == 11 && !memcmp(note + 3, "VMCOREINFO", 11)) {
			const char *text = (const char *)(note + 6);
			found = !strncmp(text, "OSRELEASE=", 10) && strstr(text, "CRASHTIME=");
			if (found)
				pr_info("kexec test: found the VMCOREINFO note of the crashed kernel (%u bytes)\n",
					note[1]);
		}
		iounmap((void *)note);
	}
	iounmap((void *)hdr);
	KTEST_EXPECT(t, found);
}

/* The capture kernel's /proc/vmcore, as a user program reads and maps it. */
void kexec_crash_second_vmcore(struct ktest *t)
{
	if (!ktest_named("kexec_crash_second"))
		KTEST_SKIP(t, "only in a capture kernel");
	static const char *const lines[] = { "proc_vmcore: passed", nullptr };
	ktest_uprog::check_run(t, { "proc_vmcore", nullptr, lines });
}

KTEST_SUITE(kexec_crash_second, KTEST_CASE(kexec_crash_second_boot), KTEST_CASE(kexec_crash_second_vmcore));

} // namespace
