/*
 * ioctl from 32-bit programs: the file's own 32-bit routine, the generic
 * commands, commands whose records have the same layout in both modes
 * (passed on unchanged, found in a sorted table), and the translated
 * commands, whose records are rebuilt in native layout in scratch memory
 * below the caller's user stack, issued natively and converted back.
 */
#include <varno/fiemap.h>
#include <varno/compat.h>
#include <varno/errno.h>
#include <varno/file.h>
#include <varno/fs.h>
#include <varno/init.h>
#include <varno/kernel.h>
#include <varno/rw_vec.h>
#include <varno/security.h>
#include <varno/sort.h>
#include <varno/string.h>
#include <varno/syscalls.h>
#include <varno/uaccess.h>
#include <uapi/varno/ioctls.h>

namespace {

/* A 32-bit user pointer, zero-extended. */
inline void __user *compat_ptr(u32 uptr)
{
	return (void __user *)(unsigned long)uptr;
}

/* Commands whose argument records have the same layout for 32-bit and native callers. */
u32 ioctl_pointer[] = {
	0x1u, 0x2u, 0x801C0204u, 0x701u, 0x702u, 0x703u,
	0x704u, 0x706u, 0x708u, 0x800C0910u, 0x2201u, 0x2202u,
	0x2203u, 0x2205u, 0x2270u, 0x2271u, 0x2272u, 0x2275u,
	0x2276u, 0x2279u, 0x227Au, 0x227Bu, 0x227Cu, 0x227Du,
	0x227Eu, 0x227Fu, 0x2282u, 0x2283u, 0x2284u, 0x2286u,
	0x2287u, 0x2288u, 0x400442C8u, 0x400442C9u, 0x800442D2u, 0x800442D3u,
	0x800442D4u, 0x4300u, 0x400443C8u, 0x400443C9u, 0x400C4301u, 0x40144304u,
	0x40144305u, 0x80024321u, 0x80024322u, 0x80044323u, 0x80044324u, 0x80044325u,
	0x80044326u, 0x80044327u, 0x800443D2u, 0x800443D3u, 0x8FA44309u, 0xC0044306u,
	0xC0044308u, 0xC0104307u, 0xC0104320u, 0xC0144302u, 0xC0144303u, 0xC0144306u,
	0xC0144307u, 0xC0404309u, 0xCFA44308u, 0xCFB04301u, 0x40064702u, 0xC0044700u,
	0xC0044701u, 0xC0104703u, 0x4802u, 0x4805u, 0x4004480Fu, 0x400448C8u,
	0x400448C9u, 0x400448CAu, 0x400448CBu, 0x400448CCu, 0x400448DCu, 0x400448DDu,
	0x400448DEu, 0x400448DFu, 0x400448E0u, 0x400448E1u, 0x400448E2u, 0x400448E3u,
	0x400448E4u, 0x400448E6u, 0x400448E7u, 0x400C4807u, 0x400C4808u, 0x4018480Cu,
	0x40184810u, 0x80044801u, 0x8004480Eu, 0x800448D2u, 0x800448D3u, 0x800448D4u,
	0x800448D5u, 0x800448D7u, 0x800448F0u, 0x801C4803u, 0x81044804u, 0xC00C4809u,
	0xC0104811u, 0xC018480Bu, 0xC018480Du, 0xC038480Au, 0x50434900u, 0x50434901u,
	0x50434902u, 0x50434903u, 0x4B31u, 0x4B33u, 0x4B3Bu, 0x4B44u,
	0x4B46u, 0x4B47u, 0x4B48u, 0x4B49u, 0x4B4Au, 0x4B4Bu,
	0x4B4Cu, 0x4B4Du, 0x4B50u, 0x4B51u, 0x4B52u, 0x4B62u,
	0x4B64u, 0x4BFAu, 0x4BFBu, 0x80044D00u, 0x80044D01u, 0x80044D02u,
	0x80044D03u, 0x80044D04u, 0x80044D05u, 0x80044D06u, 0x80044D07u, 0x80044D08u,
	0x80044D09u, 0x80044D0Au, 0x80044D0Bu, 0x80044D0Cu, 0x80044D0Du, 0x80044D0Eu,
	0x80044D0Fu, 0x80044D10u, 0x80044D11u, 0x80044D12u, 0x80044D13u, 0x80044D14u,
	0x80044D15u, 0x80044D16u, 0x80044D17u, 0x80044D18u, 0x80044D1Fu, 0x80044D76u,
	0x80044DFBu, 0x80044DFCu, 0x80044DFDu, 0x80044DFEu, 0x80044DFFu, 0x80304D65u,
	0x805C4D65u, 0xC0044D00u, 0xC0044D01u, 0xC0044D02u, 0xC0044D03u, 0xC0044D04u,
	0xC0044D05u, 0xC0044D06u, 0xC0044D07u, 0xC0044D08u, 0xC0044D09u, 0xC0044D0Au,
	0xC0044D0Bu, 0xC0044D0Cu, 0xC0044D0Du, 0xC0044D0Eu, 0xC0044D0Fu, 0xC0044D10u,
	0xC0044D11u, 0xC0044D12u, 0xC0044D13u, 0xC0044D14u, 0xC0044D15u, 0xC0044D16u,
	0xC0044D17u, 0xC0044D18u, 0xC0044D1Fu, 0xC0044D67u, 0xC0044D68u, 0xC0044D6Fu,
	0xC0044D70u, 0xC0044D71u, 0xC0044D72u, 0xC0044D73u, 0xC0044DFFu, 0xC0804D66u,
	0xC0A44D74u, 0xC0A44D75u, 0x5000u, 0x5001u, 0x5008u, 0x500Eu,
	0x5015u, 0x5016u, 0x40045010u, 0x40045017u, 0x80045002u, 0x80045005u,
	0x80045006u, 0x80045007u, 0x8004500Bu, 0x8004500Fu, 0x80045010u, 0x80045017u,
	0x800C5011u, 0x800C5012u, 0x8010500Cu, 0x8010500Du, 0xC0045002u, 0xC0045003u,
	0xC0045004u, 0xC0045005u, 0xC0045006u, 0xC0045007u, 0xC0045009u, 0xC004500Au,
	0x5100u, 0x5101u, 0x5111u, 0x40045106u, 0x40045108u, 0x40045109u,
	0x4004510Du, 0x4004510Fu, 0x40085112u, 0x40285107u, 0x80045104u, 0x80045105u,
	0x8004510Au, 0x8004510Bu, 0x80045113u, 0xC0045103u, 0xC004510Eu, 0xC00C5116u,
	0xC074510Cu, 0xC08C5102u, 0xC08C5114u, 0xCFA45115u, 0x5204u, 0x5206u,
	0x40045201u, 0x400452C8u, 0x400452C9u, 0x400452DCu, 0x40085203u, 0x80045200u,
	0x800452D2u, 0x800452D3u, 0x80085202u, 0x5326u, 0x5380u, 0x5381u,
	0x5382u, 0x5385u, 0x5386u, 0x5387u, 0x5401u, 0x5402u,
	0x5403u, 0x5404u, 0x5405u, 0x5406u, 0x5407u, 0x5408u,
	0x5409u, 0x540Au, 0x540Bu, 0x540Cu, 0x540Du, 0x540Fu,
	0x5410u, 0x5411u, 0x5412u, 0x5413u, 0x5414u, 0x5415u,
	0x5416u, 0x5417u, 0x5418u, 0x5419u, 0x541Au, 0x541Bu,
	0x541Cu, 0x541Du, 0x5420u, 0x5421u, 0x5422u, 0x5423u,
	0x5424u, 0x5427u, 0x5428u, 0x5429u, 0x542Eu, 0x542Fu,
	0x5450u, 0x5451u, 0x5452u, 0x5459u, 0x545Du, 0x5460u,
	0x40045407u, 0x40045408u, 0x40045431u, 0x40045436u, 0x402C542Bu, 0x402C542Cu,
	0x402C542Du, 0x80045430u, 0x80045432u, 0x80045438u, 0x80045439u, 0x80045440u,
	0x802C542Au, 0xC0045401u, 0xC0045405u, 0xC0045406u, 0x400455C8u, 0x400455CBu,
	0x800455C9u, 0x800455CAu, 0x800455CCu, 0x5600u, 0x5601u, 0x80045701u,
	0x80045702u, 0x80045703u, 0x80045704u, 0x80045705u, 0x80045707u, 0x80045709u,
	0x80285700u, 0xC0045706u, 0xC0045708u, 0xC0045877u, 0xC0045878u, 0xC0185879u,
	0x41545900u, 0x41545901u, 0x40026102u, 0x40046109u, 0x80026101u, 0x80046108u,
	0x805C6103u, 0xC0386105u, 0xC0386106u, 0xC04C6100u, 0xC0506107u, 0xC05C6104u,
	0xC020660Bu, 0x80006A13u, 0x80016A11u, 0x80016A12u, 0x80046A01u, 0x40086D01u,
	0xC0046D00u, 0xC0046D01u, 0xC0216D02u, 0x6F01u, 0x6F02u, 0x6F03u,
	0x6F04u, 0x6F05u, 0x6F06u, 0x6F07u, 0x6F08u, 0x6F09u,
	0x6F0Cu, 0x6F0Du, 0x6F0Fu, 0x6F10u, 0x6F15u, 0x6F16u,
	0x6F17u, 0x6F18u, 0x6F19u, 0x6F1Au, 0x6F1Du, 0x6F1Fu,
	0x6F20u, 0x6F22u, 0x6F23u, 0x6F24u, 0x6F25u, 0x6F26u,
	0x6F29u, 0x6F2Au, 0x6F2Du, 0x6F35u, 0x6F3Eu, 0x6F41u,
	0x6F42u, 0x6F43u, 0x6F44u, 0x6F50u, 0x40026F11u, 0x40046F31u,
	0x40076F3Fu, 0x40086F0Eu, 0x40086F32u, 0x400C6F12u, 0x40106F27u, 0x40146F2Cu,
	0x40246F4Cu, 0x403C6F2Bu, 0x80026F47u, 0x80026F48u, 0x80046F0Bu, 0x80046F21u,
	0x80046F38u, 0x80046F45u, 0x80046F46u, 0x80046F49u, 0x80086F30u, 0x800A6F2Fu,
	0x800C6F37u, 0x800C6F40u, 0x80146F1Bu, 0x80206F0Au, 0x80246F4Du, 0x80286F4Eu,
	0x80A86F3Du, 0x84046F34u, 0xC0106F32u, 0x7001u, 0x7002u, 0x7003u,
	0x7004u, 0x7005u, 0x7006u, 0x700Fu, 0x7010u, 0x401C7015u,
	0x40247007u, 0x4024700Au, 0x4028700Fu, 0x801C7014u, 0x80247008u, 0x80247009u,
	0x80287010u, 0x82187201u, 0x82187202u, 0x7439u, 0x744Eu, 0x40047438u,
	0x4004743Au, 0x4004743Bu, 0x4004743Cu, 0x4004743Du, 0x40047440u, 0x40047451u,
	0x40047452u, 0x40047454u, 0x40047457u, 0x40047459u, 0x4008744Bu, 0x4020744Fu,
	0x80047437u, 0x80047441u, 0x80047453u, 0x80047455u, 0x80047456u, 0x80047458u,
	0x8004745Au, 0x80207450u, 0x80487436u, 0xC004743Eu, 0xC008744Cu, 0xAC00u,
	0xAC01u, 0xB101u, 0x4008B100u,
};
constexpr unsigned int ioctl_count = sizeof(ioctl_pointer) / sizeof(ioctl_pointer[0]);

/* Moves the varying low bits of a command into the high bits, so that the keys spread evenly. */
constexpr u32 ioctl_key(u32 cmd)
{
	return cmd ^ (cmd << 27) ^ (cmd << 17);
}

int init_sys32_ioctl_cmp(const void *p, const void *q)
{
	u32 a = *static_cast<const u32 *>(p), b = *static_cast<const u32 *>(q);

	return a > b ? 1 : a < b ? -1 : 0;
}

/* Linear search from an interpolated start in the sorted keys. */
bool compat_ioctl_check_table(unsigned int cmd)
{
	u32 x = ioctl_key(cmd);
	unsigned int i = (unsigned int)(((u64)(x >> 16) * (ioctl_count - 1)) >> 16);

	while (ioctl_pointer[i] < x && i < ioctl_count - 1)
		i++;
	while (ioctl_pointer[i] > x && i > 0)
		i--;
	return ioctl_pointer[i] == x;
}

/* A translated command issued natively: the security check of the native command, then the file's routine. */
long do_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	long err = security_file_ioctl(file, cmd, arg);

	if (err)
		return err;
	return vfs_ioctl(file, cmd, arg);
}

/*
 * One field of a translated record: len32 bytes at off32 in the 32-bit
 * record and len64 bytes at off64 in the native one. Widening zero-extends
 * (pointers, unsigned values); narrowing keeps the low bytes.
 */
struct Field {
	u8 off32, len32, off64, len64;
};

/* A fixed-size translated command. */
struct Trans {
	u32 cmd32, cmd64;
	u8 size32, size64;
	const Field *in;	/* converted before the native call (nullptr: none) */
	u8 nr_in;
	const Field *out;	/* converted back after it */
	u8 nr_out;
	bool out_if_nonneg;	/* convert back on any result >= 0 (else only on 0, other results returned) */
	bool clamp_iomem;	/* serial get: an iomem_base of 4 GiB or more reads as 0xFFFFFFFF */
};

void widen(const u8 *src32, u8 *dst64, const Field &f)
{
	/* A field of one size in both layouts is copied whole, however long (the serial record's 44 bytes). */
	if (f.len32 == f.len64) {
		memcpy(dst64 + f.off64, src32 + f.off32, f.len32);
		return;
	}
	/* A widened field is one value of at most 64 bits. */
	u64 v = 0;
	memcpy(&v, src32 + f.off32, f.len32 < 8 ? f.len32 : 8);
	memcpy(dst64 + f.off64, &v, f.len64 < 8 ? f.len64 : 8);
}

void narrow(const u8 *src64, u8 *dst32, const Field &f, bool clamp)
{
	if (f.len32 == f.len64) {
		memcpy(dst32 + f.off32, src64 + f.off64, f.len32);
		return;
	}
	u64 v = 0;
	memcpy(&v, src64 + f.off64, f.len64 < 8 ? f.len64 : 8);
	if (clamp && v > 0xffffffffULL)
		v = 0xffffffffULL;
	memcpy(dst32 + f.off32, &v, f.len32);
}

constexpr Field long_out[] = { { 0, 4, 0, 8 } };
constexpr Field mtget_out[] = { { 0, 4, 0, 8 },	  { 4, 4, 8, 8 },   { 8, 4, 16, 8 }, { 12, 4, 24, 8 },
				{ 16, 4, 32, 8 }, { 20, 4, 40, 4 }, { 24, 4, 44, 4 } };
constexpr Field ppp_idle_out[] = { { 0, 4, 0, 8 }, { 4, 4, 8, 8 } };
constexpr Field ppp_option_in[] = { { 0, 4, 0, 8 }, { 4, 8, 8, 8 } };
constexpr Field sock_fprog_in[] = { { 0, 2, 0, 2 }, { 4, 4, 8, 8 } };
constexpr Field serial_fields[] = { { 0, 44, 0, 44 }, { 44, 4, 48, 8 }, { 48, 2, 56, 2 }, { 52, 4, 60, 4 } };
constexpr Field video_event_out[] = { { 0, 4, 0, 4 },	{ 4, 4, 8, 8 },	  { 8, 4, 16, 4 },
				      { 12, 4, 20, 4 }, { 16, 4, 24, 4 } };
constexpr Field ptr_pair_in[] = { { 0, 4, 0, 4 }, { 4, 4, 8, 8 } };
constexpr Field smbus_in[] = { { 0, 2, 0, 2 }, { 4, 4, 4, 4 }, { 8, 4, 8, 8 } };

#define T_OUT(c32, c64, s32, s64, f, nonneg) { c32, c64, s32, s64, nullptr, 0, f, (u8)ARRAY_SIZE(f), nonneg, false }
#define T_IN(c32, c64, s32, s64, f) { c32, c64, s32, s64, f, (u8)ARRAY_SIZE(f), nullptr, 0, false, false }

const Trans fixed_trans[] = {
	T_OUT(0x801C6D02u, 0x80306D02u, 28, 48, mtget_out, false),	/* tape status */
	T_OUT(0x80046D03u, 0x80086D03u, 4, 8, long_out, false),		/* tape position */
	T_OUT(0x8008743Fu, 0x8010743Fu, 8, 16, ppp_idle_out, false),	/* PPP idle times */
	T_IN(0x400C744Du, 0x4010744Du, 12, 16, ppp_option_in),		/* PPP compression */
	T_IN(0x40087446u, 0x40107446u, 8, 16, sock_fprog_in),		/* PPP pass filter */
	T_IN(0x40087447u, 0x40107447u, 8, 16, sock_fprog_in),		/* PPP active filter */
	{ 0x541Eu, 0x541Eu, 60, 72, nullptr, 0, serial_fields, (u8)ARRAY_SIZE(serial_fields), true, true },
	T_IN(0x541Fu, 0x541Fu, 60, 72, serial_fields),			/* serial set; iomap_base stays 0 */
	T_OUT(0x705u, 0x705u, 4, 8, long_out, false),			/* I2C functionality */
	T_OUT(0x8004700Bu, 0x8008700Bu, 4, 8, long_out, false),		/* RTC interrupt rate */
	T_OUT(0x8004700Du, 0x8008700Du, 4, 8, long_out, false),		/* RTC epoch */
	T_OUT(0x80206F1Cu, 0x80206F1Cu, 20, 32, video_event_out, false),	/* video event */
	T_IN(0x40106F1Eu, 0x40106F1Eu, 8, 16, ptr_pair_in),		/* video still picture */
	T_IN(0x40106F33u, 0x40106F33u, 8, 16, ptr_pair_in),		/* video palette */
};

long fixed_ioctl_trans(struct file *file, const Trans &t, unsigned long arg)
{
	u8 rec32[64] = {}, rec64[88] = {};
	void __user *argp = compat_ptr((u32)arg);
	void __user *scratch = compat_alloc_user_space(t.size64);
	long err;

	if (!scratch)
		return -EFAULT;
	if (t.in) {
		if (copy_from_user(rec32, argp, t.size32))
			return -EFAULT;
		for (unsigned i = 0; i < t.nr_in; i++)
			widen(rec32, rec64, t.in[i]);
		if (copy_to_user(scratch, rec64, t.size64))
			return -EFAULT;
	}
	err = do_ioctl(file, t.cmd64, (unsigned long)scratch);
	if (!t.out)
		return err;
	if (t.out_if_nonneg ? err < 0 : err != 0)
		return err;
	if (copy_from_user(rec64, scratch, t.size64))
		return -EFAULT;
	for (unsigned i = 0; i < t.nr_out; i++)
		narrow(rec64, rec32, t.out[i], t.clamp_iomem && t.out[i].off32 == 44);
	if (copy_to_user(argp, rec32, t.size32))
		return -EFAULT;
	return err;
}

/* I2C combined transfer: the header and up to 42 messages, each with its buffer pointer widened. */
long do_i2c_rdwr_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	u8 *argp = static_cast<u8 *>(compat_ptr((u32)arg));
	u32 umsgs, nmsgs;
	u8 __user *scratch;

	if (get_user(umsgs, (u32 __user *)argp) || get_user(nmsgs, (u32 __user *)(argp + 4)))
		return -EFAULT;
	if (nmsgs > 42)
		return -EINVAL;
	scratch = static_cast<u8 __user *>(compat_alloc_user_space(16 * (nmsgs + 1)));
	if (!scratch)
		return -EFAULT;
	u64 msgs = (u64)(unsigned long)(scratch + 16);
	if (copy_to_user(scratch, &msgs, 8) || put_user(nmsgs, (u32 __user *)(scratch + 8)))
		return -EFAULT;
	for (u32 i = 0; i < nmsgs; i++) {
		u8 m32[12], m64[16] = {};
		if (copy_from_user(m32, compat_ptr(umsgs + 12 * i), 12))
			return -EFAULT;
		memcpy(m64, m32, 6);
		widen(m32, m64, Field{ 8, 4, 8, 8 });
		if (copy_to_user(scratch + 16 * (i + 1), m64, 16))
			return -EFAULT;
	}
	return do_ioctl(file, cmd, (unsigned long)scratch);
}

/* I2C system-management transfer: its scratch must exist (-ENOMEM) and both records be user memory. */
long do_i2c_smbus_ioctl(struct file *file, unsigned int cmd, unsigned long arg)
{
	void __user *argp = compat_ptr((u32)arg);
	void __user *scratch = compat_alloc_user_space(16);
	u8 rec32[12], rec64[16] = {};

	if (!scratch)
		return -ENOMEM;
	if (!access_ok(VERIFY_WRITE, scratch, 16) || !access_ok(VERIFY_READ, argp, 12))
		return -EFAULT;
	if (copy_from_user(rec32, argp, 12))
		return -EFAULT;
	for (const Field &f : smbus_in)
		widen(rec32, rec64, f);
	if (copy_to_user(scratch, rec64, 16))
		return -EFAULT;
	return do_ioctl(file, cmd, (unsigned long)scratch);
}

/*
 * SCSI generic request: a header of 64 bytes widened to 88, its segment
 * array (8-byte entries) widened after it. Other interfaces than 'S' pass
 * through untouched.
 */
long sg_ioctl_trans(struct file *file, unsigned int cmd, unsigned long arg)
{
	u8 __user *argp = static_cast<u8 __user *>(compat_ptr((u32)arg));
	u8 h32[64], h64[88] = {};
	s32 interface_id;
	u16 iovec_count;
	u8 __user *scratch;
	long err;

	if (get_user(interface_id, (s32 __user *)argp))
		return -EFAULT;
	if (interface_id != 'S')
		return do_ioctl(file, cmd, (unsigned long)argp);
	/* After interface_id, dxfer_direction, cmd_len and mx_sb_len. */
	if (get_user(iovec_count, (u16 __user *)(argp + 10)))
		return -EFAULT;
	scratch = static_cast<u8 __user *>(compat_alloc_user_space(88 + 16 * (unsigned long)iovec_count));
	if (!scratch)
		return -EINVAL;
	if (copy_from_user(h32, argp, 64))
		return -EFAULT;
	memcpy(h64, h32, 16);
	widen(h32, h64, Field{ 16, 4, 16, 8 });		/* dxferp */
	widen(h32, h64, Field{ 20, 4, 24, 8 });		/* cmdp */
	widen(h32, h64, Field{ 24, 4, 32, 8 });		/* sbp */
	memcpy(h64 + 40, h32 + 28, 12);			/* timeout, flags, pack_id */
	widen(h32, h64, Field{ 40, 4, 56, 8 });		/* usr_ptr */
	memcpy(h64 + 64, h32 + 44, 20);			/* status .. info */
	if (iovec_count) {
		u32 dxferp;
		memcpy(&dxferp, h32 + 16, 4);
		for (unsigned i = 0; i < iovec_count; i++) {
			u8 v32[8], v64[16] = {};
			if (copy_from_user(v32, compat_ptr(dxferp + 8 * i), 8))
				return -EFAULT;
			widen(v32, v64, Field{ 0, 4, 0, 8 });
			widen(v32, v64, Field{ 4, 4, 8, 8 });
			if (copy_to_user(scratch + 88 + 16 * i, v64, 16))
				return -EFAULT;
		}
		u64 seg = (u64)(unsigned long)(scratch + 88);
		memcpy(h64 + 16, &seg, 8);
	}
	if (copy_to_user(scratch, h64, 88))
		return -EFAULT;
	err = do_ioctl(file, cmd, (unsigned long)scratch);
	if (err < 0)
		return err;
	/* pack_id, usr_ptr and status .. info come back. */
	if (copy_from_user(h64, scratch, 88))
		return -EFAULT;
	memcpy(h32 + 36, h64 + 48, 4);
	narrow(h64, h32, Field{ 40, 4, 56, 8 }, false);
	memcpy(h32 + 44, h64 + 64, 20);
	if (copy_to_user(argp + 36, h32 + 36, 28))
		return -EFAULT;
	return err;
}

/* Commands whose argument is an integer, not a pointer: issued as they are. */
constexpr u32 int_arg_cmds[] = { 0x5425u, 0x545Cu, 0x540Eu, 0x922u,  0x928u,  0x929u,  0x4004092Bu, 0x4B4Eu,
				 0x4B2Fu, 0x4B30u, 0x4B3Au, 0x4B45u, 0x4B63u, 0x4B65u, 0x4B32u };

long do_ioctl_trans(unsigned int cmd, unsigned long arg, struct file *file)
{
	for (const Trans &t : fixed_trans)
		if (t.cmd32 == cmd)
			return fixed_ioctl_trans(file, t, arg);
	switch (cmd) {
	case 0x2285u:
		return sg_ioctl_trans(file, cmd, arg);
	case 0x707u:
		return do_i2c_rdwr_ioctl(file, cmd, arg);
	case 0x720u:
		return do_i2c_smbus_ioctl(file, cmd, arg);
	case 0x4004700Cu:
		return do_ioctl(file, 0x4008700Cu, arg);
	case 0x4004700Eu:
		return do_ioctl(file, 0x4008700Eu, arg);
	}
	for (u32 c : int_arg_cmds)
		if (c == cmd)
			return vfs_ioctl(file, cmd, arg);
	return -ENOIOCTLCMD;
}

/* The 44-byte reservation record of 32-bit programs (64-bit fields at 4-byte alignment). */
int compat_ioctl_preallocate(struct file *file, const void __user *argp)
{
	u8 r32[44];
	struct space_resv sr = {};

	if (copy_from_user(r32, argp, sizeof(r32)))
		return -EFAULT;
	memcpy(&sr.l_type, r32, 2);
	memcpy(&sr.l_whence, r32 + 2, 2);
	memcpy(&sr.l_start, r32 + 4, 8);
	memcpy(&sr.l_len, r32 + 12, 8);
	memcpy(&sr.l_sysid, r32 + 20, 4);
	memcpy(&sr.l_pid, r32 + 24, 4);
	memcpy(sr.l_pad, r32 + 28, 16);
	return ioctl_preallocate_resv(file, &sr);
}

int init_sys32_ioctl()
{
	for (unsigned int i = 0; i < ioctl_count; i++)
		ioctl_pointer[i] = ioctl_key(ioctl_pointer[i]);
	sort(ioctl_pointer, ioctl_count, sizeof(ioctl_pointer[0]), init_sys32_ioctl_cmp, nullptr);
	return 0;
}

} // namespace

device_initcall(init_sys32_ioctl);

COMPAT_SYSCALL_DEFINE3(ioctl, unsigned int, fd, unsigned int, cmd, u32, arg32)
{
	unsigned long arg = arg32;
	struct fd f = fdget(fd);
	struct file *file = f.file;
	long error;

	if (!file)
		return -EBADF;
	error = security_file_ioctl(file, cmd, arg);
	if (error)
		goto out;

	switch (cmd) {
	/* The generic switches and the bytes-used query. */
	case FIOCLEX:
	case FIONCLEX:
	case FIOASYNC:
	case FIONBIO:
	case FIOQSIZE:
		goto check_table;
	case 0x402C5828u: /* FS_IOC_RESVSP, 32-bit record */
	case 0x402C582Au: /* FS_IOC_RESVSP64, 32-bit record */
		error = compat_ioctl_preallocate(file, compat_ptr(arg32));
		goto out;
	/* Clone and deduplication have one layout in both modes. */
	case FICLONE:
	case FICLONERANGE:
	case FIDEDUPERANGE:
		error = do_vfs_ioctl(file, fd, cmd, arg);
		goto out;
	case FIBMAP:
	case FIGETBSZ:
	case FIONREAD:
		if (S_ISREG(file_inode(file)->i_mode))
			goto check_table;
		[[fallthrough]];
	default:
		if (file->f_op->compat_ioctl) {
			error = file->f_op->compat_ioctl(file, cmd, arg);
			if (error != -ENOIOCTLCMD)
				goto out;
		}
		if (!file->f_op->unlocked_ioctl) {
			error = do_vfs_ioctl(file, fd, cmd, arg);
			goto out;
		}
		break;
	}

check_table:
	if (compat_ioctl_check_table(cmd)) {
		error = do_vfs_ioctl(file, fd, cmd, arg);
		goto out;
	}
	error = do_ioctl_trans(cmd, arg, file);
	if (error == -ENOIOCTLCMD)
		error = -ENOTTY;
out:
	fdput(f);
	return error;
}
