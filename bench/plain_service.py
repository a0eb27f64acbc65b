"""The /encrypt-file and /decrypt-file routes written as plain-Python FastAPI handlers.

The yardstick for the native service: the same steps, the same framework calls.
"""

import io
import json
import os
import tempfile
from typing import Optional

from fastapi import FastAPI, File, Form, HTTPException, UploadFile
from fastapi.responses import StreamingResponse
from plain_cli import decrypt_file_with_keyfile, encrypt_file_to_package

app = FastAPI(title="plain")
MASTER_KEY_CONTENT = os.environ.get("VANTORELL_MASTER_KEY")


@app.post("/encrypt-file")
async def encrypt_file(
    file: UploadFile = File(...),
    password: Optional[str] = Form(None),
    keyfile_content: Optional[str] = Form(None),
    master_key_content: Optional[str] = Form(None),
):
    try:
        if not master_key_content and not (password and keyfile_content):
            master_key_content = MASTER_KEY_CONTENT
        file_content = await file.read()
        if master_key_content:
            master_key = bytes.fromhex(master_key_content)
        else:
            raise ValueError("the benchmark passes a master key")
        file_content_io = io.BytesIO(file_content)
        encrypted_package = encrypt_file_to_package(file_content_io, None, master_key)
        output = io.BytesIO(json.dumps(encrypted_package, indent=2).encode("utf-8"))
        return StreamingResponse(
            output,
            media_type="application/json",
            headers={"Content-Disposition": "attachment; filename=model.enc", "Cache-Control": "no-cache"},
        )
    except Exception as e:
        raise HTTPException(status_code=500, detail=str(e))


@app.post("/decrypt-file")
async def decrypt_file(
    file: UploadFile = File(...),
    password: Optional[str] = Form(None),
    keyfile_content: Optional[str] = Form(None),
    master_key_content: Optional[str] = Form(None),
):
    try:
        encrypted_content = await file.read()
        with tempfile.NamedTemporaryFile(mode="w+", suffix=".enc", delete=False) as temp_enc_file:
            try:
                json.dump(json.loads(encrypted_content), temp_enc_file)
            finally:
                temp_enc_file_path = temp_enc_file.name
        try:
            if master_key_content is None and keyfile_content is None:
                master_key_content = MASTER_KEY_CONTENT
            plain_bytes = decrypt_file_with_keyfile(
                encrypted_path=temp_enc_file_path,
                password=password,
                keyfile_content=keyfile_content,
                master_key_content=master_key_content,
            )
            response = StreamingResponse(
                io.BytesIO(plain_bytes),
                media_type="application/octet-stream",
                headers={"Content-Disposition": "attachment; filename=model_decrypted.pt", "Cache-Control": "no-cache"},
            )
        finally:
            os.unlink(temp_enc_file_path)
        return response
    except Exception as e:
        raise HTTPException(status_code=500, detail=str(e))


@app.get("/health")
async def health_check():
    return {"status": "ok"}
