import io
from typing import Any, Dict, Literal, Optional, overload

class FileEncryptor:
    # `output_path` may be None (or empty) for no file: the service encrypts in memory so.
    @staticmethod
    def encrypt_file_to_package(
        input_path: str | io.BytesIO, output_path: Optional[str], master_key: bytes
    ) -> Dict[str, Any]: ...
    @staticmethod
    def decrypt_package_to_memory(package: Dict[str, Any], master_key: bytes) -> bytes: ...
    @staticmethod
    def load_package_from_file(path: str) -> Dict[str, Any]: ...
    # The result is bytes, or an io.BytesIO over them when `return_bytes_io` is true.
    @overload
    @staticmethod
    def decrypt_file_with_keyfile(
        encrypted_path: str,
        keyfile_content: Optional[str] = None,
        password: Optional[str] = None,
        return_bytes_io: Literal[False] = False,
        master_key_content: Optional[str] = None,
        master_key_file: Optional[str] = None,
    ) -> bytes: ...
    @overload
    @staticmethod
    def decrypt_file_with_keyfile(
        encrypted_path: str,
        keyfile_content: Optional[str],
        password: Optional[str],
        return_bytes_io: Literal[True],
        master_key_content: Optional[str] = None,
        master_key_file: Optional[str] = None,
    ) -> io.BytesIO: ...
    @overload
    @staticmethod
    def decrypt_file_with_keyfile(
        encrypted_path: str,
        keyfile_content: Optional[str] = None,
        password: Optional[str] = None,
        *,
        return_bytes_io: Literal[True],
        master_key_content: Optional[str] = None,
        master_key_file: Optional[str] = None,
    ) -> io.BytesIO: ...
    @overload
    @staticmethod
    def decrypt_file_with_keyfile(
        encrypted_path: str,
        keyfile_content: Optional[str] = None,
        password: Optional[str] = None,
        return_bytes_io: bool = False,
        master_key_content: Optional[str] = None,
        master_key_file: Optional[str] = None,
    ) -> bytes | io.BytesIO: ...
