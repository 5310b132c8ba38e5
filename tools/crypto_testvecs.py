#!/usr/bin/env python3
"""
Writes crypto/testmgr.h, the known-answer vectors of the crypto self-tests.

The digests, HMACs and AES blocks come from Python's hashlib and hmac and
from the "cryptography" package (OpenSSL underneath); the LZO blocks from
lzo2 itself, whose sources the build keeps in the dependency cache
(VARNO_DEPS_CACHE, default ~/.cache/varno-deps): a small program is
compiled against them and run on the texts below.

    tools/crypto_testvecs.py [source root]
"""
import os
import sys
import tempfile
import subprocess

ROOT = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..")
DEPS = os.environ.get("VARNO_DEPS_CACHE", os.path.expanduser("~/.cache/varno-deps"))

LZO_PROGRAM = r"""
#include <stdio.h>
#include <string.h>
#include <lzo/lzo1x.h>
static unsigned char wrk[LZO1X_1_11_MEM_COMPRESS];
static void dump(const char *name, const unsigned char *p, unsigned long n) {
	printf("%s %lu ", name, n);
	for (unsigned long i = 0; i < n; i++) printf("%02x", p[i]);
	printf("\n");
}
int main(int argc, char **argv) {
	for (int a = 1; a < argc; a++) {
		unsigned char out[1024]; lzo_uint olen = sizeof(out);
		lzo1x_1_11_compress((const unsigned char*)argv[a], strlen(argv[a]), out, &olen, wrk);
		dump("in", (const unsigned char*)argv[a], strlen(argv[a]));
		dump("out", out, olen);
		unsigned char back[1024]; lzo_uint blen = sizeof(back);
		int r = lzo1x_decompress_safe(out, olen, back, &blen, NULL);
		printf("rt %d %d\n", r, (int)(blen == strlen(argv[a]) && !memcmp(back, argv[a], blen)));
	}
}
"""


def build_lzo_tool(tmp):
    lzo = os.path.join(DEPS, "lzo2")
    c = os.path.join(tmp, "gen.c")
    exe = os.path.join(tmp, "gen")
    open(c, "w").write(LZO_PROGRAM)
    srcs = [os.path.join(lzo, "src", f) for f in ("lzo1x_1k.c", "lzo1x_d2.c", "lzo_init.c", "lzo_util.c", "lzo_str.c")]
    subprocess.run(["gcc", "-O1", "-I" + os.path.join(lzo, "include"), "-I" + os.path.join(lzo, "src"), c] + srcs +
                   ["-o", exe], check=True)
    return exe


import hashlib, hmac, subprocess
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

def lit(b, indent="\t\t  "):
    if len(b) == 0:
        return '""'
    parts = []
    for i in range(0, len(b), 16):
        parts.append('"' + ''.join('\\x%02x' % c for c in b[i:i+16]) + '"')
    return ('\n' + indent).join(parts)

def txt(s):
    return s.encode()

msgs = [b"", b"a", b"abc", b"message digest", b"abcdefghijklmnopqrstuvwxyz",
        b"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
        b"1234567890" * 8]
long56 = b"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"
long112 = b"abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu"
# 163 bytes of text, chunked over four page-straddling pieces
long163 = (b"The quick brown fox jumps over the lazy dog. " * 4)[:163]

def hash_vecs(name, fn, block=64):
    v = []
    edge = [long112[:111], long112] if block == 128 else []
    for m in [b"", b"abc", long56[:55], long56] + edge:
        v.append(dict(p=m, d=fn(m)))
    v.append(dict(p=long56, d=fn(long56), tap=[28, 28]))
    v.append(dict(p=long112, d=fn(long112), tap=[1, 63, 31, 17]))
    v.append(dict(p=long163, d=fn(long163), tap=[64, 65, 31, 3]))
    return v

def emit_hash(cname, vecs):
    out = ["static const struct hash_testvec %s[] = {" % cname]
    for v in vecs:
        out.append("\t{")
        if v.get('k') is not None:
            out.append("\t\t.key\t= %s," % lit(v['k']))
        out.append("\t\t.plaintext = %s," % lit(v['p']))
        out.append("\t\t.digest\t= %s," % lit(v['d']))
        if v.get('tap'):
            out.append("\t\t.tap\t= { %s }," % ", ".join(map(str, v['tap'])))
        out.append("\t\t.psize\t= %d," % len(v['p']))
        if v.get('tap'):
            out.append("\t\t.np\t= %d," % len(v['tap']))
        if v.get('k') is not None:
            out.append("\t\t.ksize\t= %d," % len(v['k']))
        out.append("\t},")
    out.append("};\n")
    return "\n".join(out)

res = ["/*",
" * Known-answer vectors of the self-tests: the published examples of each",
" * standard (RFC 1321 and FIPS 180-4 messages, the RFC 2202 and RFC 4231",
" * HMAC cases, the FIPS-197 appendix C blocks, the T10 DIF check value), HMAC-SHA1",
" * tags of authenc over the null cipher, AES-CBC (the RFC 3602 examples and more)",
" * with the HMAC-SHA1 and HMAC-SHA256 tags of authenc over it, AES-GCM and its RFC 4106 form, and",
" * LZO1X blocks made by lzo2 itself; chunked copies of some messages",
" * exercise feeding across page boundaries. Written by tools/crypto_testvecs.py.",
" */",
"#pragma once", '#include "testmgr_types.h"', ""]

md5v = [dict(p=m, d=hashlib.md5(m).digest()) for m in msgs]
md5v.append(dict(p=long56, d=hashlib.md5(long56).digest(), tap=[28, 28]))
md5v.append(dict(p=long163, d=hashlib.md5(long163).digest(), tap=[64, 65, 31, 3]))
res.append(emit_hash("md5_tv_template", md5v))
for nm, fn in [("sha1", hashlib.sha1), ("sha224", hashlib.sha224), ("sha256", hashlib.sha256)]:
    res.append(emit_hash("%s_tv_template" % nm, hash_vecs(nm, lambda m, fn=fn: fn(m).digest())))
# The 128-byte-block digests also meet the two lengths around their 112-byte length field.
for nm, fn in [("sha384", hashlib.sha384), ("sha512", hashlib.sha512)]:
    res.append(emit_hash("%s_tv_template" % nm, hash_vecs(nm, lambda m, fn=fn: fn(m).digest(), 128)))

def rfc2202(hname, keylen):
    cases = [(b"\x0b" * keylen, b"Hi There"),
             (b"Jefe", b"what do ya want for nothing?"),
             (b"\xaa" * keylen, b"\xdd" * 50),
             (bytes(range(1, 26)), b"\xcd" * 50),
             (b"\xaa" * 80, b"Test Using Larger Than Block-Size Key - Hash Key First"),
             (b"\xaa" * 80, b"Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data")]
    v = [dict(k=k, p=m, d=hmac.new(k, m, hname).digest()) for k, m in cases]
    v.append(dict(k=b"Jefe", p=long163, d=hmac.new(b"Jefe", long163, hname).digest(), tap=[64, 65, 31, 3]))
    return v

def rfc4231(hname):
    cases = [(b"\x0b" * 20, b"Hi There"),
             (b"Jefe", b"what do ya want for nothing?"),
             (b"\xaa" * 20, b"\xdd" * 50),
             (bytes(range(1, 26)), b"\xcd" * 50),
             (b"\xaa" * 131, b"Test Using Larger Than Block-Size Key - Hash Key First"),
             (b"\xaa" * 131, b"This is a test using a larger than block-size key and a larger than block-size data. The key needs to be hashed before being used by the HMAC algorithm."),
             (b"\x0b" * 64, b"a key of exactly one block")]
    v = [dict(k=k, p=m, d=hmac.new(k, m, hname).digest()) for k, m in cases]
    v.append(dict(k=b"Jefe", p=long163, d=hmac.new(b"Jefe", long163, hname).digest(), tap=[64, 65, 31, 3]))
    return v

res.append(emit_hash("hmac_md5_tv_template", rfc2202("md5", 16)))
res.append(emit_hash("hmac_sha1_tv_template", rfc2202("sha1", 20)))
res.append(emit_hash("hmac_sha224_tv_template", rfc4231("sha224")))
res.append(emit_hash("hmac_sha256_tv_template", rfc4231("sha256")))
res.append(emit_hash("hmac_sha384_tv_template", rfc4231("sha384")))
res.append(emit_hash("hmac_sha512_tv_template", rfc4231("sha512")))

def t10(data, crc=0):
    for b in data:
        crc ^= b << 8
        for _ in range(8):
            crc = ((crc << 1) ^ 0x8bb7) & 0xffff if crc & 0x8000 else (crc << 1) & 0xffff
    return crc
assert t10(b"123456789") == 0xd0db
crcv = []
for m, tap in [(b"123456789", None), (b"", None), (long56, [28, 28]), (long163, [64, 65, 31, 3])]:
    crcv.append(dict(p=m, d=t10(m).to_bytes(2, 'little'), tap=tap))
res.append(emit_hash("crct10dif_tv_template", crcv))

# FIPS-197 appendix C, plus two blocks under a 128-bit key and a 20-byte key that must be refused
pt = bytes.fromhex("00112233445566778899aabbccddeeff")
aesv = []
for k in [bytes(range(16)), bytes(range(24)), bytes(range(32))]:
    e = Cipher(algorithms.AES(k), modes.ECB()).encryptor()
    aesv.append(dict(k=k, i=pt, r=e.update(pt) + e.finalize()))
k = bytes.fromhex("2b7e151628aed2a6abf7158809cf4f3c")
two = bytes.fromhex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51")
e = Cipher(algorithms.AES(k), modes.ECB()).encryptor()
aesv.append(dict(k=k, i=two, r=e.update(two) + e.finalize()))
fail = dict(k=bytes(range(20)), i=pt, r=pt, fail=True)
# The two blocks again, split across pages at odd places (the single-block cipher skips such vectors).
aesv.append(dict(aesv[-1], tap=[20, 12], also_non_np=True))

def emit_cipher(cname, vecs, dec=False):
    out = ["static const struct cipher_testvec %s[] = {" % cname]
    for v in vecs:
        i, r = (v['r'], v['i']) if dec else (v['i'], v['r'])
        out.append("\t{")
        out.append("\t\t.key\t= %s," % lit(v['k']))
        if v.get('iv') is not None:
            out.append("\t\t.iv\t= %s," % lit(v['iv']))
        if v.get('iv_out') is not None:
            out.append("\t\t.iv_out\t= %s," % lit(v['iv_out']))
        out.append("\t\t.input\t= %s," % lit(i))
        out.append("\t\t.result\t= %s," % lit(r))
        if v.get('tap'):
            out.append("\t\t.tap\t= { %s }," % ", ".join(map(str, v['tap'])))
            out.append("\t\t.np\t= %d," % len(v['tap']))
        if v.get('also_non_np'):
            out.append("\t\t.also_non_np = 1,")
        if v.get('fail'):
            out.append("\t\t.fail\t= true,")
        out.append("\t\t.klen\t= %d," % len(v['k']))
        out.append("\t\t.ilen\t= %d," % len(i))
        out.append("\t\t.rlen\t= %d," % len(r))
        out.append("\t},")
    out.append("};\n")
    return "\n".join(out)
res.append(emit_cipher("aes_enc_tv_template", aesv + [fail]))
res.append(emit_cipher("aes_dec_tv_template", aesv + [fail], dec=True))

# authenc(hmac(sha1),ecb(cipher_null)): the ciphertext is the plaintext, the tag HMAC-SHA1 over the
# associated data and the ciphertext. The key is the authenc key record: a parameter attribute (length 8,
# type 1, host order) holding the encryption key's length (big-endian, 0 here), then the HMAC key.
def authenc_key(authkey, enckey=b""):
    return bytes([8, 0, 1, 0]) + len(enckey).to_bytes(4, "big") + authkey + enckey

aeadv = []
for ak, a, m, tag, tap, atap in [
        (bytes(range(20)), bytes(range(8)), txt("Sixteen byte msg"), 20, None, None),
        (bytes([0xaa]) * 20, bytes(range(16)), b"", 20, None, None),
        (bytes(range(1, 21)), bytes(range(8)), long163[:64], 12, [40, 24], [5, 3]),
        (bytes(range(2, 22)), b"", long163[:33], 16, [1, 32], None)]:
    d = hmac.new(ak, a + m, hashlib.sha1).digest()[:tag]
    aeadv.append(dict(k=authenc_key(ak), a=a, p=m, c=m + d, tap=tap, atap=atap))
# A key record whose attribute is cut short must be refused.
aeadv.append(dict(k=bytes([8, 0, 1]), a=b"", p=bytes(8), c=bytes(8) + bytes(20), fail=True))

def emit_aead(cname, vecs, dec=False):
    out = ["static const struct aead_testvec %s[] = {" % cname]
    for v in vecs:
        i, r = (v['c'], v['p']) if dec else (v['p'], v['c'])
        authsize = len(v['c']) - len(v['p'])
        tap = v.get('tap')
        if tap and dec:
            tap = tap[:-1] + [tap[-1] + authsize]
        out.append("\t{")
        out.append("\t\t.key\t= %s," % lit(v['k']))
        if v.get('iv') is not None:
            out.append("\t\t.iv\t= %s," % lit(v['iv']))
        out.append("\t\t.input\t= %s," % lit(i))
        out.append("\t\t.assoc\t= %s," % lit(v['a']))
        out.append("\t\t.result\t= %s," % lit(r))
        if tap:
            out.append("\t\t.tap\t= { %s }," % ", ".join(map(str, tap)))
        if v.get('atap'):
            out.append("\t\t.atap\t= { %s }," % ", ".join(map(str, v['atap'])))
        if tap:
            out.append("\t\t.np\t= %d," % len(tap))
        if v.get('atap'):
            out.append("\t\t.anp\t= %d," % len(v['atap']))
        if v.get('fail'):
            out.append("\t\t.fail\t= true,")
        if v.get('novrfy'):
            out.append("\t\t.novrfy\t= 1,")
        out.append("\t\t.klen\t= %d," % len(v['k']))
        out.append("\t\t.ilen\t= %d," % len(i))
        out.append("\t\t.alen\t= %d," % len(v['a']))
        out.append("\t\t.rlen\t= %d," % len(r))
        out.append("\t},")
    out.append("};\n")
    return "\n".join(out)
# Decryption also meets a tag with one bit flipped, which must not verify.
bad = dict(aeadv[0])
bad['c'] = bad['c'][:-1] + bytes([bad['c'][-1] ^ 1])
bad['novrfy'] = True
res.append(emit_aead("hmac_sha1_ecb_cipher_null_enc_tv_template", aeadv))
res.append(emit_aead("hmac_sha1_ecb_cipher_null_dec_tv_template", aeadv + [bad], dec=True))

# cbc(aes): the RFC 3602 cases 1 and 2, four blocks under a 256-bit key (whole and split across pages),
# and a 20-byte key that must be refused. The IV left behind is the last ciphertext block.
def cbc(k, iv, m):
    e = Cipher(algorithms.AES(k), modes.CBC(iv)).encryptor()
    return e.update(m) + e.finalize()
cbcv = []
for k, iv, m, tap in [
        (bytes.fromhex("06a9214036b8a15b512e03d534120006"), bytes.fromhex("3dafba429d9eb430b422da802c9fac41"),
         txt("Single block msg"), None),
        (bytes.fromhex("c286696d887c9aa0611bbb3e2025a45a"), bytes.fromhex("562e17996d093d28ddb3ba695a2e6f58"),
         bytes(range(32)), None),
        (bytes(range(32)), bytes(range(16, 32)), long163[:64], [20, 44])]:
    c = cbc(k, iv, m)
    cbcv.append(dict(k=k, iv=iv, iv_out=c[-16:], i=m, r=c, tap=tap, also_non_np=bool(tap)))
cbcv.append(dict(k=bytes(range(20)), iv=bytes(16), i=pt, r=pt, fail=True))
res.append(emit_cipher("aes_cbc_enc_tv_template", cbcv))
res.append(emit_cipher("aes_cbc_dec_tv_template", [dict(v, iv_out=v.get('iv_out')) for v in cbcv], dec=True))

# authenc(hmac(sha1|sha256),cbc(aes)) as ESP uses it: the associated data is the ESP header (SPI and
# sequence number), the tag the truncated HMAC of it and the ciphertext.
def authenc_cbc_vecs(hfn, taglen):
    vs = []
    for ak, ek, iv, a, m, tag, tap, atap in [
            (bytes(range(20)), bytes(range(16)), bytes(range(16)), bytes.fromhex("0000432100000001"),
             txt("Sixteen byte msg"), taglen, None, None),
            (bytes([0x11]) * 32, bytes(range(32)), bytes([0xa5]) * 16, bytes.fromhex("1234567800000002"),
             long163[:48], taglen, None, None),
            (bytes(range(1, 21)), bytes(range(24)), bytes(range(3, 19)), bytes(range(8)), long163[:64],
             hfn().digest_size, [40, 24], [5, 3])]:
        c = cbc(ek, iv, m)
        d = hmac.new(ak, a + c, hfn).digest()[:tag]
        vs.append(dict(k=authenc_key(ak, ek), iv=iv, a=a, p=m, c=c + d, tap=tap, atap=atap))
    bad = dict(vs[0])
    bad['c'] = bad['c'][:-1] + bytes([bad['c'][-1] ^ 0x80])
    bad['novrfy'] = True
    return vs, bad
for nm, fn, tl in [("sha1", hashlib.sha1, 12), ("sha256", hashlib.sha256, 16)]:
    vs, bad = authenc_cbc_vecs(fn, tl)
    res.append(emit_aead("hmac_%s_aes_cbc_enc_tv_template" % nm, vs))
    res.append(emit_aead("hmac_%s_aes_cbc_dec_tv_template" % nm, vs + [bad], dec=True))

# gcm(aes): the first published GCM test cases (zero key and IV, no text and one block), an AES-256
# message with associated data, a 12-byte tag, and one split over pages; rfc4106(gcm(aes)) as ESP hands it
# in: the key ends with the 4-byte salt, the associated data is the ESP header followed by the 8-byte IV.
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
def gcm(k, iv, a, m, tag=16):
    out = AESGCM(k).encrypt(iv, m, a)
    return out[:len(m)] + out[len(m):][:tag]
gcmv = []
for k, iv, a, m, tag, tap, atap in [
        (bytes(16), bytes(12), b"", b"", 16, None, None),
        (bytes(16), bytes(12), b"", bytes(16), 16, None, None),
        (bytes(range(32)), bytes(range(100, 112)), bytes(range(20)), long163[:60], 16, None, None),
        (bytes(range(16)), bytes(range(12)), bytes(range(8)), long163[:33], 12, None, None),
        (bytes(range(1, 17)), bytes(range(2, 14)), bytes(range(8)), long163[:64], 16, [40, 24], [5, 3])]:
    gcmv.append(dict(k=k, iv=iv, a=a, p=m, c=gcm(k, iv, a, m, tag), tap=tap, atap=atap))
bad = dict(gcmv[2])
bad['c'] = bad['c'][:-1] + bytes([bad['c'][-1] ^ 1])
bad['novrfy'] = True
res.append(emit_aead("aes_gcm_enc_tv_template", gcmv))
res.append(emit_aead("aes_gcm_dec_tv_template", gcmv + [bad], dec=True))
r4106 = []
for k, salt, iv, hdr, m in [
        (bytes(range(16)), bytes.fromhex("cafebabe"), bytes.fromhex("facedbaddecaf888"), bytes.fromhex("0000a5f800000a"
         "0b"), long163[:40]),
        (bytes(range(32)), bytes.fromhex("11223344"), bytes(range(8)), bytes.fromhex("4321000100000002"), txt("ping")),
        (bytes([0x42]) * 16, bytes(4), bytes(8), bytes(8), b"")]:
    out = AESGCM(k).encrypt(salt + iv, m, hdr)
    r4106.append(dict(k=k + salt, iv=iv, a=hdr + iv, p=m, c=out))
bad = dict(r4106[0])
bad['c'] = bad['c'][:5] + bytes([bad['c'][5] ^ 0x10]) + bad['c'][6:]
bad['novrfy'] = True
res.append(emit_aead("aes_gcm_rfc4106_enc_tv_template", r4106))
res.append(emit_aead("aes_gcm_rfc4106_dec_tv_template", r4106 + [bad], dec=True))

texts = ["Join us now and share the software ",
         "This document describes a compression method based on the LZO compression algorithm.  It is a data compression method that provides for fast compression and decompression, using repeated repeated repeated phrases phrases phrases."]
tmpdir = tempfile.mkdtemp()
g = subprocess.run([build_lzo_tool(tmpdir)] + texts, capture_output=True, text=True, check=True).stdout.split("\n")
pairs = []
for j in range(len(texts)):
    inl = g[3*j].split(); outl = g[3*j+1].split(); rt = g[3*j+2].split()
    assert rt == ["rt", "0", "1"]
    pairs.append((bytes.fromhex(inl[2]), bytes.fromhex(outl[2])))

def emit_comp(cname, prs, dec=False):
    out = ["static const struct comp_testvec %s[] = {" % cname]
    for a, b in prs:
        i, o = (b, a) if dec else (a, b)
        out.append("\t{")
        out.append("\t\t.inlen\t= %d," % len(i))
        out.append("\t\t.outlen\t= %d," % len(o))
        out.append("\t\t.input\t= %s," % lit(i))
        out.append("\t\t.output\t= %s," % lit(o))
        out.append("\t},")
    out.append("};\n")
    return "\n".join(out)
res.append(emit_comp("lzo_comp_tv_template", pairs))
res.append(emit_comp("lzo_decomp_tv_template", pairs, dec=True))
open(os.path.join(ROOT, "crypto", "testmgr.h"), "w").write("\n".join(res))
