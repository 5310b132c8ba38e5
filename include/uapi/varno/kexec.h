/*
 * The kexec calls' user ABI: the flags of kexec_load and kexec_file_load and
 * the segment list a kexec_load caller hands in.
 */
#pragma once

/* kexec_load flags: bit 0 loads the image started on a crash. */
#define KEXEC_ON_CRASH         0x00000001
/* Return to this kernel after the new one (refused: never set by a caller). */
#define KEXEC_PRESERVE_CONTEXT 0x00000002
/* Bits 16 to 31 name the architecture of the image. */
#define KEXEC_ARCH_MASK        0xffff0000
#define KEXEC_ARCH_DEFAULT     (0 << 16)
#define KEXEC_ARCH_X86_64      (62 << 16)

/* kexec_file_load flags. */
#define KEXEC_FILE_UNLOAD       0x00000001
#define KEXEC_FILE_ON_CRASH     0x00000002
#define KEXEC_FILE_NO_INITRAMFS 0x00000004

/* At most this many segments per image. */
#define KEXEC_SEGMENT_MAX 16

/* One piece of the new image: bufsz bytes at buf go to physical mem; memsz - bufsz are zero. */
struct kexec_segment {
	const void *buf;
	unsigned long bufsz;
	const void *mem;
	unsigned long memsz;
};
