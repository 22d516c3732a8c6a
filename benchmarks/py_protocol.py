"""The baseline for the upload benchmark: the build protocol written the plain
Python way, an aiohttp client and a FastAPI/uvicorn server with PyCryptodome
tokens. Run as a script:

    py_protocol.py server PORT WORKDIR
    py_protocol.py client SOURCES NAME VERSION URL

The server's build route records the request and builds nothing; the
benchmark measures the upload.
"""

import asyncio
import base64
import json
import os
import sys
import time
import uuid

from bench_support import vm_hwm_bytes
from Crypto.Cipher import AES

KEY = b"Xq7Rb2LmWv9TzK4pHs1NcYe8UfJa3GdQ"
CHUNK_SIZE = 1048576
MAX_CONCURRENCY = 5


def encrypt(data):
    cipher = AES.new(KEY, AES.MODE_GCM)
    ct, tag = cipher.encrypt_and_digest(json.dumps(data).encode())
    return base64.b64encode(cipher.nonce + tag + ct).decode()


def decrypt(token):
    raw = base64.b64decode(token)
    cipher = AES.new(KEY, AES.MODE_GCM, nonce=raw[:16])
    return json.loads(cipher.decrypt_and_verify(raw[32:], raw[16:32]).decode())


def scan(root):
    root = os.path.abspath(root)
    result, stack = {}, [(root, os.path.basename(root))]
    while stack:
        path, key = stack.pop()
        files = []
        for name in os.listdir(path):
            full = os.path.join(path, name)
            if os.path.isfile(full):
                if name != "setup.py":
                    files.append(name)
            elif os.path.isdir(full) and name != "__pycache__":
                stack.append((full, os.path.join(key, name)))
        result[key] = files
    return result


async def send_app(sources, name, version, url, config):
    import aiohttp

    pack_name = name + version.replace(".", "")
    base = os.path.dirname(os.path.abspath(sources))
    sem = asyncio.Semaphore(MAX_CONCURRENCY)

    async def post(session, route, payload):
        async with session.post(url + route, json={"data": encrypt(payload)}) as r:
            if r.status != 200:
                print(await r.text())
            return r.status == 200

    async def chunk(session, dirs, file_id, start, data, total):
        async with sem:
            ok = await post(session, "/kelvor_build/fastapi/chunk", {
                "pack_name": pack_name, "dir_path": dirs, "file_id": file_id, "offset": start,
                "chunk": base64.b64encode(data).decode(), "total": total})
            return len(data) if ok else 0

    async with aiohttp.ClientSession() as session:
        for dirs, files in scan(sources).items():
            for file_name in files:
                file_id = uuid.uuid4().hex
                path = os.path.join(base, dirs, file_name)
                total = os.path.getsize(path)
                tasks, offset = [], 0
                with open(path, "rb") as f:
                    while data := f.read(CHUNK_SIZE):
                        tasks.append(chunk(session, dirs, file_id, offset, data, total))
                        offset += len(data)
                if 0 in await asyncio.gather(*tasks):
                    return False
                await post(session, "/kelvor_build/fastapi/merge", {
                    "pack_name": pack_name, "dir_path": dirs, "file_id": file_id, "file_name": file_name})
        return await post(session, "/kelvor_build/fastapi/build",
                          {"pack_name": pack_name, "dir_path": name, "config": config})


def serve(port, workdir):
    import uvicorn
    from fastapi import FastAPI, Request

    app = FastAPI()
    root = os.path.join(workdir, "fastapi_build_work")
    os.makedirs(root, exist_ok=True)

    @app.get("/")
    def index():
        return {"message": "build api ready"}

    @app.post("/kelvor_build/fastapi/chunk")
    async def build_chunk(request: Request):
        p = decrypt((await request.json()).get("data"))
        folder = os.path.join(root, p["pack_name"], p["dir_path"])
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, p["file_id"] + ".part")
        with open(path, "r+b" if os.path.exists(path) else "wb") as f:
            f.seek(p["offset"])
            f.write(base64.b64decode(p["chunk"]))
        return {"status": "ok", "received": p["file_id"], "total": p["total"]}

    @app.post("/kelvor_build/fastapi/merge")
    async def build_merge(request: Request):
        p = decrypt((await request.json()).get("data"))
        folder = os.path.join(root, p["pack_name"], p["dir_path"])
        os.replace(os.path.join(folder, p["file_id"] + ".part"), os.path.join(folder, p["file_name"]))
        return {"status": "ok"}

    @app.post("/kelvor_build/fastapi/build")
    async def build_build(request: Request):
        decrypt((await request.json()).get("data"))
        return {"status": "ok"}

    uvicorn.run(app, host="127.0.0.1", port=port, reload=False, log_level="warning")


if __name__ == "__main__":
    if sys.argv[1] == "server":
        serve(int(sys.argv[2]), sys.argv[3])
    else:
        sources, name, version, url = sys.argv[2:6]
        t0 = time.perf_counter()
        ok = asyncio.run(send_app(sources, name, version, url, {"name": name, "url_config": []}))
        elapsed = time.perf_counter() - t0
        print(json.dumps({"ok": ok, "seconds": elapsed, "peak_bytes": vm_hwm_bytes()}))
