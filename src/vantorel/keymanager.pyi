from dataclasses import dataclass
from typing import Tuple

@dataclass
class KeyInfo:
    salt: str
    iterations: int
    dklen: int = 32
    prf: str = "PBKDF2-HMAC-SHA256"
    def to_json(self) -> str: ...
    @staticmethod
    def from_json(js: str) -> KeyInfo: ...

class KeyManager:
    @staticmethod
    def generate_keyinfo(password: str, iterations: int = 200000, dklen: int = 32) -> Tuple[KeyInfo, bytes]: ...
    @staticmethod
    def derive_key(password: str, keyinfo: KeyInfo) -> bytes: ...
