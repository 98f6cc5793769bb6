#!/usr/bin/python3
"""Reads a Korvel snapshot repository with nothing of Korvel's code, as an independent check of
what the panel writes: every sealed file is a backup stream (AES-256-GCM chunks) around gzip data,
every blob's name is the HMAC-SHA256 of its content under the backup key, and every length that a
manifest records for a blob is the blob's length.

usage: snapshot_repo_check.py <repository folder> <backup key as hex>
Prints "ok <blobs> blobs <manifests> manifests" and exits 0, or names the first fault and exits 1.
"""
import gzip
import hashlib
import hmac
import json
import os
import struct
import sys

from cryptography.exceptions import InvalidTag
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

MAGIC = b"KRVLBK1\n"
CHUNK = 1 << 20
KEY_PROOF_LABEL = b"korvel snapshot key proof"


def unseal(key, data, name):
    if data[:8] != MAGIC:
        raise ValueError(f"{name}: not a backup stream")
    prefix, pos, index, out = data[8:16], 16, 0, bytearray()
    aead = AESGCM(key)
    while True:
        if pos + 4 > len(data):
            raise ValueError(f"{name}: truncated")
        (size,) = struct.unpack(">I", data[pos:pos + 4])
        pos += 4
        if size > CHUNK:
            raise ValueError(f"{name}: chunk of {size} bytes")
        sealed = data[pos:pos + size + 16]
        pos += size + 16
        if len(sealed) != size + 16:
            raise ValueError(f"{name}: truncated")
        nonce = prefix + struct.pack(">I", index)
        plain, final = None, False
        for aad, is_final in ((b"\x01", True), (b"\x00", False)):
            try:
                plain, final = aead.decrypt(nonce, sealed, aad), is_final
                break
            except InvalidTag:
                continue
        if plain is None:
            raise ValueError(f"{name}: chunk {index} fails authentication")
        out += plain
        if final:
            return bytes(out)
        if size != CHUNK:
            raise ValueError(f"{name}: inner chunk {index} is not full")
        index += 1


def open_sealed(key, path):
    with open(path, "rb") as f:
        compressed = unseal(key, f.read(), path)
    if compressed[:2] != b"\x1f\x8b":
        raise ValueError(f"{path}: not gzip data")
    return gzip.decompress(compressed)  # reads every member


def main():
    root, key = sys.argv[1], bytes.fromhex(sys.argv[2])
    with open(os.path.join(root, "repo.json"), encoding="utf-8") as f:
        info = json.load(f)
    proof = hmac.new(key, KEY_PROOF_LABEL, hashlib.sha256).hexdigest()
    if info.get("format") != 1 or info.get("keyCheck") != proof:
        raise ValueError(f"repo.json: format {info.get('format')}, key proof {info.get('keyCheck')}")

    lengths = {}
    blob_root = os.path.join(root, "blobs")
    for folder in sorted(os.listdir(blob_root)) if os.path.isdir(blob_root) else []:
        for name in sorted(os.listdir(os.path.join(blob_root, folder))):
            if ".part-" in name:
                continue
            content = open_sealed(key, os.path.join(blob_root, folder, name))
            digest = hmac.new(key, content, hashlib.sha256).hexdigest()
            if digest != name or folder != name[:2]:
                raise ValueError(f"blob {folder}/{name}: content hashes to {digest}")
            lengths[name] = len(content)

    manifests = 0
    for folder, _, files in os.walk(os.path.join(root, "snapshots")):
        for name in sorted(files):
            if not name.endswith(".json.enc") or ".part-" in name:
                continue
            manifest = json.loads(open_sealed(key, os.path.join(folder, name)))
            manifests += 1
            records = [(n.get("b"), n.get("s", 0)) for n in manifest["nodes"] or [] if n.get("b")]
            records += [(d["blob"], d["size"]) for d in manifest.get("databases", [])]
            for blob, size in records:
                if lengths.get(blob) != size:
                    raise ValueError(f"{name}: blob {blob} has {lengths.get(blob)} bytes, manifest says {size}")
    print(f"ok {len(lengths)} blobs {manifests} manifests")


if __name__ == "__main__":
    try:
        main()
    except (ValueError, OSError, KeyError, json.JSONDecodeError) as fault:
        print(f"fault: {fault}")
        sys.exit(1)
