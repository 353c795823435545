#!/usr/bin/env python3
"""Second, separate implementation of the stored SMTP password's cipher, used to cross-check the C++ one.

Whirlpool-0 is written out here as plain matrix arithmetic; AES and its chaining modes (CBC for the full
blocks, CFB-8 for the tail) come from python3-cryptography, so none of the C++ code's chaining is reused.

Reads commands from standard input, one per line, and answers each with one line. Every byte string is
written as "x" followed by its hexadecimal digits (so an empty one is "x"); texts are UTF-8.
  whirlpool0 DATA               -> digest
  key PASSPHRASE SEED           -> the 32-byte key derived from the pass phrase (as UTF-16LE) and the seed
  encipher PASSPHRASE SEED TEXT -> the stored value (Base64)
  decipher PASSPHRASE STORED    -> "ok TEXT" or "mismatch"
With --selftest it checks its Whirlpool-0 against the published digests and prints "selftest ok".
"""
import base64
import binascii
import sys

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

try:  # newer releases keep CFB-8 among the "decrepit" modes
    from cryptography.hazmat.decrepit.ciphers.modes import CFB8
except ImportError:
    CFB8 = modes.CFB8

SBOX = bytes.fromhex(
    "68d0eb2b489d6ae4e3a356817df1859e2c8e78ca17a961d55d0b8c3c77512242"
    "3f544180cc86b3182e570662f436d16b1b657510da4926f9cb66e7baae5052ab"
    "05f00d733b0420feddf5b45f0ab5c0a071a52d607293390883215c87b1e000c3"
    "12918a021ce645c2c4fdbf44a14c33c584237cb025153569ff944d70a2afcdd6"
    "6cb7f809f367a4eaecb6d4d2141ee12438c6db4b7a3ade5edf95fcaad7ce070f"
    "3d589a989cf2a7117e8b4303e2dce5b24ec76de92740d837928f011d533e59c1"
    "4f3216fa74fb639f341a2a5a8dc9cff69028889b310ebd4ae896a60cc879bcbe"
    "ef6e46975bed19d9ac99a829641fad5513bbf76fb9472feeb87b8930d37f7682"
)
ROW = (1, 1, 3, 1, 5, 8, 9, 5)


def gf_mul(a, b):
    r = 0
    while b:
        if b & 1:
            r ^= a
        a <<= 1
        if a & 0x100:
            a ^= 0x11D
        b >>= 1
    return r


MUL = {c: [gf_mul(x, c) for x in range(256)] for c in set(ROW)}


def rho(key, a):
    """One round on an 8x8 byte matrix: S-box, column j shifted down by j, times circ(ROW), plus key."""
    g = [[SBOX[v] for v in row] for row in a]
    p = [[g[(i - j) % 8][j] for j in range(8)] for i in range(8)]
    out = []
    for i in range(8):
        row = []
        for j in range(8):
            v = 0
            for m in range(8):
                v ^= MUL[ROW[(j - m) % 8]][p[i][m]]
            row.append(v ^ key[i][j])
        out.append(row)
    return out


def to_matrix(b):
    return [list(b[8 * i:8 * i + 8]) for i in range(8)]


def from_matrix(a):
    return bytes(v for row in a for v in row)


def block_cipher(key, block):
    k = to_matrix(key)
    s = to_matrix(bytes(x ^ y for x, y in zip(block, key)))
    for r in range(10):
        const = [list(SBOX[8 * r:8 * r + 8])] + [[0] * 8 for _ in range(7)]
        k = rho(const, k)
        s = rho(k, s)
    return from_matrix(s)


def whirlpool0(msg):
    data = msg + b"\x80"
    data += b"\0" * ((32 - len(data)) % 64)
    data += (len(msg) * 8).to_bytes(32, "big")
    h = bytes(64)
    for o in range(0, len(data), 64):
        m = data[o:o + 64]
        h = bytes(x ^ y ^ z for x, y, z in zip(block_cipher(h, m), h, m))
    return h


def be32(n):
    return n.to_bytes(4, "big")


def derive_key(phrase, seed, size=32):
    key = b""
    for i in range(size):
        d = whirlpool0(be32(i) + key + be32(1) + be32(len(seed)) + seed + be32(len(phrase)) + phrase)
        folded = 0
        for v in d:
            folded ^= v
        key += bytes([folded])
    return key


def ecb(key, block):
    e = Cipher(algorithms.AES(key), modes.ECB()).encryptor()
    return e.update(block) + e.finalize()


def run_modes(key, data, encrypt):
    """Returns (output, final feedback register)."""
    iv = ecb(key, b"\xff" * 16)
    full = len(data) - len(data) % 16
    mode = modes.CBC(iv)
    c = Cipher(algorithms.AES(key), mode)
    op = c.encryptor() if encrypt else c.decryptor()
    head = op.update(data[:full]) + op.finalize()
    cipher_head = head if encrypt else data[:full]
    register = (iv + cipher_head)[-16:]
    c = Cipher(algorithms.AES(key), CFB8(register))
    op = c.encryptor() if encrypt else c.decryptor()
    tail = op.update(data[full:]) + op.finalize()
    cipher_text = cipher_head + (tail if encrypt else data[full:])
    return head + tail, (iv + cipher_text)[-16:]


def encipher(phrase, seed, text):
    key = derive_key(phrase.encode("utf-16-le"), seed)
    cipher_text, register = run_modes(key, text.encode("utf-16-le"), True)
    return base64.b64encode(seed + cipher_text + ecb(key, register)).decode("ascii")


def decipher(phrase, stored):
    data = base64.b64decode(stored)
    if len(data) < 32:
        return None
    seed, cipher_text, code = data[:16], data[16:-16], data[-16:]
    key = derive_key(phrase.encode("utf-16-le"), seed)
    plain, register = run_modes(key, cipher_text, False)
    if ecb(key, register) != code:
        return None
    return plain[:len(plain) // 2 * 2].decode("utf-16-le", errors="replace")


def unhex(field):
    if not field.startswith("x"):
        raise ValueError("byte strings start with x: " + field)
    return binascii.unhexlify(field[1:])


def hexed(b):
    return "x" + b.hex()


VECTORS = [
    (b"", "B3E1AB6EAF640A34F784593F2074416ACCD3B8E62C620175FCA0997B1BA2347339AA0D79E754C308"
          "209EA36811DFA40C1C32F1A2B9004725D987D3635165D3C8"),
    (b"The quick brown fox jumps over the lazy dog",
     "4F8F5CB531E3D49A61CF417CD133792CCFA501FD8DA53EE368FED20E5FE0248C3A0B64F98A6533CEE1DA614C3A8DDEC7"
     "91FF05FEE6D971D57C1348320F4EB42D"),
]


def main():
    if "--selftest" in sys.argv[1:]:
        for msg, digest in VECTORS:
            if whirlpool0(msg).hex().upper() != digest:
                print("selftest failed for %r" % msg)
                return 1
        print("selftest ok")
        return 0
    for line in sys.stdin:
        f = line.split()
        if not f:
            continue
        if f[0] == "whirlpool0":
            print(hexed(whirlpool0(unhex(f[1]))))
        elif f[0] == "key":
            print(hexed(derive_key(unhex(f[1]).decode().encode("utf-16-le"), unhex(f[2]))))
        elif f[0] == "encipher":
            print(encipher(unhex(f[1]).decode(), unhex(f[2]), unhex(f[3]).decode()))
        elif f[0] == "decipher":
            text = decipher(unhex(f[1]).decode(), f[2])
            print("mismatch" if text is None else "ok " + hexed(text.encode()))
        else:
            print("unknown command " + f[0])
        sys.stdout.flush()
    return 0


if __name__ == "__main__":
    sys.exit(main())
