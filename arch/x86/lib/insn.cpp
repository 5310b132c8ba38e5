/*
 * x86 instruction decoder. All state lives in the caller's struct insn
 * and only constant tables are read, so it may run in any context,
 * NMI included. Every read is checked against end_kaddr first: a step
 * that would run off the buffer returns with its got clear and consumes
 * nothing of the field it could not read.
 */
#include <asm/insn.h>
#include <varno/string.h>

namespace {

/* Bytes left in the buffer from next_byte (never negative). */
inline long insn_room(const struct insn *insn)
{
	return insn->end_kaddr - insn->next_byte;
}

inline bool can_read(const struct insn *insn, long n)
{
	return insn_room(insn) >= n;
}

inline insn_byte_t peek(const struct insn *insn, long n)
{
	return insn->next_byte[n];
}

/* Little-endian field of n bytes (1, 2 or 4), sign-extended; caller checked room. */
inline insn_value_t take(struct insn *insn, int n)
{
	u32 v = 0;
	for (int i = 0; i < n; i++)
		v |= (u32)insn->next_byte[i] << (8 * i);
	insn->next_byte += n;
	switch (n) {
	case 1:
		return (s8)(u8)v;
	case 2:
		return (s16)(u16)v;
	default:
		return (s32)v;
	}
}

inline bool read_field(struct insn *insn, struct insn_field *f, int n)
{
	if (!can_read(insn, n))
		return false;
	f->value = take(insn, n);
	f->nbytes = (unsigned char)n;
	return true;
}

/*
 * UD2 followed by "xen" or "kvm" asks the hypervisor to emulate the
 * instruction after it: the five bytes belong to that instruction, never
 * to an instruction of their own (the "x" would read as a jump).
 */
void get_emulate_prefix(struct insn *insn)
{
	static const insn_byte_t prefixes[][5] = { { 0x0f, 0x0b, 'x', 'e', 'n' }, { 0x0f, 0x0b, 'k', 'v', 'm' } };

	if (!can_read(insn, 5))
		return;
	for (const auto &p : prefixes)
		if (!memcmp(insn->next_byte, p, sizeof(p))) {
			insn->emulate_prefix_size = sizeof(p);
			insn->next_byte += sizeof(p);
			return;
		}
}

} // namespace

extern "C" void insn_init(struct insn *insn, const void *kaddr, int buf_len, int x86_64)
{
	/* Nothing longer than an instruction is ever looked at. */
	if (buf_len > MAX_INSN_SIZE)
		buf_len = MAX_INSN_SIZE;
	if (buf_len < 0)
		buf_len = 0;
	memset(insn, 0, sizeof(*insn));
	insn->kaddr = static_cast<const insn_byte_t *>(kaddr);
	insn->end_kaddr = insn->kaddr + buf_len;
	insn->next_byte = insn->kaddr;
	insn->x86_64 = x86_64 ? 1 : 0;
	insn->opnd_bytes = 4;
	insn->addr_bytes = x86_64 ? 8 : 4;
}

extern "C" void insn_get_prefixes(struct insn *insn)
{
	struct insn_field *prefixes = &insn->prefixes;
	insn_byte_t b, lb = 0;
	insn_attr_t attr;
	int nb = 0;

	if (prefixes->got)
		return;

	get_emulate_prefix(insn);
	if (!can_read(insn, 1))
		return;
	b = peek(insn, 0);
	attr = inat_get_opcode_attribute(b);
	while (inat_is_legacy_prefix(attr)) {
		bool seen = false;
		for (int i = 0; i < nb; i++) {
			if (prefixes->bytes[i] == b) {
				seen = true;
				break;
			}
		}
		if (!seen) {
			/* A fifth distinct prefix is left for the opcode step. */
			if (nb == 4)
				break;
			prefixes->bytes[nb++] = b;
			if (inat_is_address_size_prefix(attr))
				insn->addr_bytes ^= insn->x86_64 ? 12 : 6;
			else if (inat_is_operand_size_prefix(attr))
				insn->opnd_bytes ^= 6;
		}
		prefixes->nbytes++;
		insn->next_byte++;
		lb = b;
		if (!can_read(insn, 1))
			return;
		b = peek(insn, 0);
		attr = inat_get_opcode_attribute(b);
	}

	/* bytes[3] names the last prefix; keep every prefix recorded once. */
	if (lb && lb != prefixes->bytes[3]) {
		if (prefixes->bytes[3]) {
			insn_byte_t other = prefixes->bytes[3];
			for (int i = 0; i < nb; i++)
				if (prefixes->bytes[i] == lb)
					prefixes->bytes[i] = other;
		}
		prefixes->bytes[3] = lb;
	}

	if (insn->x86_64) {
		if (inat_is_rex_prefix(attr)) {
			insn->rex_prefix.value = b;
			insn->rex_prefix.nbytes = 1;
			insn->next_byte++;
			if (X86_REX_W(b))
				insn->opnd_bytes = 8;
			if (!can_read(insn, 1))
				return;
			b = peek(insn, 0);
			attr = inat_get_opcode_attribute(b);
		}
	}
	insn->rex_prefix.got = 1;

	if (inat_is_vex_prefix(attr)) {
		if (!can_read(insn, 2))
			return;
		insn_byte_t b2 = peek(insn, 1);
		/*
		 * Outside 64-bit mode the same bytes are LDS, LES and BOUND,
		 * whose ModRM can never have mod 3.
		 */
		if (insn->x86_64 || (b2 & 0xc0) == 0xc0) {
			struct insn_field *vex = &insn->vex_prefix;
			if (inat_is_evex_prefix(attr)) {
				if (!can_read(insn, 4))
					return;
				vex->bytes[0] = b;
				vex->bytes[1] = b2;
				vex->bytes[2] = peek(insn, 2);
				vex->bytes[3] = peek(insn, 3);
				vex->nbytes = 4;
				insn->next_byte += 4;
				if (insn->x86_64 && X86_VEX_W(vex->bytes[2]))
					insn->opnd_bytes = 8;
			} else if (inat_is_vex3_prefix(attr)) {
				if (!can_read(insn, 3))
					return;
				vex->bytes[0] = b;
				vex->bytes[1] = b2;
				vex->bytes[2] = peek(insn, 2);
				vex->nbytes = 3;
				insn->next_byte += 3;
				if (insn->x86_64 && X86_VEX_W(vex->bytes[2]))
					insn->opnd_bytes = 8;
			} else {
				/* Shaped like the three-byte form with W clear. */
				vex->bytes[0] = b;
				vex->bytes[1] = b2;
				vex->bytes[2] = b2 & 0x7f;
				vex->nbytes = 2;
				insn->next_byte += 2;
			}
		}
	}
	insn->vex_prefix.got = 1;
	prefixes->got = 1;
}

extern "C" void insn_get_opcode(struct insn *insn)
{
	struct insn_field *opcode = &insn->opcode;
	insn_byte_t op;

	if (opcode->got)
		return;
	if (!insn->prefixes.got) {
		insn_get_prefixes(insn);
		if (!insn->prefixes.got)
			return;
	}

	if (!can_read(insn, 1))
		return;
	op = peek(insn, 0);

	if (insn_is_avx(insn)) {
		insn_attr_t attr = inat_get_avx_attribute(op, insn_vex_m_bits(insn),
							  insn_vex_p_bits(insn));
		if ((inat_must_evex(attr) && !insn_is_evex(insn)) ||
		    (!inat_accept_vex(attr) && !inat_is_group(attr)))
			attr = 0;
		insn->next_byte++;
		opcode->bytes[0] = op;
		opcode->nbytes = 1;
		insn->attr = attr;
		opcode->got = 1;
		return;
	}

	/* Escape bytes are read all or nothing: a cut escape leaves got clear. */
	insn_byte_t bytes[3] = { op, 0, 0 };
	int n = 1;
	insn_attr_t attr = inat_get_opcode_attribute(op);
	while (inat_is_escape(attr) && n < 3) {
		if (!can_read(insn, n + 1))
			return;
		op = peek(insn, n);
		bytes[n++] = op;
		attr = inat_get_escape_attribute(op, insn_last_prefix_id(insn), attr);
	}
	if (inat_must_vex(attr))
		attr = 0;

	for (int i = 0; i < n; i++)
		opcode->bytes[i] = bytes[i];
	opcode->nbytes = (unsigned char)n;
	insn->next_byte += n;
	insn->attr = attr;
	opcode->got = 1;
}

extern "C" void insn_get_modrm(struct insn *insn)
{
	struct insn_field *modrm = &insn->modrm;

	if (modrm->got)
		return;
	if (!insn->opcode.got) {
		insn_get_opcode(insn);
		if (!insn->opcode.got)
			return;
	}

	if (inat_has_modrm(insn->attr)) {
		if (!read_field(insn, modrm, 1))
			return;
		insn_byte_t mod = modrm->bytes[0];
		modrm->value = mod;
		if (inat_is_group(insn->attr)) {
			insn_attr_t attr = inat_get_group_attribute(mod, insn_last_prefix_id(insn),
								    insn->attr);
			if (insn_is_avx(insn) && !inat_accept_vex(attr))
				attr = 0;
			insn->attr = attr;
		}
	}

	if (insn->x86_64 && inat_is_force64(insn->attr))
		insn->opnd_bytes = 8;
	modrm->got = 1;
}

extern "C" int insn_rip_relative(struct insn *insn)
{
	if (!insn->x86_64)
		return 0;
	if (!insn->modrm.got)
		insn_get_modrm(insn);
	return insn->modrm.nbytes && (insn->modrm.bytes[0] & 0xc7) == 0x05;
}

extern "C" void insn_get_sib(struct insn *insn)
{
	if (insn->sib.got)
		return;
	if (!insn->modrm.got) {
		insn_get_modrm(insn);
		if (!insn->modrm.got)
			return;
	}

	if (insn->modrm.nbytes) {
		insn_byte_t m = insn->modrm.bytes[0];
		if (insn->addr_bytes != 2 && X86_MODRM_MOD(m) != 3 && X86_MODRM_RM(m) == 4) {
			if (!read_field(insn, &insn->sib, 1))
				return;
			insn->sib.value = insn->sib.bytes[0];
		}
	}
	insn->sib.got = 1;
}

extern "C" void insn_get_displacement(struct insn *insn)
{
	struct insn_field *disp = &insn->displacement;

	if (disp->got)
		return;
	if (!insn->sib.got) {
		insn_get_sib(insn);
		if (!insn->sib.got)
			return;
	}

	if (insn->modrm.nbytes) {
		insn_byte_t m = insn->modrm.bytes[0];
		int mod = X86_MODRM_MOD(m), rm = X86_MODRM_RM(m);
		int n = 0;

		if (mod == 1)
			n = 1;
		else if (insn->addr_bytes == 2) {
			if (mod == 2 || (mod == 0 && rm == 6))
				n = 2;
		} else if (mod == 2 || (mod == 0 && rm == 5) ||
			   (mod == 0 && insn->sib.nbytes && X86_SIB_BASE(insn->sib.bytes[0]) == 5)) {
			n = 4;
		}
		if (mod != 3 && n && !read_field(insn, disp, n))
			return;
	}
	disp->got = 1;
}

namespace {

bool get_moffset(struct insn *insn)
{
	switch (insn->addr_bytes) {
	case 2:
		return read_field(insn, &insn->moffset1, 2);
	case 4:
		return read_field(insn, &insn->moffset1, 4);
	case 8:
		if (!can_read(insn, 8))
			return false;
		read_field(insn, &insn->moffset1, 4);
		read_field(insn, &insn->moffset2, 4);
		return true;
	default:
		return false;
	}
}

/* Two halves go in together so a cut buffer leaves neither behind. */
bool get_imm_qword(struct insn *insn)
{
	if (!can_read(insn, 8))
		return false;
	read_field(insn, &insn->immediate1, 4);
	read_field(insn, &insn->immediate2, 4);
	return true;
}

bool get_immv32(struct insn *insn)
{
	return read_field(insn, &insn->immediate, insn->opnd_bytes == 2 ? 2 : 4);
}

bool get_immv(struct insn *insn)
{
	switch (insn->opnd_bytes) {
	case 2:
		return read_field(insn, &insn->immediate1, 2);
	case 4:
		return read_field(insn, &insn->immediate1, 4);
	case 8:
		return get_imm_qword(insn);
	default:
		return false;
	}
}

/* Far pointer: offset of the operand size, then a two-byte segment. */
bool get_immptr(struct insn *insn)
{
	int off;

	switch (insn->opnd_bytes) {
	case 2:
		off = 2;
		break;
	case 4:
		off = 4;
		break;
	default:
		return false;
	}
	if (!can_read(insn, off + 2))
		return false;
	read_field(insn, &insn->immediate1, off);
	read_field(insn, &insn->immediate2, 2);
	return true;
}

} // namespace

extern "C" void insn_get_immediate(struct insn *insn)
{
	if (insn->immediate.got)
		return;
	if (!insn->displacement.got) {
		insn_get_displacement(insn);
		if (!insn->displacement.got)
			return;
	}

	insn_attr_t attr = insn->attr;
	if (inat_has_moffset(attr)) {
		if (!get_moffset(insn))
			return;
	} else {
		bool ok = true;
		switch (inat_immediate_size(attr)) {
		case 0:
			break;
		case INAT_IMM_BYTE:
			ok = read_field(insn, &insn->immediate, 1);
			break;
		case INAT_IMM_WORD:
			ok = read_field(insn, &insn->immediate, 2);
			break;
		case INAT_IMM_DWORD:
			ok = read_field(insn, &insn->immediate, 4);
			break;
		case INAT_IMM_QWORD:
			ok = get_imm_qword(insn);
			break;
		case INAT_IMM_PTR:
			ok = get_immptr(insn);
			break;
		case INAT_IMM_VWORD32:
			ok = get_immv32(insn);
			break;
		case INAT_IMM_VWORD:
			ok = get_immv(insn);
			break;
		default:
			ok = false;
			break;
		}
		if (!ok)
			return;
		if (inat_has_second_immediate(attr) &&
		    !read_field(insn, &insn->immediate2, 1))
			return;
	}
	insn->immediate.got = 1;
	/* The halves of a two-part value share the decode. */
	if (insn->immediate2.nbytes)
		insn->immediate2.got = 1;
}

extern "C" void insn_get_length(struct insn *insn)
{
	if (insn->length)
		return;
	if (!insn->immediate.got)
		insn_get_immediate(insn);
	insn->length = (unsigned char)(insn->next_byte - insn->kaddr);
}
