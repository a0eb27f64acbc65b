from . import lock as lock
from .lock import unlock_file as unlock_file
