# Types of _replay: replay of a recorded move with quillon-sim play.
import os
from typing import Mapping, Optional, Union

from ._errors import QuillonError

SIM_ENVIRONMENT: str

class ReplayError(QuillonError, RuntimeError): ...

def play(
    file: Union[str, "os.PathLike[str]"],
    slot: int,
    speed: float = ...,
    loop: bool = ...,
    channels: Optional[Mapping[Union[str, int], int]] = ...,
) -> str: ...
