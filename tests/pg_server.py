"""A throw-away PostgreSQL server for the tests.

The server runs from Debian's binaries in a new data directory under a private
temporary directory: UTF8 encoding, listening on a free loopback port only, its Unix
socket in that directory. PostgreSQL refuses to run as root, so when the tests run as
root, initdb and the server run as the ``postgres`` user.

Logins: the superuser ``postgres`` over the Unix socket only (trust; the socket's
directory is private), and a test user with a random password over TCP (SCRAM), owner
of the test database. ``environ()`` gives the ``POSTGRES_*`` variables for that user.

The server is stopped by ``stop()``, at interpreter exit (atexit), and, should the
test process die without either (SIGKILL), by the kernel: it gets SIGINT (a fast
shutdown) when the thread that started it ends.
"""
import atexit
import ctypes
import os
import pwd
import secrets
import shutil
import signal
import socket
import subprocess
import tempfile
import time
from pathlib import Path

PG_BIN = Path(os.environ.get("ORVANE_PG_BIN", "/usr/lib/postgresql/15/bin"))
_PR_SET_PDEATHSIG = 1


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def _server_user():
    """The account the server runs as: ``postgres`` for root, else the caller."""
    if os.geteuid() != 0:
        return None
    return pwd.getpwnam("postgres")


def _drop_privileges(account, death_signal=None):
    """A preexec function: become ``account`` (when given), then ask the kernel for
    ``death_signal`` when the parent thread ends. The order matters: a change of
    credentials clears the parent-death signal."""
    def run():
        if account is not None:
            os.setgid(account.pw_gid)
            os.initgroups(account.pw_name, account.pw_gid)
            os.setuid(account.pw_uid)
        if death_signal is not None:
            libc = ctypes.CDLL(None, use_errno=True)
            libc.prctl(_PR_SET_PDEATHSIG, int(death_signal), 0, 0, 0)
        if os.getppid() == 1:  # the parent is already gone
            os._exit(1)
    return run


class PgServer:
    """One PostgreSQL server; ``start()`` makes it ready with a test database."""

    user = "orvane_test"
    database = "orvane_test"

    def __init__(self):
        self.directory = None
        self.port = None
        self.password = secrets.token_urlsafe(18)
        self.process = None
        self._account = _server_user()

    # ---- set-up ---------------------------------------------------------------
    @property
    def data_dir(self) -> Path:
        return self.directory / "data"

    @property
    def socket_dir(self) -> str:
        return str(self.directory)

    def _run_as_server_user(self, *cmd, **kwargs):
        return subprocess.run([str(c) for c in cmd], preexec_fn=_drop_privileges(self._account),
                              capture_output=True, text=True, **kwargs)

    def _initdb(self):
        result = self._run_as_server_user(
            PG_BIN / "initdb", "-D", self.data_dir, "-U", "postgres", "-E", "UTF8",
            "--locale=C.UTF-8", "--auth-local=trust", "--auth-host=scram-sha-256",
            "--no-sync", cwd=self.directory)
        if result.returncode != 0:
            raise RuntimeError(f"initdb failed:\n{result.stdout}\n{result.stderr}")
        # Loopback TCP only, with passwords; the socket stays trusted for set-up.
        (self.data_dir / "pg_hba.conf").write_text(
            "local all postgres trust\n"
            "host all all 127.0.0.1/32 scram-sha-256\n")

    def _command(self):
        return [str(PG_BIN / "postgres"), "-D", str(self.data_dir), "-p", str(self.port),
                "-c", "listen_addresses=127.0.0.1", "-c", f"unix_socket_directories={self.socket_dir}",
                "-c", "unix_socket_permissions=0700", "-c", "fsync=off",
                "-c", "synchronous_commit=off", "-c", "full_page_writes=off",
                "-c", "max_connections=50", "-c", "shared_buffers=64MB",
                "-c", "logging_collector=off"]

    def psql(self, sql: str, database: str = "postgres") -> str:
        """Runs ``sql`` as the superuser over the Unix socket; returns its output."""
        result = self._run_as_server_user(
            PG_BIN / "psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-h", self.socket_dir,
            "-p", self.port, "-U", "postgres", "-d", database, "-c", sql)
        if result.returncode != 0:
            raise RuntimeError(f"psql failed: {result.stderr.strip()}")
        return result.stdout

    def _ready(self) -> bool:
        result = self._run_as_server_user(PG_BIN / "pg_isready", "-q", "-h", self.socket_dir,
                                          "-p", self.port, "-U", "postgres")
        return result.returncode == 0

    def start(self):
        self.directory = Path(tempfile.mkdtemp(prefix="orvane-pg-"))
        if self._account is not None:
            os.chown(self.directory, self._account.pw_uid, self._account.pw_gid)
        os.chmod(self.directory, 0o700)
        atexit.register(self.stop)
        self._initdb()
        log_path = self.directory / "server.log"
        last = ""
        for _ in range(3):  # a free port may be taken before the server binds it
            self.port = free_port()
            with open(log_path, "ab") as log:
                self.process = subprocess.Popen(
                    self._command(), stdout=log, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                    preexec_fn=_drop_privileges(self._account, signal.SIGINT))
            deadline = time.monotonic() + 30
            while time.monotonic() < deadline and self.process.poll() is None:
                if self._ready():
                    self._create_test_database()
                    return self
                time.sleep(0.05)
            self._stop_process()
            last = log_path.read_text(errors="replace")[-2000:] if log_path.exists() else ""
        raise RuntimeError(f"the PostgreSQL test server did not start:\n{last}")

    def _create_test_database(self):
        password = self.password.replace("'", "''")
        self.psql(f"CREATE ROLE {self.user} LOGIN PASSWORD '{password}'")
        self.psql(f"CREATE DATABASE {self.database} OWNER {self.user} ENCODING 'UTF8' "
                  f"TEMPLATE template0")

    def create_database(self, name: str) -> str:
        """A new empty database owned by the test user (``name`` must be an identifier)."""
        if not name.isidentifier():
            raise ValueError(f"not a plain database name: {name!r}")
        self.psql(f"CREATE DATABASE {name} OWNER {self.user} ENCODING 'UTF8' TEMPLATE template0")
        return name

    # ---- use ------------------------------------------------------------------
    def environ(self, database: str = None) -> dict:
        """The ``POSTGRES_*`` variables for the test user and ``database``."""
        return {
            "POSTGRES_HOST": "127.0.0.1",
            "POSTGRES_PORT": str(self.port),
            "POSTGRES_USER": self.user,
            "POSTGRES_PASSWORD": self.password,
            "POSTGRES_DATABASE": database or self.database,
        }

    def dsn(self, database: str = None) -> str:
        """A libpq connection string for the test user (for peers and checks)."""
        return (f"host=127.0.0.1 port={self.port} user={self.user} "
                f"password={self.password} dbname={database or self.database}")

    # ---- tear-down --------------------------------------------------------------
    def _stop_process(self):
        process, self.process = self.process, None
        if process is None or process.poll() is not None:
            return
        process.send_signal(signal.SIGINT)  # fast shutdown: ends every session
        try:
            process.wait(20)
        except subprocess.TimeoutExpired:
            process.send_signal(signal.SIGQUIT)
            try:
                process.wait(10)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()

    def stop(self):
        self._stop_process()
        if self.directory is not None:
            shutil.rmtree(self.directory, ignore_errors=True)
            self.directory = None
