/*
 * /proc/vmcore in a capture kernel: one merged note segment holding the
 * crashed kernel's notes (its VMCOREINFO among them), the loadable ranges
 * page-aligned after the notes, the file size they add up to, reads across
 * the parts agreeing with a mapping, and mappings that are refused.
 */
#include "proc_common.h"
#include <elf.h>

static char hdr[1 << 16];
static char notes[1 << 16];
static char page[2 * 4096];

int main(void)
{
	proc_mount();
	int fd = open("/proc/vmcore", O_RDONLY);
	CHECK(fd >= 0);
	struct stat st;
	CHECK(fstat(fd, &st) == 0);

	CHECK_EQ(pread(fd, hdr, 4096, 0), 4096);
	Elf64_Ehdr *eh = (Elf64_Ehdr *)hdr;
	CHECK(memcmp(eh->e_ident, ELFMAG, SELFMAG) == 0);
	CHECK_EQ(eh->e_type, ET_CORE);
	CHECK_EQ(eh->e_machine, EM_X86_64);
	Elf64_Phdr *ph = (Elf64_Phdr *)(hdr + eh->e_phoff);

	/* One note segment, first, page-aligned after the headers. */
	CHECK_EQ(ph[0].p_type, PT_NOTE);
	CHECK(ph[0].p_offset % 4096 == 0);
	CHECK(ph[0].p_offset >= 64 + 56 * (unsigned long)eh->e_phnum);
	for (int i = 1; i < eh->e_phnum; i++)
		CHECK_EQ(ph[i].p_type, PT_LOAD);
	CHECK(ph[0].p_filesz > 0 && ph[0].p_filesz <= sizeof(notes));
	CHECK_EQ(pread(fd, notes, ph[0].p_filesz, (off_t)ph[0].p_offset), (long)ph[0].p_filesz);

	/* The notes back to back: the processors' status notes and the VMCOREINFO. */
	int prstatus = 0, vmcoreinfo = 0;
	for (size_t off = 0; off < ph[0].p_filesz;) {
		Elf64_Nhdr *nh = (Elf64_Nhdr *)(notes + off);
		CHECK(nh->n_namesz > 0);
		const char *name = notes + off + 12;
		if (nh->n_type == NT_PRSTATUS && strcmp(name, "CORE") == 0)
			prstatus++;
		if (strcmp(name, "VMCOREINFO") == 0) {
			const char *text = name + ((nh->n_namesz + 3) & ~3u);
			CHECK(strncmp(text, "OSRELEASE=", 10) == 0);
			vmcoreinfo++;
		}
		off += 12 + ((nh->n_namesz + 3) & ~3u) + ((nh->n_descsz + 3) & ~3u);
		CHECK(off <= ph[0].p_filesz);
	}
	CHECK(prstatus >= 1);
	CHECK_EQ(vmcoreinfo, 1);

	/* The loadable ranges follow the notes, each page-aligned, and end the file. */
	unsigned long expect = (ph[0].p_offset + ph[0].p_filesz + 4095) & ~4095UL;
	for (int i = 1; i < eh->e_phnum; i++) {
		unsigned long start = ph[i].p_offset & ~4095UL;
		CHECK_EQ(start, expect);
		CHECK_EQ(ph[i].p_offset % 4096, ph[i].p_paddr % 4096);
		expect = (ph[i].p_offset + ph[i].p_memsz + 4095) & ~4095UL;
	}
	CHECK_EQ((unsigned long)st.st_size, expect);
	CHECK_EQ(pread(fd, page, 16, st.st_size), 0);

	/* A read across the end of the notes into memory agrees with a mapping of the same pages. */
	off_t across = (off_t)(((ph[0].p_offset + ph[0].p_filesz + 4095) & ~4095UL) - 4096);
	CHECK_EQ(pread(fd, page, sizeof(page), across), (long)sizeof(page));
	char *map = mmap(0, sizeof(page), PROT_READ, MAP_PRIVATE, fd, across);
	CHECK(map != MAP_FAILED);
	CHECK(memcmp(map, page, sizeof(page)) == 0);
	munmap(map, sizeof(page));

	/* Writable, or beyond the end: refused. */
	CHECK(mmap(0, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE, fd, 0) == MAP_FAILED);
	CHECK_EQ(errno, EPERM);
	CHECK(mmap(0, 8192, PROT_READ, MAP_PRIVATE, fd, (st.st_size - 4096) & ~4095L) == MAP_FAILED);
	CHECK_EQ(errno, EINVAL);
	/* An offset whose end wraps past the top of the offsets lies beyond the end too. */
	CHECK(mmap(0, 8192, PROT_READ, MAP_PRIVATE, fd, (off_t)0xffffffffffffe000UL) == MAP_FAILED);
	CHECK_EQ(errno, EINVAL);
	close(fd);
	proc_unmount();
	put("proc_vmcore: passed\n");
	return 0;
}
