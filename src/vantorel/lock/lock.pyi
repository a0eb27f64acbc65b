import io
from importlib import resources as resources
from typing import Literal, Optional, overload

from vantorel import FileEncryptor as FileEncryptor

MASTER_KEY_CONTENT: Optional[str]

# The default path is the installed content.lock.enc. The result is an io.BytesIO over
# the plaintext, or the bytes themselves when `return_bytes_io` is false.
@overload
def unlock_file(
    encrypted_file_path: str = ..., master_key_content: Optional[str] = None, return_bytes_io: Literal[True] = True
) -> io.BytesIO: ...
@overload
def unlock_file(encrypted_file_path: str, master_key_content: Optional[str], return_bytes_io: Literal[False]) -> bytes: ...
@overload
def unlock_file(
    encrypted_file_path: str = ..., master_key_content: Optional[str] = None, *, return_bytes_io: Literal[False]
) -> bytes: ...
@overload
def unlock_file(
    encrypted_file_path: str = ..., master_key_content: Optional[str] = None, return_bytes_io: bool = True
) -> io.BytesIO | bytes: ...
