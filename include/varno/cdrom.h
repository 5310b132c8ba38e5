/*
 * Optical-drive records that user space hands to block-device ioctls, in
 * their native layout: the packet command and the audio-frame read.
 */
#pragma once
#include <varno/types.h>
#include <varno/compiler.h>

/* The 64 bytes of sense data an optical drive returns; only passed through here. */
struct request_sense;

/* A packet command with its data buffer and sense buffer (CDROM_SEND_PACKET). */
struct cdrom_generic_command {
	unsigned char cmd[12];
	unsigned char __user *buffer;
	unsigned int buflen;
	int stat;
	struct request_sense __user *sense;
	unsigned char data_direction;
	int quiet;
	int timeout;
	void __user *reserved[1];
};
static_assert(sizeof(struct cdrom_generic_command) == 64);

/* A disc address: minute, second and frame, or a logical block number. */
union cdrom_addr {
	struct {
		u8 minute;
		u8 second;
		u8 frame;
	} msf;
	int lba;
};

/* Audio frames read into a user buffer (CDROMREADAUDIO). */
struct cdrom_read_audio {
	union cdrom_addr addr;
	u8 addr_format;
	int nframes;
	u8 __user *buf;
};
static_assert(sizeof(struct cdrom_read_audio) == 24);
