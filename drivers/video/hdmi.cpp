/*
 * HDMI InfoFrames: building, packing, unpacking and logging the AVI, SPD,
 * Audio and HDMI vendor-specific frames. A packed frame is a three-byte
 * header (type, version, length), a checksum byte that makes all bytes sum
 * to zero, and the payload.
 */
#include <varno/hdmi.h>
#include <varno/bug.h>
#include <varno/device.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/kernel.h>
#include <varno/printk.h>
#include <varno/string.h>

namespace {

// Adds the bytes modulo 256 and returns the value that brings the total to a multiple of 256. For
// the bytes 0x82, 0x02, 0x0d the sum is 0x91, so the result is 0x6f, and 0x91 + 0x6f = 0x100. The
// checksum byte lies inside the summed range, so it must be zero when this runs.
u8 hdmi_infoframe_checksum(const u8 *ptr, size_t size)
{
	u8 csum = 0;
	for (size_t i = 0; i < size; i++)
		csum += ptr[i];
	// With a sum of 0 the subtraction gives 256, which the cast turns back into 0.
	return (u8)(256 - csum);
}

// Must be the last write to a frame, since a payload byte changed afterwards would break the zero
// sum that the unpackers test. It relies on hdmi_pack_header having cleared byte 3. The size is
// the packed frame's length, not the size of the caller's buffer.
void hdmi_infoframe_set_checksum(void *buffer, size_t size)
{
	u8 *ptr = static_cast<u8 *>(buffer);
	ptr[3] = hdmi_infoframe_checksum(ptr, size);
}

/* Header and zeroing common to every kind; the payload pointer, or null when the buffer is short. */
u8 *hdmi_pack_header(const struct hdmi_any_infoframe *hdr, void *buffer, size_t size,
		     size_t length, size_t payload)
{
	/*
	 * The payload bytes are always written: a record whose length was
	 * lowered below them must not make us write past the buffer.
	 */
	if (size < HDMI_INFOFRAME_HEADER_SIZE + max(length, payload))
		return nullptr;
	u8 *ptr = static_cast<u8 *>(buffer);
	// Clears the whole buffer, not just the frame. When a record declares a length larger than the
	// fields its packer fills, the extra bytes therefore go out as zeros and still count in the
	// checksum.
	memset(buffer, 0, size);
	ptr[0] = (u8)hdr->type;
	ptr[1] = hdr->version;
	ptr[2] = (u8)length;
	ptr[3] = 0; /* checksum */
	return ptr + HDMI_INFOFRAME_HEADER_SIZE;
}

// Receiving side of the checksum: the stored byte is summed with the others, so an intact frame
// wraps round to exactly 0.
bool hdmi_sum_is_zero(const u8 *ptr, size_t size)
{
	u8 csum = 0;
	for (size_t i = 0; i < size; i++)
		csum += ptr[i];
	return csum == 0;
}

// Fills exactly n bytes. With n = 8, "abc" gives three letters and five NULs, while a source of
// eight or more characters fills the field with no terminator at all. Readers of such a field must
// add their own, as the SPD logging does.
void strncpy_nul_pad(char *dst, const char *src, size_t n)
{
	size_t i = 0;
	for (; i < n && src[i]; i++)
		dst[i] = src[i];
	for (; i < n; i++)
		dst[i] = '\0';
}

} // namespace

extern "C" {

// Clears the record, so call it before setting any field. The version and length written here are
// also the only ones hdmi_avi_infoframe_unpack accepts.
int hdmi_avi_infoframe_init(struct hdmi_avi_infoframe *frame)
{
	memset(frame, 0, sizeof(*frame));
	frame->type = HDMI_INFOFRAME_TYPE_AVI;
	frame->version = 2;
	frame->length = HDMI_AVI_INFOFRAME_SIZE;
	return 0;
}
EXPORT_SYMBOL(hdmi_avi_infoframe_init);

// Returns the number of bytes in the frame, header included, or -ENOSPC. The buffer must hold the
// full AVI payload even if the record's length was lowered; the return value and the checksum then
// still follow the lowered length.
ssize_t hdmi_avi_infoframe_pack(struct hdmi_avi_infoframe *frame, void *buffer, size_t size)
{
	size_t length = HDMI_INFOFRAME_HEADER_SIZE + frame->length;
	// The cast relies on each frame record beginning with the same type, version and length fields
	// as hdmi_any_infoframe.
	u8 *ptr = hdmi_pack_header(reinterpret_cast<struct hdmi_any_infoframe *>(frame), buffer,
				   size, frame->length, HDMI_AVI_INFOFRAME_SIZE);
	if (!ptr)
		return -ENOSPC;

	// First payload byte: colorspace in bits 5-6, presence flags in bits 2-4, scan mode in bits
	// 0-1. Colorspace 2, active aspect 8, scan mode 2 and no bars give 0x40 | 0x10 | 0x02 = 0x52.
	ptr[0] = (u8)(((unsigned)frame->colorspace & 0x3) << 5);
	// Bit 4 tells the receiver that the active aspect code in the next byte carries information;
	// code 0 leaves it clear.
	if (frame->active_aspect & 0xf)
		ptr[0] |= 1 << 4;
	// One flag covers the top and bottom pair, and the next one the left and right pair. A single
	// nonzero bar sets it, and the unpacker reads both values of a pair or neither.
	if (frame->top_bar || frame->bottom_bar)
		ptr[0] |= 1 << 3;
	if (frame->left_bar || frame->right_bar)
		ptr[0] |= 1 << 2;
	ptr[0] |= (u8)((unsigned)frame->scan_mode & 0x3);

	// Colorimetry 2, picture aspect 2 and active aspect 8 pack to 0x80 | 0x20 | 0x08 = 0xa8. The
	// masks keep an oversized value from spilling into its neighbour's bits, at the price of
	// silently truncating it.
	ptr[1] = (u8)((((unsigned)frame->colorimetry & 0x3) << 6) |
		      (((unsigned)frame->picture_aspect & 0x3) << 4) |
		      ((unsigned)frame->active_aspect & 0xf));

	ptr[2] = (u8)((((unsigned)frame->extended_colorimetry & 0x7) << 4) |
		      (((unsigned)frame->quantization_range & 0x3) << 2) |
		      ((unsigned)frame->nups & 0x3));
	if (frame->itc)
		ptr[2] |= 1 << 7;

	ptr[3] = frame->video_code & 0x7f;

	ptr[4] = (u8)((((unsigned)frame->ycc_quantization_range & 0x3) << 6) |
		      (((unsigned)frame->content_type & 0x3) << 4) |
		      (frame->pixel_repeat & 0xf));

	// Bars are 16-bit values sent low byte first: 0x0123 becomes 0x23 and then 0x01. They are
	// written even when zero, in which case the flags in the first byte are clear.
	ptr[5] = frame->top_bar & 0xff;
	ptr[6] = (frame->top_bar >> 8) & 0xff;
	ptr[7] = frame->bottom_bar & 0xff;
	ptr[8] = (frame->bottom_bar >> 8) & 0xff;
	ptr[9] = frame->left_bar & 0xff;
	ptr[10] = (frame->left_bar >> 8) & 0xff;
	ptr[11] = frame->right_bar & 0xff;
	ptr[12] = (frame->right_bar >> 8) & 0xff;

	hdmi_infoframe_set_checksum(buffer, length);
	return (ssize_t)length;
}
EXPORT_SYMBOL(hdmi_avi_infoframe_pack);

// Both strings must be NUL-terminated or at least as long as their fields. Longer ones are cut
// without an error. The sdi field stays 0, "Unknown" in the log, until the caller sets it.
int hdmi_spd_infoframe_init(struct hdmi_spd_infoframe *frame, const char *vendor,
			    const char *product)
{
	memset(frame, 0, sizeof(*frame));
	frame->type = HDMI_INFOFRAME_TYPE_SPD;
	frame->version = 1;
	frame->length = HDMI_SPD_INFOFRAME_SIZE;
	strncpy_nul_pad(frame->vendor, vendor, sizeof(frame->vendor));
	strncpy_nul_pad(frame->product, product, sizeof(frame->product));
	return 0;
}
EXPORT_SYMBOL(hdmi_spd_infoframe_init);

ssize_t hdmi_spd_infoframe_pack(struct hdmi_spd_infoframe *frame, void *buffer, size_t size)
{
	size_t length = HDMI_INFOFRAME_HEADER_SIZE + frame->length;
	u8 *ptr = hdmi_pack_header(reinterpret_cast<struct hdmi_any_infoframe *>(frame), buffer,
				   size, frame->length, HDMI_SPD_INFOFRAME_SIZE);
	if (!ptr)
		return -ENOSPC;

	// Fixed layout: vendor in bytes 0-7, product in 8-23, source device code in 24. The text
	// fields are copied whole, padding included.
	memcpy(ptr, frame->vendor, sizeof(frame->vendor));
	memcpy(ptr + 8, frame->product, sizeof(frame->product));
	ptr[24] = (u8)frame->sdi;

	hdmi_infoframe_set_checksum(buffer, length);
	return (ssize_t)length;
}
EXPORT_SYMBOL(hdmi_spd_infoframe_pack);

int hdmi_audio_infoframe_init(struct hdmi_audio_infoframe *frame)
{
	memset(frame, 0, sizeof(*frame));
	frame->type = HDMI_INFOFRAME_TYPE_AUDIO;
	frame->version = 1;
	frame->length = HDMI_AUDIO_INFOFRAME_SIZE;
	return 0;
}
EXPORT_SYMBOL(hdmi_audio_infoframe_init);

ssize_t hdmi_audio_infoframe_pack(struct hdmi_audio_infoframe *frame, void *buffer, size_t size)
{
	size_t length = HDMI_INFOFRAME_HEADER_SIZE + frame->length;
	u8 *ptr = hdmi_pack_header(reinterpret_cast<struct hdmi_any_infoframe *>(frame), buffer,
				   size, frame->length, HDMI_AUDIO_INFOFRAME_SIZE);
	if (!ptr)
		return -ENOSPC;

	// The frame carries the channel count minus one in three bits: 2 channels become 1 and 8
	// become 7. Counts of 0 and 1 both become 0, the code the log tables call "Refer to Stream
	// Header" for other fields.
	u8 channels = frame->channels >= 2 ? (u8)(frame->channels - 1) : 0;

	// Coding type 1 (PCM) with 2 channels gives 0x10 | 0x01 = 0x11.
	ptr[0] = (u8)((((unsigned)frame->coding_type & 0xf) << 4) | (channels & 0x7));
	ptr[1] = (u8)((((unsigned)frame->sample_frequency & 0x7) << 2) |
		      ((unsigned)frame->sample_size & 0x3));
	ptr[2] = (u8)((unsigned)frame->coding_type_ext & 0x1f);
	ptr[3] = frame->channel_allocation;
	// The level shift takes bits 3-6, so 5 becomes 0x28 and the largest value, 15, becomes 0x78.
	// Bit 7 stays free for the downmix flag.
	ptr[4] = (u8)((frame->level_shift_value & 0xf) << 3);
	if (frame->downmix_inhibit)
		ptr[4] |= 1 << 7;

	hdmi_infoframe_set_checksum(buffer, length);
	return (ssize_t)length;
}
EXPORT_SYMBOL(hdmi_audio_infoframe_pack);

// Leaves the record with neither a VIC nor a 3D structure, a state hdmi_vendor_infoframe_pack
// refuses with -EINVAL. The caller has to set one of the two first.
int hdmi_vendor_infoframe_init(struct hdmi_vendor_infoframe *frame)
{
	memset(frame, 0, sizeof(*frame));
	frame->type = HDMI_INFOFRAME_TYPE_VENDOR;
	frame->version = 1;
	frame->oui = HDMI_IEEE_OUI;
	/* The length is set when packing: it depends on the 3D structure. */
	frame->s3d_struct = HDMI_3D_STRUCTURE_INVALID;
	return 0;
}
EXPORT_SYMBOL(hdmi_vendor_infoframe_init);

ssize_t hdmi_vendor_infoframe_pack(struct hdmi_vendor_infoframe *frame, void *buffer,
				   size_t size)
{
	/* A frame carries either an HDMI VIC or a 3D structure, never both, never neither. */
	if (frame->vic != 0 && frame->s3d_struct != HDMI_3D_STRUCTURE_INVALID)
		return -EINVAL;
	if (frame->vic == 0 && frame->s3d_struct == HDMI_3D_STRUCTURE_INVALID)
		return -EINVAL;

	// The OUI takes three bytes, the format one, and the VIC or 3D structure one, which makes
	// five. Structures from Side-by-side (Half) upwards need a sixth byte for their extension
	// data.
	u8 plen = frame->s3d_struct >= HDMI_3D_STRUCTURE_SIDE_BY_SIDE_HALF ? 6 : 5;
	size_t length = HDMI_INFOFRAME_HEADER_SIZE + plen;
	// Tested before the record is changed, so a buffer that is too small leaves frame->length as
	// it was.
	if (size < length)
		return -ENOSPC;
	frame->length = plen;

	// Cannot return null here: the size was checked just above against the same header and payload
	// lengths.
	u8 *ptr = hdmi_pack_header(reinterpret_cast<struct hdmi_any_infoframe *>(frame), buffer,
				   size, frame->length, frame->length);

	ptr[0] = 0x03; /* the HDMI OUI, low byte first */
	ptr[1] = 0x0c;
	ptr[2] = 0x00;
	if (frame->vic) {
		ptr[3] = 0x1 << 5; /* HDMI video format: extended resolution */
		ptr[4] = frame->vic;
	} else {
		ptr[3] = 0x2 << 5; /* HDMI video format: 3D */
		// The structure code goes in the upper four bits: Side-by-side (Half), code 8, becomes
		// 0x80. Extension data 1 in the next byte likewise becomes 0x10.
		ptr[4] = (u8)(((unsigned)frame->s3d_struct & 0xf) << 4);
		if (frame->s3d_struct >= HDMI_3D_STRUCTURE_SIDE_BY_SIDE_HALF)
			ptr[5] = (u8)((frame->s3d_ext_data & 0xf) << 4);
	}

	hdmi_infoframe_set_checksum(buffer, length);
	return (ssize_t)length;
}
EXPORT_SYMBOL(hdmi_vendor_infoframe_pack);

// Picks the packer by the type field that all the records share, and passes its result on: a byte
// count, or a negative error. The vendor case may write the computed length back into the record,
// so the frame is not const.
ssize_t hdmi_infoframe_pack(union hdmi_infoframe *frame, void *buffer, size_t size)
{
	switch (frame->any.type) {
	case HDMI_INFOFRAME_TYPE_AVI:
		return hdmi_avi_infoframe_pack(&frame->avi, buffer, size);
	case HDMI_INFOFRAME_TYPE_SPD:
		return hdmi_spd_infoframe_pack(&frame->spd, buffer, size);
	case HDMI_INFOFRAME_TYPE_AUDIO:
		return hdmi_audio_infoframe_pack(&frame->audio, buffer, size);
	case HDMI_INFOFRAME_TYPE_VENDOR:
		// Only HDMI's own vendor frames have a known payload layout here, so another vendor's OUI
		// is refused before the record is read as an HDMI one.
		if (frame->vendor.any.oui != HDMI_IEEE_OUI)
			return -EINVAL;
		return hdmi_vendor_infoframe_pack(&frame->vendor.hdmi, buffer, size);
	default:
		WARN(1, "Bad infoframe type %d\n", frame->any.type);
		return -EINVAL;
	}
}
EXPORT_SYMBOL(hdmi_infoframe_pack);

} // extern "C"

/* Unpacking: each kind checks version, length and checksum before touching the record. */
namespace {

int hdmi_avi_infoframe_unpack(struct hdmi_avi_infoframe *frame, const u8 *buffer)
{
	// The declared length has to match exactly, because the checksum and the field reads below use
	// the fixed AVI size rather than the length byte.
	if (buffer[1] != 2 || buffer[2] != HDMI_AVI_INFOFRAME_SIZE)
		return -EINVAL;
	if (!hdmi_sum_is_zero(buffer, HDMI_INFOFRAME_SIZE(AVI)))
		return -EINVAL;

	// Starts from a cleared record with type, version and length already set. Bars whose flag is
	// clear therefore read as 0.
	hdmi_avi_infoframe_init(frame);
	const u8 *ptr = buffer + HDMI_INFOFRAME_HEADER_SIZE;

	frame->colorspace = (enum hdmi_colorspace)((ptr[0] >> 5) & 0x3);
	frame->scan_mode = (enum hdmi_scan_mode)(ptr[0] & 0x3);
	// Mirrors the packer's flags: 0x8 announces the top and bottom bars, 0x4 the left and right
	// ones. Bytes sent without their flag are ignored.
	if (ptr[0] & 0x8) {
		frame->top_bar = (u16)(ptr[5] | (ptr[6] << 8));
		frame->bottom_bar = (u16)(ptr[7] | (ptr[8] << 8));
	}
	if (ptr[0] & 0x4) {
		frame->left_bar = (u16)(ptr[9] | (ptr[10] << 8));
		frame->right_bar = (u16)(ptr[11] | (ptr[12] << 8));
	}
	frame->colorimetry = (enum hdmi_colorimetry)((ptr[1] >> 6) & 0x3);
	frame->picture_aspect = (enum hdmi_picture_aspect)((ptr[1] >> 4) & 0x3);
	frame->active_aspect = (enum hdmi_active_aspect)(ptr[1] & 0xf);
	frame->itc = ptr[2] & 0x80;
	frame->extended_colorimetry = (enum hdmi_extended_colorimetry)((ptr[2] >> 4) & 0x7);
	frame->quantization_range = (enum hdmi_quantization_range)((ptr[2] >> 2) & 0x3);
	frame->nups = (enum hdmi_nups)(ptr[2] & 0x3);
	frame->video_code = ptr[3] & 0x7f;
	frame->ycc_quantization_range = (enum hdmi_ycc_quantization_range)((ptr[4] >> 6) & 0x3);
	frame->content_type = (enum hdmi_content_type)((ptr[4] >> 4) & 0x3);
	frame->pixel_repeat = ptr[4] & 0xf;
	return 0;
}

int hdmi_spd_infoframe_unpack(struct hdmi_spd_infoframe *frame, const u8 *buffer)
{
	if (buffer[1] != 1 || buffer[2] != HDMI_SPD_INFOFRAME_SIZE)
		return -EINVAL;
	if (!hdmi_sum_is_zero(buffer, HDMI_INFOFRAME_SIZE(SPD)))
		return -EINVAL;

	const u8 *ptr = buffer + HDMI_INFOFRAME_HEADER_SIZE;
	// Each copy has one byte more than its field, because a full field arrives without a
	// terminator and hdmi_spd_infoframe_init expects strings. Anything after the first NUL in a
	// field is dropped and replaced with zeros.
	char vendor[9], product[17];
	memcpy(vendor, ptr, 8);
	vendor[8] = '\0';
	memcpy(product, ptr + 8, 16);
	product[16] = '\0';
	hdmi_spd_infoframe_init(frame, vendor, product);
	// Set after the init call, which clears the whole record.
	frame->sdi = (enum hdmi_spd_sdi)ptr[24];
	return 0;
}

int hdmi_audio_infoframe_unpack(struct hdmi_audio_infoframe *frame, const u8 *buffer)
{
	if (buffer[1] != 1 || buffer[2] != HDMI_AUDIO_INFOFRAME_SIZE)
		return -EINVAL;
	if (!hdmi_sum_is_zero(buffer, HDMI_INFOFRAME_SIZE(AUDIO)))
		return -EINVAL;

	hdmi_audio_infoframe_init(frame);
	const u8 *ptr = buffer + HDMI_INFOFRAME_HEADER_SIZE;

	frame->channels = ptr[0] & 0x7;
	frame->coding_type = (enum hdmi_audio_coding_type)((ptr[0] >> 4) & 0xf);
	frame->sample_size = (enum hdmi_audio_sample_size)(ptr[1] & 0x3);
	frame->sample_frequency = (enum hdmi_audio_sample_frequency)((ptr[1] >> 2) & 0x7);
	frame->coding_type_ext = (enum hdmi_audio_coding_type_ext)(ptr[2] & 0x1f);
	frame->channel_allocation = ptr[3];
	frame->level_shift_value = (ptr[4] >> 3) & 0xf;
	frame->downmix_inhibit = ptr[4] & 0x80;
	return 0;
}

int hdmi_vendor_infoframe_unpack(union hdmi_vendor_any_infoframe *frame, const u8 *buffer)
{
	u8 length = buffer[2];

	// Two lengths are valid because the sixth byte is present only with extension data. Fixing the
	// length to 5 or 6 first also limits how many bytes the checksum loop reads.
	if (buffer[1] != 1 || (length != 5 && length != 6))
		return -EINVAL;
	if (!hdmi_sum_is_zero(buffer, HDMI_INFOFRAME_HEADER_SIZE + length))
		return -EINVAL;

	const u8 *ptr = buffer + HDMI_INFOFRAME_HEADER_SIZE;
	// Same OUI bytes and order as the packer writes. Other vendors' frames share this type and are
	// refused here.
	if (ptr[0] != 0x03 || ptr[1] != 0x0c || ptr[2] != 0x00)
		return -EINVAL;

	// The format sits in the top three bits: 0x20 gives 1 (VIC), 0x40 gives 2 (3D). Format 0 is
	// accepted and yields a record with neither, which the log reports as an empty frame and the
	// packer would refuse.
	u8 hdmi_video_format = ptr[3] >> 5;
	if (hdmi_video_format > 0x2)
		return -EINVAL;

	// Built in a local record because a refusal is still possible below. The init call supplies
	// the "absent" values for whichever of VIC and 3D structure the frame doesn't carry.
	struct hdmi_vendor_infoframe hvf;
	hdmi_vendor_infoframe_init(&hvf);
	hvf.length = length;

	if (hdmi_video_format == 0x1) {
		hvf.vic = ptr[4];
	} else if (hdmi_video_format == 0x2) {
		hvf.s3d_struct = (enum hdmi_3d_structure)(ptr[4] >> 4);
		// These structures carry extension data in the upper half of a sixth payload byte, so a
		// five-byte payload contradicts itself and is refused.
		if (hvf.s3d_struct >= HDMI_3D_STRUCTURE_SIDE_BY_SIDE_HALF) {
			if (length != 6)
				return -EINVAL;
			hvf.s3d_ext_data = ptr[5] >> 4;
		}
	}
	frame->hdmi = hvf;
	return 0;
}

} // namespace

extern "C" {

// Dispatches on the first byte, the frame type. Returns 0, or -EINVAL for an unknown type or a
// frame that fails its kind's checks; unlike packing, an unknown type raises no warning.
int hdmi_infoframe_unpack(union hdmi_infoframe *frame, const void *buffer)
{
	const u8 *ptr = static_cast<const u8 *>(buffer);

	/* Into a scratch record, so a refused frame leaves the caller's untouched. */
	union hdmi_infoframe tmp;
	int ret;

	switch (ptr[0]) {
	case HDMI_INFOFRAME_TYPE_AVI:
		ret = hdmi_avi_infoframe_unpack(&tmp.avi, ptr);
		break;
	case HDMI_INFOFRAME_TYPE_SPD:
		ret = hdmi_spd_infoframe_unpack(&tmp.spd, ptr);
		break;
	case HDMI_INFOFRAME_TYPE_AUDIO:
		ret = hdmi_audio_infoframe_unpack(&tmp.audio, ptr);
		break;
	case HDMI_INFOFRAME_TYPE_VENDOR:
		ret = hdmi_vendor_infoframe_unpack(&tmp.vendor, ptr);
		break;
	default:
		ret = -EINVAL;
		break;
	}
	if (!ret)
		*frame = tmp;
	return ret;
}
EXPORT_SYMBOL(hdmi_infoframe_unpack);

} // extern "C"

/* Logging. */
namespace {

// The array length is deduced, so the bound follows the table when entries are added. A negative
// enum value converts to a large unsigned number and also gives "Invalid".
template <size_t N>
const char *name_of(const char *const (&names)[N], unsigned int v)
{
	return v < N ? names[v] : "Invalid";
}

// In this and the following tables the position is the field's code, so entries must not be
// reordered and gaps need a placeholder. Codes 4 to 7 here can only come from a record filled in
// by the caller, since the unpacker extracts two bits.
constexpr const char *colorspace_names[] = {
	"RGB", "YCbCr 4:2:2", "YCbCr 4:4:4", "YCbCr 4:2:0",
	"Reserved (4)", "Reserved (5)", "Reserved (6)", "IDO Defined",
};
constexpr const char *scan_mode_names[] = { "No Data", "Overscan", "Underscan", "Reserved" };
constexpr const char *colorimetry_names[] = { "No Data", "ITU601", "ITU709", "Extended" };
constexpr const char *picture_aspect_names[] = { "No Data", "4:3", "16:9", "Reserved" };
constexpr const char *active_aspect_names[] = {
	"Reserved", "Reserved", "16:9 Top", "14:9 Top", "16:9 Center", "Reserved",
	"Reserved", "Reserved", "Same as Picture", "4:3", "16:9", "14:9",
	"Reserved", "4:3 SP 14:9", "16:9 SP 14:9", "16:9 SP 4:3",
};
constexpr const char *ext_colorimetry_names[] = {
	"xvYCC 601", "xvYCC 709", "sYCC 601", "Adobe YCC 601",
	"Adobe RGB", "BT.2020 Constant Luminance", "BT.2020", "Reserved",
};
constexpr const char *quantization_range_names[] = { "Default", "Limited", "Full", "Reserved" };
constexpr const char *nups_names[] = {
	"Unknown Non-uniform Scaling", "Horizontally Scaled", "Vertically Scaled",
	"Horizontally and Vertically Scaled",
};
// The packed field has two bits but only two codes are named, so 2 and 3 are logged as "Invalid".
constexpr const char *ycc_quantization_range_names[] = { "Limited", "Full" };
constexpr const char *content_type_names[] = { "Graphics", "Photo", "Cinema", "Game" };
constexpr const char *sdi_names[] = {
	"Unknown", "Digital STB", "DVD Player", "D-VHS", "HDD Videorecorder",
	"DVC", "DSC", "Video CD", "Game", "PC General",
	"Blu-Ray Disc (BD)", "Super Audio CD", "HD DVD", "PMP",
};
constexpr const char *audio_coding_type_names[] = {
	"Refer to Stream Header", "PCM", "AC-3", "MPEG1", "MP3", "MPEG2", "AAC", "DTS",
	"ATRAC", "One Bit Audio", "Dolby Digital +", "DTS-HD", "MAT (MLP)", "DST",
	"WMA PRO", "Refer to CXT",
};
constexpr const char *audio_sample_size_names[] = {
	"Refer to Stream Header", "16 bit", "20 bit", "24 bit",
};
constexpr const char *audio_sample_frequency_names[] = {
	"Refer to Stream Header", "32 kHz", "44.1 kHz (CD)", "48 kHz",
	"88.2 kHz", "96 kHz", "176.4 kHz", "192 kHz",
};
constexpr const char *audio_coding_type_ext_names[] = {
	"Refer to CT", "HE AAC", "HE AAC v2", "MPEG SURROUND", "MPEG-4 HE AAC",
	"MPEG-4 HE AAC v2", "MPEG-4 AAC LC", "DRA", "MPEG-4 HE AAC + MPEG Surround",
	"Reserved", "MPEG-4 AAC LC + MPEG Surround",
};
// The "Reserved" entry at 7 keeps Side-by-side (Half) at its code, 8.
constexpr const char *s3d_struct_names[] = {
	"Frame Packing", "Field Alternative", "Line Alternative", "Side-by-side (Full)",
	"L + Depth", "L + Depth + Graphics + Graphics-depth", "Top-and-Bottom", "Reserved",
	"Side-by-side (Half)",
};

/* A name from a table, "Reserved" from the table's end up to the field's last code, else "Invalid". */
template <size_t N>
const char *name_in_range(const char *const (&names)[N], unsigned int v, unsigned int last)
{
	// With the 11-entry coding type extension table and a last code of 31, code 10 gives its table
	// name, 20 gives "Reserved" and 32 gives "Invalid".
	if (v < N)
		return names[v];
	return v <= last ? "Reserved" : "Invalid";
}

const char *infoframe_type_name(unsigned int type)
{
	switch (type) {
	case HDMI_INFOFRAME_TYPE_VENDOR:
		return "Vendor";
	case HDMI_INFOFRAME_TYPE_AVI:
		return "Auxiliary Video Information (AVI)";
	case HDMI_INFOFRAME_TYPE_SPD:
		return "Source Product Description (SPD)";
	case HDMI_INFOFRAME_TYPE_AUDIO:
		return "Audio";
	}
	// Reached only by types without a case above; within 0x80 to 0x9f they count as reserved
	// codes.
	return type >= 0x80 && type <= 0x9f ? "Reserved" : "Invalid";
}

// Takes level and dev from the function it is used in, so each logging function must have
// parameters with exactly these names.
#define hdmi_log(fmt, ...) dev_printk(level, dev, fmt, ##__VA_ARGS__)

void hdmi_infoframe_log_header(const char *level, struct device *dev,
			       const struct hdmi_any_infoframe *frame)
{
	hdmi_log("HDMI infoframe: %s, version %u, length %u\n",
		 infoframe_type_name((unsigned)frame->type), frame->version, frame->length);
}

void hdmi_avi_infoframe_log(const char *level, struct device *dev,
			    const struct hdmi_avi_infoframe *frame)
{
	hdmi_infoframe_log_header(level, dev, reinterpret_cast<const struct hdmi_any_infoframe *>(frame));
	hdmi_log("    colorspace: %s\n", name_of(colorspace_names, frame->colorspace));
	hdmi_log("    scan mode: %s\n", name_of(scan_mode_names, frame->scan_mode));
	hdmi_log("    colorimetry: %s\n", name_of(colorimetry_names, frame->colorimetry));
	hdmi_log("    picture aspect: %s\n", name_of(picture_aspect_names, frame->picture_aspect));
	hdmi_log("    active aspect: %s\n", name_of(active_aspect_names, frame->active_aspect));
	hdmi_log("    itc: %s\n", frame->itc ? "IT Content" : "No Data");
	hdmi_log("    extended colorimetry: %s\n",
		 name_of(ext_colorimetry_names, frame->extended_colorimetry));
	hdmi_log("    quantization range: %s\n",
		 name_of(quantization_range_names, frame->quantization_range));
	hdmi_log("    nups: %s\n", name_of(nups_names, frame->nups));
	hdmi_log("    video code: %u\n", frame->video_code);
	hdmi_log("    ycc quantization range: %s\n",
		 name_of(ycc_quantization_range_names, frame->ycc_quantization_range));
	hdmi_log("    hdmi content type: %s\n", name_of(content_type_names, frame->content_type));
	hdmi_log("    pixel repeat: %u\n", frame->pixel_repeat);
	hdmi_log("    bar top %u, bottom %u, left %u, right %u\n", frame->top_bar,
		 frame->bottom_bar, frame->left_bar, frame->right_bar);
}

void hdmi_spd_infoframe_log(const char *level, struct device *dev,
			    const struct hdmi_spd_infoframe *frame)
{
	// Sized for the longer field, the 16-byte product, plus a terminator, and used for the vendor
	// first. The record's fields may be full and unterminated, so they can't be given to %s
	// directly.
	char buf[17];

	hdmi_infoframe_log_header(level, dev, reinterpret_cast<const struct hdmi_any_infoframe *>(frame));

	memcpy(buf, frame->vendor, sizeof(frame->vendor));
	buf[sizeof(frame->vendor)] = '\0';
	hdmi_log("    vendor: %s\n", buf);
	memcpy(buf, frame->product, sizeof(frame->product));
	buf[sizeof(frame->product)] = '\0';
	hdmi_log("    product: %s\n", buf);
	// The code fills a whole byte, so every value past the table up to 0xff is "Reserved". The raw
	// number is printed too, since the name alone would not tell those apart.
	hdmi_log("    source device information: %s (0x%x)\n",
		 name_in_range(sdi_names, frame->sdi, 0xff), (unsigned)frame->sdi);
}

void hdmi_audio_infoframe_log(const char *level, struct device *dev,
			      const struct hdmi_audio_infoframe *frame)
{
	hdmi_infoframe_log_header(level, dev, reinterpret_cast<const struct hdmi_any_infoframe *>(frame));

	if (frame->channels)
		hdmi_log("    channels: %u\n", frame->channels - 1);
	else
		hdmi_log("    channels: Refer to stream header\n");
	hdmi_log("    coding type: %s\n", name_of(audio_coding_type_names, frame->coding_type));
	hdmi_log("    sample size: %s\n", name_of(audio_sample_size_names, frame->sample_size));
	hdmi_log("    sample frequency: %s\n",
		 name_of(audio_sample_frequency_names, frame->sample_frequency));
	hdmi_log("    coding type ext: %s\n",
		 name_in_range(audio_coding_type_ext_names, frame->coding_type_ext, 31));
	hdmi_log("    channel allocation: 0x%x\n", frame->channel_allocation);
	hdmi_log("    level shift value: %u dB\n", frame->level_shift_value);
	hdmi_log("    downmix inhibit: %s\n", frame->downmix_inhibit ? "Yes" : "No");
}

void hdmi_vendor_any_infoframe_log(const char *level, struct device *dev,
				   const union hdmi_vendor_any_infoframe *frame)
{
	const struct hdmi_vendor_infoframe *hvf = &frame->hdmi;

	hdmi_infoframe_log_header(level, dev, reinterpret_cast<const struct hdmi_any_infoframe *>(frame));

	// For another vendor's OUI the remaining fields would be misread as HDMI ones, so logging ends
	// after the header and this note.
	if (frame->any.oui != HDMI_IEEE_OUI) {
		hdmi_log("    not a HDMI vendor infoframe\n");
		return;
	}
	// The state left by hdmi_vendor_infoframe_init, and also by unpacking a frame of format 0.
	if (hvf->vic == 0 && hvf->s3d_struct == HDMI_3D_STRUCTURE_INVALID) {
		hdmi_log("    empty frame\n");
		return;
	}
	if (hvf->vic)
		hdmi_log("    HDMI VIC: %u\n", hvf->vic);
	if (hvf->s3d_struct != HDMI_3D_STRUCTURE_INVALID) {
		hdmi_log("    3D structure: %s\n",
			 name_in_range(s3d_struct_names, (unsigned)hvf->s3d_struct, 15));
		if (hvf->s3d_struct >= HDMI_3D_STRUCTURE_SIDE_BY_SIDE_HALF)
			hdmi_log("    3D extension data: %d\n", (int)hvf->s3d_ext_data);
	}
}

#undef hdmi_log

} // namespace

extern "C" {

// Only reads the record and checks nothing: values outside a table come out as "Invalid" or
// "Reserved". A frame can therefore be logged before it is packed as well as after unpacking.
void hdmi_infoframe_log(const char *level, struct device *dev, const union hdmi_infoframe *frame)
{
	switch (frame->any.type) {
	case HDMI_INFOFRAME_TYPE_AVI:
		hdmi_avi_infoframe_log(level, dev, &frame->avi);
		break;
	case HDMI_INFOFRAME_TYPE_SPD:
		hdmi_spd_infoframe_log(level, dev, &frame->spd);
		break;
	case HDMI_INFOFRAME_TYPE_AUDIO:
		hdmi_audio_infoframe_log(level, dev, &frame->audio);
		break;
	case HDMI_INFOFRAME_TYPE_VENDOR:
		hdmi_vendor_any_infoframe_log(level, dev, &frame->vendor);
		break;
	default:
		// For an unknown type only the shared header fields can be interpreted, so just the type
		// name, version and length are printed.
		hdmi_infoframe_log_header(level, dev, &frame->any);
		break;
	}
}
EXPORT_SYMBOL(hdmi_infoframe_log);

} // extern "C"
