"""Kelvara: the query-planning core (`Registry`, `system_context`) and the
host library that runs its plans on a database (`kelvara_py.host`) and the
command line (`python -m kelvara_py`).

The core is the extension module `kelvara_py._core`; everything a program
used from `kelvara_py` before the package existed is re-exported here.
"""

from ._core import Registry, system_context

__all__ = ["Registry", "system_context"]
