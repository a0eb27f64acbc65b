from typing import Optional

from fastapi import FastAPI, UploadFile
from fastapi.responses import StreamingResponse
from pydantic import BaseModel

app: FastAPI
MASTER_KEY_CONTENT: Optional[str]

class GenerateKeyfileRequest(BaseModel):
    password: str
    iterations: int = 200000

class GenerateKeyfileResponse(BaseModel):
    keyfile_content: str
    master_key: str

def base64_encode_bytes(data: bytes) -> str: ...
def base64_decode_string(data: str) -> bytes: ...

# The route handlers; the defaults are the framework's File(...) and Form(None) markers.
async def generate_keyfile(request: GenerateKeyfileRequest) -> GenerateKeyfileResponse: ...
async def encrypt_file(
    file: UploadFile = ...,
    password: Optional[str] = ...,
    keyfile_content: Optional[str] = ...,
    master_key_content: Optional[str] = ...,
) -> StreamingResponse: ...
async def decrypt_file(
    file: UploadFile = ...,
    password: Optional[str] = ...,
    keyfile_content: Optional[str] = ...,
    master_key_content: Optional[str] = ...,
) -> StreamingResponse: ...
async def health_check() -> dict[str, str]: ...
def run() -> None: ...
