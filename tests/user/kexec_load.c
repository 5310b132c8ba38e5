/*
 * kexec_load of a kernel image from user memory, the way a kexec tool does
 * it: the boot parameters (the file's set-up header, a memory map, the
 * command line), the protected-mode kernel, and a tiny entry stub that puts
 * the boot parameters' address in %rsi and jumps to the 64-bit entry. The
 * error cases come first; then the image is loaded (the test reboots into
 * it).
 *
 * Arguments: the kernel file, a memory map file ("<start> <size> <type>"
 * lines, hexadecimal) and the new kernel's command line.
 */
#include "compat32.h"
#include <fcntl.h>
#include <stdlib.h>

struct seg {
	const void *buf;
	size_t bufsz;
	unsigned long mem;
	size_t memsz;
};

#define KEXEC_ON_CRASH 1
#define KEXEC_PRESERVE_CONTEXT 2

/* Where the pieces go (the test machine has 512 MiB). */
#define BOOTPARAM_ADDR 0x3000000UL
#define STUB_ADDR      0x3002000UL
#define KERNEL_ADDR    0x4000000UL

/*
 * The 32-bit kexec_load (283) made on a stack below 4 GiB, as a 32-bit
 * program's is: the call converts the segments into room it takes below the
 * caller's 32-bit stack pointer.
 */
static unsigned char *low_stack_top;

static long kexec_load32(unsigned long entry, unsigned long nr, const void *segs, unsigned long flags)
{
	long ret;
	__asm__ volatile("mov %%rsp, %%r12\n\t"
			 "mov %[stack], %%rsp\n\t"
			 "int $0x80\n\t"
			 "mov %%r12, %%rsp"
			 : "=a"(ret)
			 : "a"(283L), "b"(entry), "c"(nr), "d"(segs), "S"(flags), [stack] "r"(low_stack_top)
			 : "memory", "r8", "r9", "r10", "r11", "r12", "cc");
	return (long)(int)ret;
}

static long kexec_load(unsigned long entry, unsigned long nr, struct seg *segs, unsigned long flags)
{
	long r = syscall(246, entry, nr, segs, flags);
	return r < 0 ? -errno : r;
}

static char *read_file(const char *path, size_t *len)
{
	int fd = open(path, O_RDONLY);
	CHECK(fd >= 0);
	off_t size = lseek(fd, 0, SEEK_END);
	CHECK(size > 0);
	lseek(fd, 0, SEEK_SET);
	char *buf = malloc((size_t)size + 1);
	CHECK(buf != NULL);
	size_t got = 0;
	while (got < (size_t)size) {
		ssize_t n = read(fd, buf + got, (size_t)size - got);
		CHECK(n > 0);
		got += (size_t)n;
	}
	close(fd);
	buf[size] = 0;
	*len = (size_t)size;
	return buf;
}

static void put32(unsigned char *p, unsigned int v) { memcpy(p, &v, 4); }
static void put64(unsigned char *p, unsigned long v) { memcpy(p, &v, 8); }

int main(int argc, char **argv)
{
	CHECK(argc == 4);
	size_t img_len, map_len;
	unsigned char *img = (unsigned char *)read_file(argv[1], &img_len);
	char *map = read_file(argv[2], &map_len);
	const char *cmdline = argv[3];

	/* ---- Errors ---- */
	static char page[4096];
	struct seg segs[17];
	for (int i = 0; i < 17; i++)
		segs[i] = (struct seg){ page, 0, 0x100000UL + (unsigned long)i * 0x1000, 0x1000 };
	CHECK_EQ(kexec_load(0x100000, 17, segs, 0), -EINVAL);
	CHECK_EQ(kexec_load(0x100000, 1, segs, KEXEC_PRESERVE_CONTEXT), -EINVAL);

	struct seg overlap[2] = { { page, 0, 0x100000, 0x2000 }, { page, 0, 0x101000, 0x1000 } };
	CHECK_EQ(kexec_load(0x100000, 2, overlap, 0), -EINVAL);
	struct seg outside = { page, 0, 1UL << 46, 0x1000 };
	CHECK_EQ(kexec_load(0x100000, 1, &outside, 0), -EADDRNOTAVAIL);
	struct seg ragged = { page, 0, 0x100000, 0x1800 };
	CHECK_EQ(kexec_load(0x100000, 1, &ragged, 0), -EADDRNOTAVAIL);
	struct seg toobig = { page, 0x2000, 0x100000, 0x1000 };
	CHECK_EQ(kexec_load(0x100000, 1, &toobig, 0), -EINVAL);
	/* No "crashkernel=" memory: the entry cannot lie in the reservation. */
	CHECK_EQ(kexec_load(0x100000, 1, segs, KEXEC_ON_CRASH), -EADDRNOTAVAIL);
	/* A source the caller cannot read. */
	struct seg bad = { (const void *)16, 0x1000, 0x100000, 0x1000 };
	CHECK_EQ(kexec_load(0x100000, 1, &bad, 0), -EFAULT);
	CHECK_EQ(kexec_load(0x100000, 1, (struct seg *)16, 0), -EFAULT);
	put("kexec_load: errors as expected\n");

	/* ---- The 32-bit call: its own segment layout, converted ---- */
	unsigned int *c32 = low32_alloc(17 * 16);
	unsigned char *page32 = low32_alloc(4096);
	for (int i = 0; i < 17; i++) {
		c32[4 * i] = (unsigned int)(uintptr_t)page32;
		c32[4 * i + 1] = 4096;
		c32[4 * i + 2] = 0x100000 + (unsigned int)i * 0x2000;
		c32[4 * i + 3] = 0x1000;
	}
	low_stack_top = (unsigned char *)low32_alloc(65536) + 65536;
	const unsigned long X86_64 = 62UL << 16;
	CHECK_EQ(kexec_load32(0x100000, 1, c32, 0), -EINVAL);          /* no architecture */
	CHECK_EQ(kexec_load32(0x100000, 17, c32, X86_64), -EINVAL);    /* too many */
	CHECK_EQ(kexec_load32(0x100000, 1, (void *)16, X86_64), -EFAULT); /* unreadable list */
	c32[4 * 1 + 2] = 0x100000;                                     /* second overlaps first */
	CHECK_EQ(kexec_load32(0x100000, 2, c32, X86_64), -EINVAL);
	c32[4 * 1 + 2] = 0x102000;
	CHECK_EQ(kexec_load32(0x100000, 2, c32, X86_64), 0);            /* converted and loaded */
	CHECK_EQ(kexec_load32(0, 0, NULL, X86_64), 0);                  /* and unloaded */
	put("kexec_load: 32-bit calls as expected\n");

	/* ---- The image ---- */
	CHECK(img_len > 1024 && !memcmp(img + 0x202, "HdrS", 4));
	unsigned int setup_sects = img[0x1f1] ? img[0x1f1] : 4;
	size_t kern16 = ((size_t)setup_sects + 1) * 512;
	unsigned int init_size;
	memcpy(&init_size, img + 0x260, 4);

	size_t cmdlen = strlen(cmdline) + 1;
	unsigned char *bp = calloc(1, 4096 + 4096);
	CHECK(bp != NULL);
	size_t hdr_end = 0x202 + img[0x201];
	memcpy(bp + 0x1f1, img + 0x1f1, hdr_end - 0x1f1);
	bp[0x210] = 0xff;                           /* type_of_loader: undefined */
	put32(bp + 0x228, (unsigned int)(BOOTPARAM_ADDR + 4096)); /* cmd_line_ptr */
	memcpy(bp + 4096, cmdline, cmdlen);

	/* The memory map. */
	int n = 0;
	for (char *p = map; *p && n < 128;) {
		char *end;
		unsigned long start = strtoul(p, &end, 16);
		unsigned long size = strtoul(end, &end, 16);
		unsigned long type = strtoul(end, &end, 16);
		unsigned char *e = bp + 0x2d0 + n * 20;
		put64(e, start);
		put64(e + 8, size);
		put32(e + 16, (unsigned int)type);
		n++;
		while (*end && *end != '\n')
			end++;
		p = *end ? end + 1 : end;
	}
	CHECK(n > 0);
	bp[0x1e8] = (unsigned char)n;

	/* mov $bp, %rsi; mov $entry, %rax; jmp *%rax */
	static unsigned char stub[32];
	stub[0] = 0x48;
	stub[1] = 0xbe;
	put64(stub + 2, BOOTPARAM_ADDR);
	stub[10] = 0x48;
	stub[11] = 0xb8;
	put64(stub + 12, KERNEL_ADDR + 0x200);
	stub[20] = 0xff;
	stub[21] = 0xe0;

	struct seg image[3] = {
		{ bp, 4096 + cmdlen, BOOTPARAM_ADDR, 0x2000 },
		{ stub, sizeof(stub), STUB_ADDR, 0x1000 },
		{ img + kern16, img_len - kern16, KERNEL_ADDR, (init_size + 0xfffUL) & ~0xfffUL },
	};
	CHECK_EQ(kexec_load(STUB_ADDR, 3, image, 0), 0);
	put("kexec_load: loaded\n");
	return 0;
}
