from . import command as command
from . import encryption as encryption
from . import keymanager as keymanager
from . import utilities as utilities
from .command import decrypt_file as decrypt_file
from .command import encrypt_file as encrypt_file
from .command import generate_keyfile as generate_keyfile
from .encryption import FileEncryptor as FileEncryptor
from .keymanager import KeyInfo as KeyInfo
from .keymanager import KeyManager as KeyManager
from .utilities import b64d as b64d
from .utilities import b64e as b64e
from .utilities import parse_iso as parse_iso
from .utilities import utc_now_iso as utc_now_iso

__all__ = [
    "b64e",
    "b64d",
    "utc_now_iso",
    "parse_iso",
    "KeyInfo",
    "KeyManager",
    "FileEncryptor",
    "generate_keyfile",
    "encrypt_file",
    "decrypt_file",
]
