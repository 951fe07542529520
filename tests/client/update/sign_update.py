"""Signs an update file's signed text with a fresh P-256 key, independently of our code.

Usage: /usr/bin/python3 sign_update.py <signed text>
Prints the public key (X then Y) and the signature (r then s) as hex, one per line.
"""
import sys

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature

key = ec.generate_private_key(ec.SECP256R1())
numbers = key.public_key().public_numbers()
der = key.sign(sys.argv[1].encode("utf-8"), ec.ECDSA(hashes.SHA256()))
r, s = decode_dss_signature(der)
print((numbers.x.to_bytes(32, "big") + numbers.y.to_bytes(32, "big")).hex())
print((r.to_bytes(32, "big") + s.to_bytes(32, "big")).hex())
