/*
 * /proc/kcore as an ELF core file: the header read in pieces and whole,
 * the note segment with its three notes, the loadable segments at the
 * offsets their addresses give, a read that runs from the header into
 * memory, zeros between regions, and refusal without the raw-I/O
 * capability.
 */
#include "proc_common.h"
#include <elf.h>

static char hdr[1 << 16];
static char page[8192];

struct cap_header {
	uint32_t version;
	int pid;
};
struct cap_data {
	uint32_t effective, permitted, inheritable;
};

int main(void)
{
	proc_mount();
	int fd = open("/proc/kcore", O_RDONLY);
	CHECK(fd >= 0);

	char ident[10];
	CHECK_EQ(read(fd, ident, 10), 10);
	CHECK(memcmp(ident, "\177ELF\2\1\1", 7) == 0);
	CHECK_EQ(pread(fd, hdr, sizeof(hdr), 0), (long)sizeof(hdr));

	Elf64_Ehdr *eh = (Elf64_Ehdr *)hdr;
	CHECK_EQ(eh->e_type, ET_CORE);
	CHECK_EQ(eh->e_machine, EM_X86_64);
	CHECK_EQ(eh->e_phoff, 64);
	CHECK_EQ(eh->e_phentsize, 56);
	CHECK(eh->e_phnum >= 4);
	Elf64_Phdr *ph = (Elf64_Phdr *)(hdr + eh->e_phoff);

	/* The note segment first, right after the program headers, with three "CORE" notes. */
	CHECK_EQ(ph[0].p_type, PT_NOTE);
	CHECK_EQ(ph[0].p_offset, 64 + 56 * eh->e_phnum);
	const char *n = hdr + ph[0].p_offset;
	static const uint32_t types[] = { NT_PRSTATUS, NT_PRPSINFO, NT_TASKSTRUCT };
	static const uint32_t sizes[] = { 336, 136, 0 };
	size_t total = 0;
	size_t task_note = 0; /* the reader's task record changes between reads */
	for (int i = 0; i < 3; i++) {
		const Elf64_Nhdr *nh = (const Elf64_Nhdr *)n;
		if (types[i] == NT_TASKSTRUCT)
			task_note = (size_t)(n - hdr);
		CHECK_EQ(nh->n_namesz, 5);
		CHECK_EQ(nh->n_type, types[i]);
		if (sizes[i])
			CHECK_EQ(nh->n_descsz, sizes[i]);
		CHECK(memcmp(n + 12, "CORE", 5) == 0);
		if (types[i] == NT_PRPSINFO) {
			const char *d = n + 20;
			CHECK_EQ(d[1], 'R');
			CHECK(strcmp(d + 40, "kernimg") == 0);
		}
		size_t len = 20 + ((nh->n_descsz + 3) & ~3u);
		n += len;
		total += len;
	}
	CHECK_EQ(ph[0].p_filesz, total);
	CHECK((size_t)(n - hdr) <= sizeof(hdr));

	/* Loadable segments: offset = low 47 bits of the address + the header size. */
	unsigned long hdr_size = 0;
	int text = -1;
	for (int i = 1; i < eh->e_phnum; i++) {
		CHECK_EQ(ph[i].p_type, PT_LOAD);
		CHECK_EQ(ph[i].p_flags, PF_R | PF_W | PF_X);
		CHECK_EQ(ph[i].p_align, 4096);
		CHECK_EQ(ph[i].p_filesz, ph[i].p_memsz);
		unsigned long h = ph[i].p_offset - (ph[i].p_vaddr & ((1UL << 47) - 1));
		if (i == 1)
			hdr_size = h;
		CHECK_EQ(h, hdr_size);
		if (ph[i].p_vaddr == 0xffffffff81000000UL || (text < 0 && ph[i].p_vaddr >= 0xffffffff80000000UL &&
							       ph[i].p_vaddr < 0xffffffffc0000000UL))
			text = i;
	}
	CHECK(hdr_size % 4096 == 0 && hdr_size >= (unsigned long)(n - hdr));
	CHECK(text > 0);

	/* The kernel text reads the same twice, and is not all zeros. */
	static char again[4096];
	CHECK_EQ(pread(fd, page, 4096, (off_t)ph[text].p_offset), 4096);
	CHECK_EQ(pread(fd, again, 4096, (off_t)ph[text].p_offset), 4096);
	CHECK(memcmp(page, again, 4096) == 0);
	int nonzero = 0;
	for (int i = 0; i < 4096; i++)
		nonzero |= page[i];
	CHECK(nonzero);

	/* One read across the end of the header: header bytes, then memory. */
	CHECK(hdr_size <= sizeof(hdr));
	CHECK_EQ(pread(fd, page, 8192, (off_t)(hdr_size - 4096)), 8192);
	size_t notes_end = (size_t)(n - hdr);
	for (size_t i = hdr_size - 4096; i < hdr_size; i++) {
		if (i < task_note)
			CHECK(page[i - (hdr_size - 4096)] == hdr[i]);
		else if (i >= notes_end)
			CHECK(page[i - (hdr_size - 4096)] == 0);
	}
	CHECK_EQ(pread(fd, again, 4096, (off_t)hdr_size), 4096);
	CHECK(memcmp(page + 4096, again, 4096) == 0);

	/* An address in no region reads as zeros: just above the segment with the lowest offset. */
	unsigned long lowest = ~0UL, lowest_end = 0;
	for (int i = 1; i < eh->e_phnum; i++)
		if (ph[i].p_offset < lowest) {
			lowest = ph[i].p_offset;
			lowest_end = ph[i].p_offset + ph[i].p_filesz;
		}
	int covered = 0;
	for (int i = 1; i < eh->e_phnum; i++)
		covered |= ph[i].p_offset <= lowest_end && lowest_end < ph[i].p_offset + ph[i].p_filesz;
	if (!covered) {
		memset(page, 1, 4096);
		CHECK_EQ(pread(fd, page, 4096, (off_t)lowest_end), 4096);
		for (int i = 0; i < 4096; i++)
			CHECK(page[i] == 0);
	}
	close(fd);

	/* Root without the raw-I/O capability may not open it. */
	pid_t child = fork();
	CHECK(child >= 0);
	if (child == 0) {
		struct cap_header h = { 0x20080522, 0 };
		struct cap_data d[2];
		CHECK(syscall(SYS_capget, &h, d) == 0);
		d[0].effective &= ~(1u << 17);
		CHECK(syscall(SYS_capset, &h, d) == 0);
		CHECK(open("/proc/kcore", O_RDONLY) < 0);
		CHECK_EQ(errno, EPERM);
		_exit(0);
	}
	CHECK_EQ(wait_status(child), 0);
	proc_unmount();
	put("proc_kcore: passed\n");
	return 0;
}
