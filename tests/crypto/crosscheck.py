"""Independent checks of our byte formats with Python's cryptography package.

Usage: crosscheck.py <input> <output>. The input holds lines "name hex"; names may repeat.
The output holds lines "name value" that the C++ test compares with its own results.
"""
import hashlib
import sys

from cryptography.exceptions import InvalidSignature, InvalidTag
from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import (decode_dss_signature,
                                                              encode_dss_signature)
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

CURVE = ec.SECP256R1()


def public_from_xy(xy):
    return ec.EllipticCurvePublicKey.from_encoded_point(CURVE, b"\x04" + xy)


def xy_of(key):
    n = key.public_numbers()
    return n.x.to_bytes(32, "big") + n.y.to_bytes(32, "big")


def p1363(der):
    r, s = decode_dss_signature(der)
    return r.to_bytes(32, "big") + s.to_bytes(32, "big")


def hkdf(salt, ikm, info, length=32):
    return HKDF(hashes.SHA256(), length, salt or None, info).derive(ikm)


def main():
    items = {}
    with open(sys.argv[1]) as f:
        for line in f:
            name, _, value = line.strip().partition(" ")
            items.setdefault(name, []).append(bytes.fromhex(value))
    one = lambda name: items[name][0]
    out = []

    # Our signatures verify here.
    pub = public_from_xy(one("ecdsa_pub"))
    for msg, sig in zip(items["ecdsa_msg"], items["ecdsa_sig"]):
        der = encode_dss_signature(int.from_bytes(sig[:32], "big"), int.from_bytes(sig[32:], "big"))
        try:
            pub.verify(der, msg, ec.ECDSA(hashes.SHA256()))
            out.append("verify ok")
        except InvalidSignature:
            out.append("verify bad")

    # Our key file: X, Y and d at their places, d padded to 32 bytes.
    blob = one("ecdsa_blob")
    magic, length = int.from_bytes(blob[0:4], "little"), int.from_bytes(blob[4:8], "little")
    d = ec.derive_private_key(int.from_bytes(blob[72:104], "big"), CURVE)
    out.append("blob %s" % ("ok" if (magic, length, xy_of(d.public_key())) == (0x32534345, 32, blob[8:72]) else "bad"))

    # Signatures made here, for our Verify.
    key = ec.generate_private_key(CURVE)
    out.append("py_pub " + xy_of(key.public_key()).hex())
    for msg in items["py_msg"]:
        out.append("py_sig " + p1363(key.sign(msg, ec.ECDSA(hashes.SHA256()))).hex())

    # Key agreement with our ephemeral key.
    eph = ec.generate_private_key(CURVE)
    out.append("py_ecdh_pub " + xy_of(eph.public_key()).hex())
    out.append("py_ecdh_secret " + eph.exchange(ec.ECDH(), public_from_xy(one("ecdh_pub"))).hex())

    # Our sealed packets open here: type and counter are the additional data, the nonce is the
    # 4-byte label and the 8-byte counter, both little-endian.
    gcm = AESGCM(one("seal_key"))
    label = int.from_bytes(one("seal_label"), "big")
    for packet in items["packet"]:
        nonce = label.to_bytes(4, "little") + packet[1:9]
        try:
            out.append("opened " + gcm.decrypt(nonce, packet[9:], packet[:9]).hex())
        except InvalidTag:
            out.append("opened bad")
    # And one sealed here for our Open (counter 7, the other direction's key and label).
    back = AESGCM(one("back_key"))
    header = one("back_type") + (7).to_bytes(8, "little")
    nonce = int.from_bytes(one("back_label"), "big").to_bytes(4, "little") + header[1:]
    out.append("py_packet " + (header + back.encrypt(nonce, one("back_plain"), header)).hex())

    # The key schedules, computed from their description with this library's HKDF.
    secret, rnd = one("secret"), one("client_random")
    out.append("c2s " + hkdf(rnd, secret, one("label_c2s")).hex())
    out.append("s2c " + hkdf(rnd, secret, one("label_s2c")).hex())
    low, high = sorted([one("my_pub"), one("peer_pub")])
    salt = hashlib.sha256(low + high).digest()
    lh, hl = hkdf(salt, secret, one("label_low_high")), hkdf(salt, secret, one("label_high_low"))
    mine_low = one("my_pub") == low
    out.append("peer_send " + (lh if mine_low else hl).hex())
    out.append("peer_recv " + (hl if mine_low else lh).hex())
    # scrypt with the production cost: N = 2^15, r = 8, p = 1 (32 MiB).
    digest = hashlib.scrypt(low + high, salt=one("label_check"), n=1 << 15, r=8, p=1,
                            maxmem=64 << 20, dklen=32)
    n = int.from_bytes(digest[:4], "big") % 1000000
    out.append("check %03d%03d" % (n // 1000, n % 1000))

    with open(sys.argv[2], "w") as f:
        f.write("\n".join(out) + "\n")


if __name__ == "__main__":
    main()
