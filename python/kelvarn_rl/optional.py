"""What a missing optional dependency says: torch is installed by the user (the build for the platform), so a
command that needs it and finds none says how to get it, instead of a bare ModuleNotFoundError."""

from __future__ import annotations

TORCH_INSTALL = "pip install torch==2.13.0 --index-url https://download.pytorch.org/whl/cpu"


class TorchMissing(ModuleNotFoundError):
    """torch is not installed, and `purpose` needs it."""

    def __init__(self, purpose: str) -> None:
        super().__init__(f"{purpose} needs PyTorch, which is not installed here: install the torch build for your "
                         f"platform first (pytorch.org's install page gives the command), for example the CPU build "
                         f"with `{TORCH_INSTALL}`", name="torch")


def require_torch(purpose: str) -> None:
    """Imports torch, or raises TorchMissing for `purpose` ("the arena's agent 'net'", say)."""
    try:
        import torch  # noqa: F401
    except ImportError:
        raise TorchMissing(purpose) from None
