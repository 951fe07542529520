#!/usr/bin/env python3
"""Writes the starting inputs of the fuzz targets into fuzz/seeds/<target>/.

Each seed is a small, well-formed input in the layout its target documents at the top of its
source file (records, length bytes, packet kinds), so that a campaign starts from inputs that
already pass the first checks. Run it again after changing a target's input layout:

    python3 fuzz/seeds/make_seeds.py

Seeds it does not write (those that came from earlier campaigns) are left alone; the files it
writes are named after what they show and are replaced on every run.
"""
import os
import struct
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))

# A point of the P-256 curve (the generator), 64 bytes X then Y: keys in seeds must be real.
P256_G = bytes.fromhex(
    "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
    "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5")
KEY_HEX = P256_G.hex().upper()


def write(target, name, data):
    folder = os.path.join(HERE, target)
    os.makedirs(folder, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def u16le(v):
    return struct.pack("<H", v)


def u32le(v):
    return struct.pack("<I", v)


# ------------------------------------------------------------------ text parsers

def base_seeds():
    for name, text in [("lower", "00ff7f80deadbeef"), ("upper", "DEADBEEF0A"), ("odd", "abc"),
                       ("not_hex", "0g")]:
        write("HexFuzz", name, text)
    for name, text in [("padded_one", "TWE="), ("padded_two", "TQ=="), ("plain", "TWFueSBoYW5kcw"),
                       ("line_break", "TWFu\nTWFu"), ("url_alphabet", "-_-_"), ("empty", "")]:
        write("Base64Fuzz", name, text)
    write("IniFuzz", "settings",
          "; Kelvo Out settings\r\n[Relay]\r\nHost=relay.example.org\r\nPort=47800\r\nTcpPorts=8443,443,80\r\n"
          "\r\n[Session]\r\nQuality = 3\r\nUnattended=true\r\nName=\"  quoted  \"\r\n"
          "[Empty]\r\n[Relay]\r\nHost=second\r\nbroken line\r\n=no name\r\n")
    write("IniFuzz", "odd_sections", "[a]]\n[ b ]\nk=v\n[]\n[\n#comment\n k = v = w \nK=upper\n")
    write("SanitizeTextFuzz", "mixed",
          "Hello\tworld\r\n\x1b[31mred\x1b[0m \u202eevil\u202c caf\u00e9 \U0001F600 \x7f end".encode())
    write("SanitizeTextFuzz", "bad_utf8", b"ok \xc3\x28 \xe2\x82 \xf0\x9f\x98 \xff\xfe \xed\xa0\x80 \xc0\xaf")


# ------------------------------------------------------------------ screen updates

def update_body(w, h, tiles):
    body = u16le(w) + u16le(h) + u16le(len(tiles))
    for x, y, tw, th, colour in tiles:
        body += u16le(x) + u16le(y) + u16le(tw) + u16le(th) + bytes(colour) * (tw * th)
    return body


def screen_update_seeds():
    # An odd first byte: the target compresses the rest itself.
    write("kelvo_fuzz_screen_update", "two_tiles",
          b"\x01" + update_body(100, 70, [(64, 64, 36, 6, (10, 20, 30)), (0, 0, 4, 4, (1, 2, 3))]))
    write("kelvo_fuzz_screen_update", "edge_tile", b"\x01" + update_body(130, 66, [(128, 64, 2, 2, (9, 9, 9))]))
    write("kelvo_fuzz_screen_update", "compressed", b"\x00" + zlib.compress(
        update_body(64, 64, [(0, 0, 8, 8, (5, 6, 7)), (8, 8, 8, 8, (7, 6, 5))]), 6))


# ------------------------------------------------------------------ crypto and handshakes

def crypto_seeds():
    # Odd first byte: the rest is XORed over a genuine key file (zeros keep it genuine).
    write("FuzzKeyImport", "genuine", b"\x01" + bytes(104))
    write("FuzzKeyImport", "genuine_cut", b"\x03" + bytes(4))
    write("FuzzKeyImport", "public_point", b"\x00" + P256_G)
    write("FuzzKeyImport", "public_wrong_y", b"\x00" + P256_G[:63] + b"\x00")
    # Odd first byte: a genuine packet with counter and body from the input.
    write("FuzzSecureChannelOpen", "genuine", b"\x01" + struct.pack("<Q", 1) + b"hello partner")
    write("FuzzSecureChannelOpen", "raw", b"\x00" + bytes([0x15]) + struct.pack("<Q", 7) + bytes(16 + 5))
    request = bytes([0x10, 0x01]) + P256_G + bytes(range(16))
    write("FuzzHandshake", "request", request)
    write("FuzzHandshake", "reply", bytes([0x11, 0x01]) + P256_G + P256_G + bytes(64))
    frames = b"".join(struct.pack(">H", len(p)) + p for p in [b"\x10" * 82, b"\x12hello", b"\x14\xc0" + bytes(300)])
    pieces = b""
    for at in range(0, len(frames), 50):
        piece = frames[at:at + 50]
        pieces += bytes([len(piece) - 1]) + piece
    write("FuzzFrameReader", "three_frames_relay", b"\x00" + pieces)
    write("FuzzFrameReader", "large_frame_client", b"\x01" + bytes([3]) + struct.pack(">H", 5000) + b"ab")


# ------------------------------------------------------------------ session packets

def frame_record(packet, step=10, keep_kind=False):
    """One record of the frames targets: time step, 16-bit length, packet."""
    return bytes([step | (0x80 if keep_kind else 0)]) + u16le(len(packet)) + packet


def frames_seeds():
    chunks = b""
    for frame in (1, 2, 3):
        for index in range(3):
            data = bytes([frame * 16 + index]) * (1200 if index < 2 else 77)
            chunks += frame_record(bytes([139]) + u32le(frame) + u16le(index) + u16le(3) + u32le(1) + data)
    chunks += frame_record(bytes([129]) + u32le(9) + u16le(0) + u16le(1) + b"single", keep_kind=True)
    write("frames_Chunk_fuzz", "three_frames", chunks)
    write("frames_Chunk_fuzz", "gap_then_fill",
          frame_record(bytes([139]) + u32le(2) + u16le(0) + u16le(1) + u32le(1) + b"later", step=50)
          + frame_record(bytes([139]) + u32le(1) + u16le(1) + u16le(2) + u32le(1) + b"b", step=127)
          + frame_record(bytes([139]) + u32le(1) + u16le(0) + u16le(2) + u32le(1) + b"a", step=5))
    write("frames_Ack_fuzz", "in_order", b"".join(frame_record(bytes([130]) + u32le(i), 20) for i in (1, 2, 3, 4)))
    write("frames_Ack_fuzz", "unknown_and_repeat",
          b"".join(frame_record(bytes([130]) + u32le(i), 120) for i in (4, 99, 4, 0)))
    write("frames_Nack_fuzz", "missing_chunks",
          frame_record(bytes([131]) + u32le(3) + u16le(3) + u16le(0) + u16le(7) + u16le(39))
          + frame_record(bytes([131]) + u32le(2) + u16le(1) + u16le(0), 100)
          + frame_record(bytes([131]) + u32le(3) + u16le(2) + u16le(40) + u16le(65535), 60))
    msgs = b""
    for seq in range(1, 6):
        msgs += frame_record(bytes([136]) + u32le(seq * 2) + bytes([1, 1 if seq < 5 else 0]) + b"part %d" % seq)
    msgs += frame_record(bytes([137]) + u32le(31), 100)
    write("frames_Msg_fuzz", "messages_and_ack", msgs)
    events = b""
    for seq in range(1, 5):
        events += u32le(seq) + bytes([seq % 3]) + u16le(100 + seq) + u16le(200) + u32le(seq * 7)
    write("frames_Input_fuzz", "four_events",
          frame_record(bytes([132, 4]) + events) + frame_record(bytes([132, 1]) + events[13:26], 40)
          + frame_record(bytes([133]) + u32le(60), 10, keep_kind=True))


# ------------------------------------------------------------------ relay core

SEAL_A, SEAL_B, RAW_A, RAW_B, STRANGER, DATA_A, DATA_B, SHAKE = range(8)


def relay_record(action, data=b"", step=0, tick=False, variant=False):
    """One record of relay_core_fuzz: see the layout at the top of RelayCoreFuzz.cpp."""
    if isinstance(data, str):
        data = data.encode()
    control = action | (0x08 if variant else 0) | (step << 4) | (0x80 if tick else 0)
    if len(data) < 128:
        return bytes([control, len(data)]) + data
    # Longer records count in steps of 32: texts are padded with spaces, datagrams with zeros.
    data = data + (b" " if action in (SEAL_A, SEAL_B) else b"\0") * (-(len(data) - 128) % 32)
    return bytes([control, 128 + (len(data) - 128) // 32]) + data


def relay_seeds():
    t = relay_record
    write("relay_core_fuzz", "introduction_and_forwarding", b"".join([
        t(SEAL_B, "CONNECT $A 192.168.7.10 5001 " + KEY_HEX, step=1),
        t(DATA_B, b"\x80" * 40, step=1), t(DATA_A, b"\x81" * 120, step=1), t(DATA_A, b"\x82" * 8),
        t(SEAL_A, "SESSION START $B H"), t(SEAL_B, "SESSION START $A V"),
        t(DATA_B, b"frame" * 50, step=3), t(SEAL_A, "PING 17", step=2),
        t(SEAL_A, "SESSION END", step=4), t(SEAL_B, "SESSION END"), t(SEAL_B, "BYE", tick=True)]))
    write("relay_core_fuzz", "pins_and_ids", b"".join([
        t(SEAL_A, "PIN 512345678 " + "ab" * 32), t(SEAL_B, "PIN 512345678 " + "cd" * 32),
        t(SEAL_B, "PIN $A " + "ab" * 32), t(SEAL_A, "UNPIN"), t(SEAL_A, "HELLO 512345678 10.0.0.7 1 " + KEY_HEX),
        t(SEAL_B, "CONNECT 512345678 10.0.0.8 2 " + KEY_HEX), t(SEAL_B, "CONNECT 111111111 10.0.0.8 2 " + KEY_HEX),
        t(SEAL_A, "PING x", step=6, tick=True), t(SEAL_B, "PING y", step=6, tick=True)]))
    write("relay_core_fuzz", "stores", b"".join(t(SEAL_A, c) for c in [
        "BOOKPUT " + "11" * 16 + " 5 0 1 cGFydA==", "BOOKGET " + "11" * 16, "BOOKPAIR PUT " + "22" * 16 + " blob",
        "BOOKPAIR GET " + "22" * 16, "LOGOGET", "FEEDBACK m1 0 1 aGk=", "REPORT m2 0 1 aGk=", "WHAT", ""]))
    write("relay_core_fuzz", "handshakes_and_strangers", b"".join([
        t(SHAKE), t(SHAKE, variant=True), t(STRANGER, b"\x12" + bytes(40)),
        t(STRANGER, b"\x10\x01" + P256_G + bytes(16), variant=True),
        t(RAW_A, b"\x12" + bytes(60)), t(RAW_A, b"\x12" + bytes(60)), t(RAW_A, b"\x12" + bytes(60)),
        t(RAW_B, b"\x14\xc0abc"), t(SEAL_A, "PING after", step=5, tick=True),
        t(SEAL_B, "PING timeout", step=5, tick=True), t(SHAKE, step=7, tick=True),
        t(SEAL_A, "HELLO 0 192.168.7.9 5000 " + KEY_HEX + " 10.0.0.250 0")]))


# ------------------------------------------------------------------ relay client

def client_record(op, arg=0, data=b"", long=False):
    """One record of kelvo_client_fuzz: op in the low four bits, arg in the next three."""
    if isinstance(data, str):
        data = data.encode()
    if long:
        data = data + bytes(-len(data) % 16)
    elif len(data) > 255:
        return client_record(op, arg, data, long=True)
    return bytes([op | (arg << 4) | (0x80 if long else 0), len(data) // 16 if long else len(data)]) + data


def client_seeds():
    c = client_record
    COMMAND, RAW, FOREIGN, INTRODUCE, RELAYED, DIRECT, DATA, TIME, USER, TCP, SILENT = 0, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11
    registration = [c(COMMAND, 0, "PORTS 47800 8443,443,80"), c(COMMAND, 0, "BRAND - 0 -"),
                    c(TIME, 4, b"\x05"), c(USER, 4), c(TIME, 0, b"\x20")]
    session = [c(INTRODUCE, 1), c(RELAYED, 1, "512000099"), c(DIRECT, 2), c(TIME, 0, b"\x10"),
               c(RELAYED, 2), c(TIME, 0, b"\x30")]
    data = []
    for i in range(12):
        data.append(c(DATA, i & 1, bytes([0x81 + i % 8]) * (64 + 90 * i), long=i % 3 == 0))
        data.append(c(USER, 2, "message %d with some words" % i))
        data.append(c(DIRECT if i & 1 else RELAYED, 3, "text from the partner %d" % i))
        data.append(c(USER, 3, bytes([0x85]) * (30 + 10 * i)))
        data.append(c(TIME, 0, bytes([i * 7 + 3])))
    ending = [c(COMMAND, 0, "PARTNER GONE 512000099"), c(TIME, 4, b"\x03"), c(USER, 0),
              c(COMMAND, 0, "ERR UNKNOWN_ID"), c(USER, 0, "512000099"), c(INTRODUCE, 2),
              c(DIRECT, 1, "512000099"), c(RELAYED, 4), c(TIME, 4, b"\x1e"), c(USER, 1), c(USER, 7)]
    write("kelvo_client_fuzz", "long_session", b"".join(registration + session + data + ending))
    fallback = [c(SILENT, 1), c(TIME, 4, b"\x0a"), c(TCP, 1), c(TIME, 0, b"\x40"), c(TCP, 2),
                c(TIME, 4, b"\x02"), c(COMMAND, 0, "PORTS 47800 443"), c(USER, 0), c(INTRODUCE, 2),
                c(RELAYED, 1, "512000099"), c(RELAYED, 2)]
    for i in range(8):
        fallback.append(c(DATA, 1, bytes([0x90 + i]) * 700, long=True))
        fallback.append(c(TIME, 0, b"\x08"))
    fallback += [c(TCP, 3), c(TIME, 4, b"\x05"), c(SILENT, 0), c(TIME, 4, b"\x3c"), c(USER, 4),
                 c(COMMAND, 0, "PONG 1 1.4 2 00:00:05")]
    write("kelvo_client_fuzz", "tcp_fallback_session", b"".join(fallback))
    ids = [c(USER, 5, "512000001"), c(COMMAND, 0, "PIN OK 512000001"), c(COMMAND, 0, "ID 512000001 pinned"),
           c(USER, 6), c(COMMAND, 0, "UNPIN OK"), c(COMMAND, 0, "ID 512000777 600"), c(TIME, 4, b"\xff"),
           c(TIME, 4, b"\xff"), c(TIME, 4, b"\xff"), c(COMMAND, 0, "ID 512000778 599"), c(RAW, 0, b"\x13"),
           c(TIME, 0, b"\x05"), c(FOREIGN, 1, "PUNCH 512000099"), c(FOREIGN, 0, b"\x13"),
           c(COMMAND, 0, "ERR RATE_LIMIT"), c(COMMAND, 0, "ERR PIN TAKEN")]
    write("kelvo_client_fuzz", "ids_and_renewals", b"".join(registration + ids))


# ------------------------------------------------------------------ update files and video

def update_seeds():
    body = ("KELVOUPDATE1\r\nbuild=1234\r\nsize=987654\r\nsha256=" + "0123456789abcdef" * 4 +
            "\r\nurl=https://updates.example/kelvo/Kelvo\r\nsig=" + "ab" * 64 + "\r\n")
    write("FuzzUpdateFile", "badly_signed", body)
    write("FuzzUpdateFile", "twenty_digits", body.replace("987654", "18446744073709551617"))
    settings = b"[Relay]\r\nHost=relay.example.org\r\nPort=47800\r\n"
    program = b"\x7fELF" + bytes(60)
    write("FuzzSettingsTrailer", "with_settings", program + settings + u32le(len(settings)) + b"KELVOCFG")
    write("FuzzSettingsTrailer", "count_too_large", program + u32le(1000) + b"KELVOCFG")
    write("FuzzSettingsTrailer", "empty_settings", program + u32le(0) + b"KELVOCFG")


class BitWriter:
    def __init__(self):
        self.bits = []

    def put(self, value, count):
        self.bits += [(value >> i) & 1 for i in range(count - 1, -1, -1)]

    def ue(self, value):
        x = value + 1
        self.put(0, x.bit_length() - 1)
        self.put(x, x.bit_length())

    def done(self):
        self.bits.append(1)
        while len(self.bits) % 8:
            self.bits.append(0)
        raw = bytes(int("".join(map(str, self.bits[i:i + 8])), 2) for i in range(0, len(self.bits), 8))
        out, zeros = bytearray(), 0
        for b in raw:  # emulation prevention
            if zeros >= 2 and b <= 3:
                out.append(3)
                zeros = 0
            out.append(b)
            zeros = zeros + 1 if b == 0 else 0
        return bytes(out)


def video_seeds():
    # A high-profile sequence parameter set whose first scaling-list delta is 2^31 - 1.
    w = BitWriter()
    w.put(0x67, 8)
    w.put(100, 8)
    w.put(0, 8)
    w.put(40, 8)
    w.ue(0)
    w.ue(1)      # 4:2:0
    w.ue(0)
    w.ue(0)
    w.put(0, 1)
    w.put(1, 1)  # scaling matrices present
    w.put(1, 1)  # the first list is present
    w.ue(0xFFFFFFFD)
    for _ in range(7):
        w.put(0, 1)
    w.ue(0)
    w.ue(0)
    w.ue(2)
    w.ue(1)
    w.put(0, 1)
    w.ue(7)
    w.ue(5)
    w.put(1, 1)
    write("VideoStreamFuzz", "sps_scaling_delta_overflow", b"\x00\x00\x00\x01" + w.done())


if __name__ == "__main__":
    base_seeds()
    screen_update_seeds()
    crypto_seeds()
    frames_seeds()
    relay_seeds()
    client_seeds()
    update_seeds()
    video_seeds()
