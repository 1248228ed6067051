"""Throw-away redis-server processes for the tests.

Each server listens on a free loopback port, keeps nothing on disk (no snapshots, no
append-only file) and works in its own temporary directory. ``tls_files`` makes a CA,
a server certificate for 127.0.0.1/localhost and a client certificate with openssl.
"""
import shutil
import socket
import subprocess
import time
from dataclasses import dataclass
from pathlib import Path

import redis


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


@dataclass
class TlsFiles:
    ca_cert: str
    server_cert: str
    server_key: str
    client_cert: str
    client_key: str


def _openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, capture_output=True)


def tls_files(directory: Path) -> TlsFiles:
    d = str(directory)
    # A CA as strict verification (the default from Python 3.13 on) wants it: marked
    # critical as a CA, with a key usage for signing certificates.
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2",
             "-keyout", "ca.key", "-out", "ca.crt", "-subj", "/CN=orvane test CA",
             "-addext", "basicConstraints=critical,CA:TRUE",
             "-addext", "keyUsage=critical,keyCertSign,cRLSign", cwd=d)
    for name, usage, san in (("server", "serverAuth", "IP:127.0.0.1,DNS:localhost"),
                             ("client", "clientAuth", None)):
        ext = directory / f"{name}.ext"
        lines = ["basicConstraints=CA:FALSE", "keyUsage=digitalSignature,keyEncipherment",
                 f"extendedKeyUsage={usage}", "subjectKeyIdentifier=hash",
                 "authorityKeyIdentifier=keyid,issuer"]
        if san:
            lines.append(f"subjectAltName={san}")
        ext.write_text("\n".join(lines) + "\n")
        _openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", f"{name}.key",
                 "-out", f"{name}.csr", "-subj", f"/CN={name}", cwd=d)
        _openssl("x509", "-req", "-in", f"{name}.csr", "-CA", "ca.crt", "-CAkey", "ca.key",
                 "-CAcreateserial", "-days", "2", "-extfile", ext.name,
                 "-out", f"{name}.crt", cwd=d)
    return TlsFiles(*(str(directory / f) for f in
                      ("ca.crt", "server.crt", "server.key", "client.crt", "client.key")))


class RedisServer:
    """One redis-server process; ``port`` is its plain or TLS port."""

    def __init__(self, directory: Path, tls: TlsFiles = None):
        self.directory = directory
        self.tls = tls
        self.port = None
        self.process = None

    def _command(self, port):
        cmd = [shutil.which("redis-server") or "redis-server", "--bind", "127.0.0.1",
               "--save", "", "--appendonly", "no", "--daemonize", "no",
               "--dir", str(self.directory), "--logfile", str(self.directory / "redis.log")]
        if self.tls:
            cmd += ["--port", "0", "--tls-port", str(port),
                    "--tls-cert-file", self.tls.server_cert,
                    "--tls-key-file", self.tls.server_key,
                    "--tls-ca-cert-file", self.tls.ca_cert]
        else:
            cmd += ["--port", str(port)]
        return cmd

    def client(self, **kwargs) -> redis.Redis:
        """A plain client of the test itself (not the lock's)."""
        if self.tls:
            kwargs.update(ssl=True, ssl_ca_certs=self.tls.ca_cert,
                          ssl_certfile=self.tls.client_cert, ssl_keyfile=self.tls.client_key)
        return redis.Redis(host="127.0.0.1", port=self.port, decode_responses=True, **kwargs)

    def start(self):
        last_error = None
        for _ in range(3):  # a free port may be taken before the server binds it
            self.port = free_port()
            self.process = subprocess.Popen(self._command(self.port),
                                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 15
            probe = self.client(socket_timeout=2)
            while time.monotonic() < deadline and self.process.poll() is None:
                try:
                    probe.ping()
                    probe.close()
                    return self
                except redis.RedisError as exc:
                    last_error = exc
                    time.sleep(0.05)
            probe.close()
            self.stop()
        log = self.directory / "redis.log"
        detail = log.read_text()[-2000:] if log.exists() else ""
        raise RuntimeError(f"redis-server did not start: {last_error}\n{detail}")

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        self.process = None
