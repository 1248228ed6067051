"""Per-address locks: ThreadLock within one process, RedisLock across processes.

A lock is taken and released per object address. `ThreadLock` keeps one mutex per
address in the lock object: threads that must exclude each other share one object.
`RedisLock` creates the Redis key named by the address's text (only if it does not
exist) and deletes it on release; every process using that Redis server shares it.
Neither kind expires: a lock stays taken until someone releases it.

The Redis server is REDIS_HOST / REDIS_PORT (default 127.0.0.1:6379); give
REDIS_PASSWORD when it asks for one.

    REDIS_HOST=127.0.0.1 REDIS_PORT=6379 python examples/locks.py
"""
import os
import threading

from orvane_data.lock.implementations.brassock import RedisLock
from orvane_data.lock.implementations.ludderan import ThreadLock
from orvane_utils.models.data_models.address import Address

account = Address(class_name="Account", class_version="1", object_id="acc-1", object_version="7")

# ThreadLock: four threads add to one balance, one at a time.
lock = ThreadLock()
balance = {"value": 0}


def deposit(amount: int) -> None:
    for _ in range(1000):
        if not lock.acquire(account, timeout_ms=5000):  # waits at most 5 s
            raise TimeoutError("the account stayed locked")
        try:
            balance["value"] += amount
        finally:
            lock.release(account)


workers = [threading.Thread(target=deposit, args=(n,)) for n in (1, 2, 3, 4)]
for worker in workers:
    worker.start()
for worker in workers:
    worker.join()
print("thread lock: balance", balance["value"])

# RedisLock: a second lock object (as in another process) finds the key taken.
first, second = RedisLock(), RedisLock()
for redis_lock in (first, second):
    redis_lock.connect(os.environ.get("REDIS_HOST", "127.0.0.1"),
                       port=int(os.environ.get("REDIS_PORT", "6379")),
                       password=os.environ.get("REDIS_PASSWORD") or None)
print("redis lock: first takes it:", first.acquire(account, metadata={"holder": "first"}))
print("redis lock: second, one attempt:", second.acquire(account, blocking=False))
first.release(account)  # deletes the key; any lock object could
print("redis lock: second after release:", second.acquire(account, timeout_ms=1000))
second.release(account)
for redis_lock in (first, second):
    redis_lock.disconnect()
