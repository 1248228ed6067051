"""Base of the per-address locks."""

from typing import Any, Dict, Optional

from orvane_utils.models.data_models.address import Address


class LockBase:
    """Lock interface: one lock per object address."""

    def connect(self, *args: Any, **kwargs: Any) -> None:
        raise NotImplementedError

    def disconnect(self) -> None:
        raise NotImplementedError

    def acquire(
        self,
        target_address: Address,
        *,
        timeout_ms: int = -1,
        blocking: bool = True,
        metadata: Optional[Dict[str, Any]] = None,
    ) -> bool:
        """Take the lock of ``target_address``; True when this call took it.

        ``timeout_ms`` < 0 waits without limit; ``blocking`` False makes one
        attempt.
        """
        raise NotImplementedError

    def release(self, target_address: Address) -> None:
        raise NotImplementedError
