/*
 * Portable AES (FIPS-197), table driven: each full round is four lookups
 * per column in tables that fold SubBytes, ShiftRows and MixColumns
 * together. The tables are computed at build time from the S-box.
 */
#include <varno/crypto/aes.h>
#include <varno/crypto/algapi.h>
#include <varno/errno.h>
#include <varno/export.h>
#include <varno/init.h>

namespace {

constexpr u8 xtime(u8 x) { return (u8)((x << 1) ^ ((x & 0x80) ? 0x1b : 0)); }

constexpr u8 gmul(u8 a, u8 b)
{
	u8 r = 0;
	while (b) {
		if (b & 1)
			r ^= a;
		a = xtime(a);
		b >>= 1;
	}
	return r;
}

constexpr u8 rotl8(u8 x, int s) { return (u8)((x << s) | (x >> (8 - s))); }

struct SBoxes {
	u8 fwd[256];
	u8 inv[256];
};

/* The S-box: the multiplicative inverse in GF(2^8) followed by the affine map. */
constexpr SBoxes make_sboxes()
{
	SBoxes s{};
	for (int x = 0; x < 256; x++) {
		u8 inv = 0;
		if (x)
			for (int y = 1; y < 256; y++)
				if (gmul((u8)x, (u8)y) == 1) {
					inv = (u8)y;
					break;
				}
		u8 v = (u8)(inv ^ rotl8(inv, 1) ^ rotl8(inv, 2) ^ rotl8(inv, 3) ^ rotl8(inv, 4) ^ 0x63);
		s.fwd[x] = v;
		s.inv[v] = (u8)x;
	}
	return s;
}

constexpr SBoxes SBOX = make_sboxes();

constexpr u32 rol32(u32 w, int s) { return s ? (w << s) | (w >> (32 - s)) : w; }
constexpr u32 bytes(u8 b0, u8 b1, u8 b2, u8 b3) { return b0 | (u32)b1 << 8 | (u32)b2 << 16 | (u32)b3 << 24; }

struct Tab {
	u32 t[4][256];
};

constexpr Tab make_ft()
{
	Tab r{};
	for (int x = 0; x < 256; x++) {
		u8 s = SBOX.fwd[x];
		u32 w = bytes(gmul(s, 2), s, s, gmul(s, 3));
		for (int k = 0; k < 4; k++)
			r.t[k][x] = rol32(w, 8 * k);
	}
	return r;
}

constexpr Tab make_it()
{
	Tab r{};
	for (int x = 0; x < 256; x++) {
		u8 s = SBOX.inv[x];
		u32 w = bytes(gmul(s, 0x0e), gmul(s, 0x09), gmul(s, 0x0d), gmul(s, 0x0b));
		for (int k = 0; k < 4; k++)
			r.t[k][x] = rol32(w, 8 * k);
	}
	return r;
}

constexpr Tab make_l(bool inverse)
{
	Tab r{};
	for (int x = 0; x < 256; x++)
		for (int k = 0; k < 4; k++)
			r.t[k][x] = (u32)(inverse ? SBOX.inv[x] : SBOX.fwd[x]) << (8 * k);
	return r;
}

constexpr Tab FT = make_ft();
constexpr Tab FL = make_l(false);
constexpr Tab IT = make_it();
constexpr Tab IL = make_l(true);

constexpr u32 rco_tab[10] = { 1, 2, 4, 8, 16, 32, 64, 128, 27, 54 };

inline u32 byte_of(u32 x, int n) { return (x >> (8 * n)) & 0xff; }

inline u32 get_le32(const u8 *p) { return p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }
inline void put_le32(u32 v, u8 *p)
{
	p[0] = (u8)v;
	p[1] = (u8)(v >> 8);
	p[2] = (u8)(v >> 16);
	p[3] = (u8)(v >> 24);
}

inline u32 ls_box(u32 x)
{
	return FL.t[0][byte_of(x, 0)] ^ FL.t[1][byte_of(x, 1)] ^ FL.t[2][byte_of(x, 2)] ^
	       FL.t[3][byte_of(x, 3)];
}

/* InvMixColumns of one word: forward S-box then the inverse-table lookup cancel out the S-box. */
inline u32 inv_mix_col(u32 x)
{
	return IT.t[0][SBOX.fwd[byte_of(x, 0)]] ^ IT.t[1][SBOX.fwd[byte_of(x, 1)]] ^
	       IT.t[2][SBOX.fwd[byte_of(x, 2)]] ^ IT.t[3][SBOX.fwd[byte_of(x, 3)]];
}

inline u32 ror32(u32 w, int s) { return (w >> s) | (w << (32 - s)); }

int aes_rounds(const struct crypto_aes_ctx *ctx)
{
	return ctx->key_length > 24 ? 14 : ctx->key_length > 16 ? 12 : 10;
}

} // namespace

/*
 * The exported tables are the build-time ones under their C names (a
 * four-by-256 word array has the layout of Tab).
 */
extern "C" {
extern constinit const Tab crypto_ft_tab_data asm("crypto_ft_tab") = FT;
extern constinit const Tab crypto_fl_tab_data asm("crypto_fl_tab") = FL;
extern constinit const Tab crypto_it_tab_data asm("crypto_it_tab") = IT;
extern constinit const Tab crypto_il_tab_data asm("crypto_il_tab") = IL;
}
EXPORT_SYMBOL(crypto_ft_tab);
EXPORT_SYMBOL(crypto_fl_tab);
EXPORT_SYMBOL(crypto_it_tab);
EXPORT_SYMBOL(crypto_il_tab);

extern "C" {

int crypto_aes_expand_key(struct crypto_aes_ctx *ctx, const u8 *in_key, unsigned int key_len)
{
	if (key_len != AES_KEYSIZE_128 && key_len != AES_KEYSIZE_192 && key_len != AES_KEYSIZE_256)
		return -EINVAL;

	ctx->key_length = key_len;
	const unsigned int nk = key_len / 4;
	const unsigned int total = key_len + 28; /* 4 + 4 * rounds words */

	for (unsigned int i = 0; i < nk; i++)
		ctx->key_enc[i] = get_le32(in_key + 4 * i);
	for (unsigned int i = 0; i < 4; i++)
		ctx->key_dec[key_len + 24 + i] = ctx->key_enc[i];

	/* The little-endian words make RotWord a rotation right by 8. */
	for (unsigned int i = nk; i < total; i++) {
		u32 t = ctx->key_enc[i - 1];
		if (i % nk == 0)
			t = ls_box(ror32(t, 8)) ^ rco_tab[i / nk - 1];
		else if (nk == 8 && i % nk == 4)
			t = ls_box(t);
		ctx->key_enc[i] = ctx->key_enc[i - nk] ^ t;
	}

	/* Equivalent inverse cipher: round keys reversed, the inner ones InvMixColumns-ed. */
	for (unsigned int i = 0; i < 4; i++)
		ctx->key_dec[i] = ctx->key_enc[key_len + 24 + i];
	for (unsigned int i = 4; i < key_len + 24; i++)
		ctx->key_dec[key_len + 24 - (i & ~3u) + (i & 3)] = inv_mix_col(ctx->key_enc[i]);
	return 0;
}
EXPORT_SYMBOL(crypto_aes_expand_key);

int crypto_aes_set_key(struct crypto_tfm *tfm, const u8 *in_key, unsigned int key_len)
{
	auto *ctx = static_cast<struct crypto_aes_ctx *>(crypto_tfm_ctx(tfm));
	int ret = crypto_aes_expand_key(ctx, in_key, key_len);
	if (!ret)
		return 0;
	tfm->crt_flags |= CRT_RES_BAD_KEY_LEN;
	return -EINVAL;
}
EXPORT_SYMBOL(crypto_aes_set_key);

} // extern "C"

namespace {

/*
 * The decryption schedule makes the inverse cipher run the very rounds of
 * the forward one over the inverse tables; the one step that differs is
 * which way the rows shift, so Shift is the column the second byte of each
 * output column comes from: 1 going forward, 3 going back. The tables are
 * template arguments so each direction still addresses its own directly.
 */
template <int Shift, const Tab &R, const Tab &L>
void aes_crypt_block(const u32 *kp, int rounds, u8 *out, const u8 *in)
{
	auto column = [](const Tab &tab, const u32 *s, int j, u32 k) {
		return tab.t[0][byte_of(s[j], 0)] ^ tab.t[1][byte_of(s[(j + Shift) & 3], 1)] ^
		       tab.t[2][byte_of(s[(j + 2) & 3], 2)] ^ tab.t[3][byte_of(s[(j + 4 - Shift) & 3], 3)] ^ k;
	};
	u32 s[4], t[4];

	for (int j = 0; j < 4; j++)
		s[j] = get_le32(in + 4 * j) ^ kp[j];
	kp += 4;

	for (int r = 1; r < rounds; r++, kp += 4) {
		for (int j = 0; j < 4; j++)
			t[j] = column(R, s, j, kp[j]);
		for (int j = 0; j < 4; j++)
			s[j] = t[j];
	}
	for (int j = 0; j < 4; j++)
		t[j] = column(L, s, j, kp[j]);
	for (int j = 0; j < 4; j++)
		put_le32(t[j], out + 4 * j);
}

void aes_encrypt(struct crypto_tfm *tfm, u8 *out, const u8 *in)
{
	const auto *ctx = static_cast<const struct crypto_aes_ctx *>(crypto_tfm_ctx(tfm));

	aes_crypt_block<1, FT, FL>(ctx->key_enc, aes_rounds(ctx), out, in);
}

void aes_decrypt(struct crypto_tfm *tfm, u8 *out, const u8 *in)
{
	const auto *ctx = static_cast<const struct crypto_aes_ctx *>(crypto_tfm_ctx(tfm));

	aes_crypt_block<3, IT, IL>(ctx->key_dec, aes_rounds(ctx), out, in);
}

constinit struct crypto_alg aes_alg = {
	.cra_flags = CRA_TYPE_CIPHER,
	.cra_blocksize = AES_BLOCK_SIZE,
	.cra_ctxsize = sizeof(struct crypto_aes_ctx),
	.cra_alignmask = 3,
	.cra_priority = 100,
	.cra_name = "aes",
	.cra_driver_name = "aes-generic",
	.cra_u = { .cipher = {
		.cia_min_keysize = AES_MIN_KEY_SIZE,
		.cia_max_keysize = AES_MAX_KEY_SIZE,
		.cia_setkey = crypto_aes_set_key,
		.cia_encrypt = aes_encrypt,
		.cia_decrypt = aes_decrypt,
	} },
};


} // namespace

extern "C" int aes_init(void);
extern "C" void aes_fini(void);
int __init aes_init(void) { return crypto_register_alg(&aes_alg); }
device_initcall(aes_init);
void aes_fini(void) { crypto_unregister_alg(&aes_alg); }
