/*
 * HDMI InfoFrames: exact bytes of packed frames, short buffers, round trips
 * through unpacking, refused frames that leave the record alone, and the
 * log's names for known, reserved and invalid codes.
 */
#include <varno/ktest.h>
#include <varno/errno.h>
#include <varno/hdmi.h>
#include <varno/printk.h>
#include <varno/string.h>
#include "ktest_log.h"

namespace {

u8 sum_of(const u8 *p, size_t n)
{
	// The u8 sum wraps modulo 256, which is the arithmetic of the InfoFrame checksum: a valid
	// frame, checksum byte included, gives 0.
	u8 s = 0;
	for (size_t i = 0; i < n; i++)
		s += p[i];
	return s;
}

void expect_bytes(struct ktest *t, const u8 *got, const u8 *want, size_t n, const char *what)
{
	// Stops at the first difference, so one shifted field does not flood the log with follow-on
	// failures.
	for (size_t i = 0; i < n; i++) {
		if (got[i] != want[i]) {
			ktest_fail(t, __FILE__, __LINE__, "%s: byte %zu is 0x%02x, want 0x%02x", what,
				   i, got[i], want[i]);
			return;
		}
	}
}

/* Default frames pack to the documented bytes; the checksum makes every frame sum to zero. */
void pack_exact_bytes(struct ktest *t)
{
	u8 buf[32];
	union hdmi_infoframe f;

	hdmi_avi_infoframe_init(&f.avi);
	KTEST_ASSERT(t, hdmi_infoframe_pack(&f, buf, sizeof(buf)) == 17);
	// Four header bytes and 13 payload bytes make 17; those not listed are zero. The checksum
	// follows from the header alone: 0x82 + 0x02 + 0x0d = 0x91, and 0x100 - 0x91 = 0x6f.
	const u8 avi[17] = { 0x82, 0x02, 0x0d, 0x6f };
	expect_bytes(t, buf, avi, 17, "default AVI");
	for (size_t i = 17; i < sizeof(buf); i++)
		KTEST_EXPECT_EQ(t, buf[i], 0); /* the whole buffer is cleared */

	hdmi_vendor_infoframe_init(&f.vendor.hdmi);
	f.vendor.hdmi.vic = 1;
	KTEST_ASSERT(t, hdmi_infoframe_pack(&f, buf, sizeof(buf)) == 9);
	// After the checksum come the three identifier bytes, low byte first (03 0c 00), then the
	// video format in the top three bits (1 << 5 = 0x20) and the VIC itself.
	const u8 vendor[9] = { 0x81, 0x01, 0x05, 0x49, 0x03, 0x0c, 0x00, 0x20, 0x01 };
	expect_bytes(t, buf, vendor, 9, "vendor VIC 1");

	/* A filled AVI frame: every field lands in its bits, bars low byte first. */
	hdmi_avi_infoframe_init(&f.avi);
	f.avi.colorspace = HDMI_COLORSPACE_YUV444;
	f.avi.scan_mode = HDMI_SCAN_MODE_UNDERSCAN;
	f.avi.colorimetry = HDMI_COLORIMETRY_ITU_709;
	f.avi.picture_aspect = HDMI_PICTURE_ASPECT_16_9;
	f.avi.active_aspect = HDMI_ACTIVE_ASPECT_PICTURE;
	f.avi.itc = true;
	f.avi.extended_colorimetry = HDMI_EXTENDED_COLORIMETRY_BT2020;
	f.avi.quantization_range = HDMI_QUANTIZATION_RANGE_FULL;
	f.avi.nups = HDMI_NUPS_BOTH;
	f.avi.video_code = 16;
	f.avi.ycc_quantization_range = HDMI_YCC_QUANTIZATION_RANGE_FULL;
	f.avi.content_type = HDMI_CONTENT_TYPE_GAME;
	f.avi.pixel_repeat = 1;
	f.avi.top_bar = 0x1234;
	f.avi.right_bar = 0x0201;
	KTEST_ASSERT(t, hdmi_infoframe_pack(&f, buf, sizeof(buf)) == 17);
	// Byte 3 is only a placeholder, since the comparison starts at byte 4 and the checksum is
	// covered by the zero sum. The first payload byte is YUV444 0x40, active aspect present 0x10,
	// bar flags 0x08 and 0x04, and underscan 0x02, together 0x5e. Setting one bar of a pair is
	// enough to raise its flag.
	const u8 avi2[17] = { 0x82, 0x02, 0x0d, 0x00, 0x5e, 0xa8, 0xeb, 0x10,
			      0x71, 0x34, 0x12, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02 };
	expect_bytes(t, buf + 4, avi2 + 4, 13, "filled AVI payload");
	KTEST_EXPECT_EQ(t, sum_of(buf, 17), 0);

	/* Audio: one channel is sent as code 0, like "refer to stream header". */
	struct {
		u8 channels;
		u8 code;
	} const audio_cases[] = { { 0, 0 }, { 1, 0 }, { 2, 1 }, { 8, 7 } };
	for (const auto &c : audio_cases) {
		hdmi_audio_infoframe_init(&f.audio);
		f.audio.channels = c.channels;
		f.audio.coding_type = HDMI_AUDIO_CODING_TYPE_PCM;
		f.audio.sample_size = HDMI_AUDIO_SAMPLE_SIZE_24;
		f.audio.sample_frequency = HDMI_AUDIO_SAMPLE_FREQUENCY_48000;
		f.audio.level_shift_value = 5;
		f.audio.downmix_inhibit = true;
		KTEST_ASSERT(t, hdmi_infoframe_pack(&f, buf, sizeof(buf)) == 14);
		// The coding type sits in the high nibble, PCM giving 0x10, and the channel code in the
		// low bits: eight channels give 0x17.
		KTEST_EXPECT_EQ(t, buf[4], 0x10 | c.code);
		KTEST_EXPECT_EQ(t, buf[5], (3 << 2) | 3);
		// Downmix inhibit is the top bit and the level shift starts at bit 3, so a shift of 5
		// gives 0x80 | 0x28 = 0xa8.
		KTEST_EXPECT_EQ(t, buf[8], 0x80 | (5 << 3));
		KTEST_EXPECT_EQ(t, sum_of(buf, 14), 0);
	}

	/* SPD: a full vendor name fills its eight bytes with no terminator. */
	hdmi_spd_infoframe_init(&f.spd, "ABCDEFGHIJ", "prod");
	f.spd.sdi = HDMI_SPD_SDI_PC;
	KTEST_ASSERT(t, hdmi_infoframe_pack(&f, buf, sizeof(buf)) == 29);
	// The 16 bytes are the whole vendor field and the first half of the 16-byte product field:
	// "prod", three written zeros and the literal's own terminator. This also shows that the
	// unused part of a name is zeroed.
	KTEST_EXPECT(t, !memcmp(buf + 4, "ABCDEFGHprod\0\0\0", 16));
	KTEST_EXPECT_EQ(t, buf[28], HDMI_SPD_SDI_PC);
	KTEST_EXPECT_EQ(t, sum_of(buf, 29), 0);
}

/* A buffer of exactly the frame's size is enough; one byte less is refused untouched. */
void pack_buffer_sizes(struct ktest *t)
{
	union hdmi_infoframe f;
	u8 buf[32];

	struct {
		const char *what;
		size_t size;
	} cases[4];
	union hdmi_infoframe frames[4];
	hdmi_avi_infoframe_init(&frames[0].avi);
	hdmi_spd_infoframe_init(&frames[1].spd, "v", "p");
	hdmi_audio_infoframe_init(&frames[2].audio);
	hdmi_vendor_infoframe_init(&frames[3].vendor.hdmi);
	// Side-by-side half carries an extension byte, so the payload is 6 bytes instead of 5 and the
	// frame 10 instead of 9.
	frames[3].vendor.hdmi.s3d_struct = HDMI_3D_STRUCTURE_SIDE_BY_SIDE_HALF;
	cases[0] = { "AVI", 17 };
	cases[1] = { "SPD", 29 };
	cases[2] = { "audio", 14 };
	cases[3] = { "vendor 3D half", 10 };

	for (int i = 0; i < 4; i++) {
		// Pack gets a pointer to a modifiable record, so each attempt starts from a fresh copy and
		// the failed one cannot influence the second.
		f = frames[i];
		// The 0xaa fill makes any write visible, including the clearing of the buffer that a
		// successful pack does first.
		memset(buf, 0xaa, sizeof(buf));
		ssize_t r = hdmi_infoframe_pack(&f, buf, cases[i].size - 1);
		if (r != -ENOSPC)
			ktest_fail(t, __FILE__, __LINE__, "%s: short buffer gave %zd", cases[i].what, r);
		for (size_t j = 0; j < sizeof(buf); j++)
			if (buf[j] != 0xaa) {
				ktest_fail(t, __FILE__, __LINE__, "%s: short buffer written", cases[i].what);
				break;
			}
		f = frames[i];
		r = hdmi_infoframe_pack(&f, buf, cases[i].size);
		if (r != (ssize_t)cases[i].size)
			ktest_fail(t, __FILE__, __LINE__, "%s: exact buffer gave %zd", cases[i].what, r);
	}

	/* A record whose length was lowered still never writes past the buffer. */
	hdmi_avi_infoframe_init(&f.avi);
	f.avi.length = 2;
	memset(buf, 0xaa, sizeof(buf));
	// By the lowered length, 4 + 2 = 6 bytes would be enough. The refusal therefore has to rest on
	// the full AVI payload size and not on the record's own length.
	KTEST_EXPECT_EQ(t, hdmi_avi_infoframe_pack(&f.avi, buf, 6), -ENOSPC);
	KTEST_EXPECT_EQ(t, buf[0], 0xaa);
}

/* Vendor frames need exactly one of a VIC and a 3D structure, and the HDMI identifier. */
void vendor_frame_rules(struct ktest *t)
{
	union hdmi_infoframe f;
	u8 buf[16];

	hdmi_vendor_infoframe_init(&f.vendor.hdmi);
	KTEST_EXPECT_EQ(t, hdmi_infoframe_pack(&f, buf, sizeof(buf)), -EINVAL); /* empty */
	f.vendor.hdmi.vic = 3;
	f.vendor.hdmi.s3d_struct = HDMI_3D_STRUCTURE_TOP_AND_BOTTOM;
	KTEST_EXPECT_EQ(t, hdmi_infoframe_pack(&f, buf, sizeof(buf)), -EINVAL); /* both */
	// Clearing the VIC leaves the 3D structure alone, which makes the same record valid again
	// after two refusals.
	f.vendor.hdmi.vic = 0;
	KTEST_EXPECT_EQ(t, hdmi_infoframe_pack(&f, buf, sizeof(buf)), 9);
	// Video format 2 in the top three bits is 2 << 5 = 0x40; the structure goes in the high nibble
	// of the next byte, top-and-bottom being 6 << 4 = 0x60.
	KTEST_EXPECT_EQ(t, buf[7], 0x40);
	KTEST_EXPECT_EQ(t, buf[8], 0x60);
	// The generic view overlays the HDMI one, so this replaces the identifier of the record that
	// packed a moment ago. The record has to be initialised again before further use.
	f.vendor.any.oui = 0x00d046;
	KTEST_EXPECT_EQ(t, hdmi_infoframe_pack(&f, buf, sizeof(buf)), -EINVAL);

	hdmi_vendor_infoframe_init(&f.vendor.hdmi);
	f.vendor.hdmi.s3d_struct = HDMI_3D_STRUCTURE_SIDE_BY_SIDE_HALF;
	f.vendor.hdmi.s3d_ext_data = 3;
	KTEST_ASSERT(t, hdmi_infoframe_pack(&f, buf, sizeof(buf)) == 10);
	// Three identifier bytes, format, structure and extension data make six. The extension value
	// takes the high nibble of its byte, 3 << 4 = 0x30.
	KTEST_EXPECT_EQ(t, buf[2], 6);
	KTEST_EXPECT_EQ(t, buf[8], 0x80);
	KTEST_EXPECT_EQ(t, buf[9], 0x30);

	union hdmi_infoframe back;
	// Unpack receives no buffer size; how far it reads follows from the frame's header, so the
	// caller must supply at least that many bytes.
	KTEST_ASSERT(t, hdmi_infoframe_unpack(&back, buf) == 0);
	KTEST_EXPECT_EQ(t, back.vendor.hdmi.s3d_struct, HDMI_3D_STRUCTURE_SIDE_BY_SIDE_HALF);
	KTEST_EXPECT_EQ(t, back.vendor.hdmi.s3d_ext_data, 3);
	KTEST_EXPECT_EQ(t, back.vendor.hdmi.length, 6);
	KTEST_EXPECT_EQ(t, back.vendor.hdmi.oui, HDMI_IEEE_OUI);
}

/* What pack writes, unpack reads back field for field. */
void round_trips(struct ktest *t)
{
	union hdmi_infoframe f, back;
	u8 buf[32];

	hdmi_avi_infoframe_init(&f.avi);
	f.avi.colorspace = HDMI_COLORSPACE_YUV420;
	f.avi.scan_mode = HDMI_SCAN_MODE_OVERSCAN;
	f.avi.colorimetry = HDMI_COLORIMETRY_EXTENDED;
	f.avi.picture_aspect = HDMI_PICTURE_ASPECT_4_3;
	f.avi.active_aspect = HDMI_ACTIVE_ASPECT_16_9_SP_4_3;
	f.avi.extended_colorimetry = HDMI_EXTENDED_COLORIMETRY_ADOBE_RGB;
	f.avi.quantization_range = HDMI_QUANTIZATION_RANGE_LIMITED;
	f.avi.nups = HDMI_NUPS_VERTICAL;
	f.avi.video_code = 97;
	f.avi.content_type = HDMI_CONTENT_TYPE_CINEMA;
	f.avi.pixel_repeat = 9;
	// The four bars all differ, so swapped bars show up, and 300 (0x012c) and 0xffff need both of
	// their bytes.
	f.avi.top_bar = 300;
	f.avi.bottom_bar = 2;
	f.avi.left_bar = 0xffff;
	f.avi.right_bar = 1;
	KTEST_ASSERT(t, hdmi_infoframe_pack(&f, buf, sizeof(buf)) == 17);
	// The later memcmp covers the entire structure, padding included. With this fill, any byte
	// that unpack fails to set differs from the initialised record.
	memset(&back, 0x55, sizeof(back));
	KTEST_ASSERT(t, hdmi_infoframe_unpack(&back, buf) == 0);
	KTEST_EXPECT(t, !memcmp(&back.avi, &f.avi, sizeof(f.avi)));

	// The product name is exactly 16 characters and fills its field without a terminator, while
	// the vendor name is shorter than its eight bytes and gets padded.
	hdmi_spd_infoframe_init(&f.spd, "Varno", "Display test 123");
	f.spd.sdi = HDMI_SPD_SDI_BD;
	KTEST_ASSERT(t, hdmi_infoframe_pack(&f, buf, sizeof(buf)) == 29);
	KTEST_ASSERT(t, hdmi_infoframe_unpack(&back, buf) == 0);
	KTEST_EXPECT(t, !memcmp(&back.spd, &f.spd, sizeof(f.spd)));

	hdmi_audio_infoframe_init(&f.audio);
	f.audio.channels = 6;
	f.audio.coding_type = HDMI_AUDIO_CODING_TYPE_CXT;
	f.audio.coding_type_ext = HDMI_AUDIO_CODING_TYPE_EXT_DRA;
	f.audio.channel_allocation = 0x13;
	f.audio.level_shift_value = 15;
	KTEST_ASSERT(t, hdmi_infoframe_pack(&f, buf, sizeof(buf)) == 14);
	// back still holds the SPD record here, so the audio fields checked below must all have been
	// overwritten.
	KTEST_ASSERT(t, hdmi_infoframe_unpack(&back, buf) == 0);
	/* The channel count comes back as the transmitted code. */
	KTEST_EXPECT_EQ(t, back.audio.channels, 5);
	KTEST_EXPECT_EQ(t, back.audio.coding_type, HDMI_AUDIO_CODING_TYPE_CXT);
	KTEST_EXPECT_EQ(t, back.audio.coding_type_ext, HDMI_AUDIO_CODING_TYPE_EXT_DRA);
	KTEST_EXPECT_EQ(t, back.audio.channel_allocation, 0x13);
	KTEST_EXPECT_EQ(t, back.audio.level_shift_value, 15);
	KTEST_EXPECT(t, !back.audio.downmix_inhibit);
}

/* Refused buffers: -EINVAL, and the record keeps what it had. */
void unpack_refusals(struct ktest *t)
{
	union hdmi_infoframe f;
	// good_vendor is larger than its 9-byte frame. Pack clears the rest, so the length 7 case can
	// copy 11 bytes (4 + 7) and find zeros behind the frame.
	u8 good_avi[17], good_vendor[16], buf[32];

	hdmi_avi_infoframe_init(&f.avi);
	f.avi.video_code = 4;
	hdmi_infoframe_pack(&f, good_avi, sizeof(good_avi));
	hdmi_vendor_infoframe_init(&f.vendor.hdmi);
	f.vendor.hdmi.vic = 2;
	hdmi_infoframe_pack(&f, good_vendor, sizeof(good_vendor));

	// Each case damages one valid frame. fix_sum recomputes the checksum after the change, so the
	// refusal must come from the field under test; only the checksum case leaves the sum wrong.
	struct Case {
		const char *what;
		const u8 *base;
		size_t len;
		int index; /* byte to change, -1 none */
		u8 value;
		bool fix_sum;
	} const cases[] = {
		{ "checksum off by one", good_avi, 17, 3, (u8)(good_avi[3] + 1), false },
		{ "AVI version 3", good_avi, 17, 1, 3, true },
		{ "AVI length 12", good_avi, 17, 2, 12, true },
		{ "unknown type", good_avi, 17, 0, 0x85, true },
		{ "vendor OUI", good_vendor, 9, 4, 0x04, true },
		{ "vendor video format 3", good_vendor, 9, 7, 0x60, true },
		{ "vendor length 7", good_vendor, 11, 2, 7, true },
		/* 3D side-by-side half needs the sixth payload byte. */
		{ "vendor 3D half in 5 bytes", good_vendor, 9, 7, 0x40, true },
	};
	for (const auto &c : cases) {
		memset(buf, 0, sizeof(buf));
		memcpy(buf, c.base, c.len);
		buf[c.index] = c.value;
		// This case needs a second changed byte, which the table cannot express: byte 7 selects
		// 3D, and byte 8, which held the VIC, becomes side-by-side half (8 << 4).
		if (!strcmp(c.what, "vendor 3D half in 5 bytes"))
			buf[8] = 0x80;
		if (c.fix_sum) {
			// The old checksum must be zeroed first or it would be counted in the new sum. For AVI
			// length 12 the sum still covers 17 bytes, but the last one is zero, so it also holds
			// for the 16 bytes the header claims.
			buf[3] = 0;
			buf[3] = (u8)(0 - sum_of(buf, c.len));
		}
		union hdmi_infoframe rec, before;
		memset(&rec, 0x5a, sizeof(rec));
		// A snapshot of the patterned record; comparing all of it catches a refusal that comes
		// only after some fields were stored.
		before = rec;
		int r = hdmi_infoframe_unpack(&rec, buf);
		if (r != -EINVAL)
			ktest_fail(t, __FILE__, __LINE__, "%s: unpack gave %d", c.what, r);
		if (memcmp(&rec, &before, sizeof(rec)))
			ktest_fail(t, __FILE__, __LINE__, "%s: record changed", c.what);
	}
	union hdmi_infoframe rec;
	// The untouched frame has to be accepted, which shows that the refusals above come from the
	// changes and not from the base frame.
	KTEST_EXPECT_EQ(t, hdmi_infoframe_unpack(&rec, good_avi), 0);
	KTEST_EXPECT_EQ(t, rec.avi.video_code, 4);
}

bool logged(const char *text, const char *line)
{
	// A substring match, so an expected line may be just the beginning of the logged one and may
	// appear anywhere in the text.
	return strstr(text, line) != nullptr;
}

/* The log names fields from their tables; codes past a table are "Reserved" or "Invalid". */
void log_names(struct ktest *t)
{
	// Static, because 8 KiB would take too much of a kernel stack.
	static char text[8192], dict[256];
	union hdmi_infoframe f;

	// Taken before the first frame is logged, so that the read further down starts at this test's
	// own messages.
	u64 seq = ktest_log::seq_now();

	hdmi_avi_infoframe_init(&f.avi);
	f.avi.colorspace = HDMI_COLORSPACE_YUV420;
	f.avi.active_aspect = HDMI_ACTIVE_ASPECT_16_9_TOP;
	f.avi.itc = true;
	// The defined values are 0 and 1, so 2 is the first one past the table.
	f.avi.ycc_quantization_range = (enum hdmi_ycc_quantization_range)2;
	f.avi.left_bar = 7;
	hdmi_infoframe_log(KERN_INFO, nullptr, &f);

	hdmi_spd_infoframe_init(&f.spd, "ABCDEFGHIJ", "P");
	f.spd.sdi = (enum hdmi_spd_sdi)14;
	hdmi_infoframe_log(KERN_INFO, nullptr, &f);

	hdmi_audio_infoframe_init(&f.audio);
	f.audio.coding_type_ext = (enum hdmi_audio_coding_type_ext)12;
	hdmi_infoframe_log(KERN_INFO, nullptr, &f);

	hdmi_vendor_infoframe_init(&f.vendor.hdmi);
	f.vendor.hdmi.s3d_struct = HDMI_3D_STRUCTURE_SIDE_BY_SIDE_HALF;
	f.vendor.hdmi.s3d_ext_data = 3;
	hdmi_infoframe_log(KERN_INFO, nullptr, &f);
	// The same record is logged a second time with a foreign identifier, which must give the "not
	// a HDMI vendor infoframe" line in place of the 3D details.
	f.vendor.any.oui = 0x123456;
	hdmi_infoframe_log(KERN_INFO, nullptr, &f);

	ktest_log::since(seq, text, sizeof(text), dict, sizeof(dict));

	// Fields left at their defaults are checked too, such as the scaling, the channel count and
	// downmix inhibit. The vendor entry ends in a newline so that a name running past its eight
	// characters would not match.
	const char *const want[] = {
		"HDMI infoframe: Auxiliary Video Information (AVI), version 2, length 13",
		"    colorspace: YCbCr 4:2:0",
		"    active aspect: 16:9 Top",
		"    itc: IT Content",
		"    ycc quantization range: Invalid",
		"    nups: Unknown Non-uniform Scaling",
		"    bar top 0, bottom 0, left 7, right 0",
		"HDMI infoframe: Source Product Description (SPD), version 1, length 25",
		"    vendor: ABCDEFGH\n",
		"    source device information: Reserved (0xe)",
		"HDMI infoframe: Audio, version 1, length 10",
		"    channels: Refer to stream header",
		"    coding type ext: Reserved",
		"    downmix inhibit: No",
		"    3D structure: Side-by-side (Half)",
		"    3D extension data: 3",
		"    not a HDMI vendor infoframe",
	};
	for (const char *w : want)
		if (!logged(text, w))
			ktest_fail(t, __FILE__, __LINE__, "log lacks \"%s\"", w);
}

} // namespace

KTEST_SUITE(hdmi, KTEST_CASE(pack_exact_bytes), KTEST_CASE(pack_buffer_sizes),
	    KTEST_CASE(vendor_frame_rules), KTEST_CASE(round_trips), KTEST_CASE(unpack_refusals),
	    KTEST_CASE(log_names));
