"""Helpers of the Iceberg store's tests: the Spark packages the tests use and a
throw-away Spark Connect server."""
import glob
import os
import signal
import socket
import subprocess
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

# The Iceberg runtime and the SQLite JDBC driver of the catalog, as the package
# registry serves them; the Spark Connect server has the PostgreSQL JDBC driver too,
# for the catalog that several programs share.
SPARK_PACKAGES = ("org.apache.iceberg:iceberg-spark-runtime-3.5_2.12:1.12.0,"
                  "org.xerial:sqlite-jdbc:3.43.0.0")
CONNECT_PACKAGES = ("org.apache.iceberg:iceberg-spark-runtime-4.0_2.13:1.10.1,"
                    "org.xerial:sqlite-jdbc:3.43.0.0,org.postgresql:postgresql:42.7.14")


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def connect_spark_home() -> str:
    """The Spark 4.0 installation that serves Spark Connect: $ORVANE_CONNECT_SPARK_HOME,
    else the PySpark 4.0 of the environment .venv-connect that scripts/setup.sh makes."""
    home = os.environ.get("ORVANE_CONNECT_SPARK_HOME")
    if home:
        return home
    found = sorted(glob.glob(str(ROOT / ".venv-connect/lib/python3*/site-packages/pyspark")))
    if not found:
        raise RuntimeError("No Spark Connect server: run scripts/setup.sh (it makes .venv-connect) "
                           "or set ORVANE_CONNECT_SPARK_HOME")
    return found[-1]


class ConnectServer:
    """A Spark Connect server on a free loopback port, working in `workdir`."""

    def __init__(self, spark_home: str, workdir: Path, packages: str):
        self.spark_home = spark_home
        self.workdir = Path(workdir)
        self.packages = packages
        self.port = free_port()
        self.process = None

    @property
    def url(self) -> str:
        return f"sc://127.0.0.1:{self.port}"

    def command(self) -> list:
        """The command that starts the server (the README shows it)."""
        return [
            os.path.join(self.spark_home, "bin", "spark-submit"),
            "--class", "org.apache.spark.sql.connect.service.SparkConnectServer",
            "--packages", self.packages,
            "--conf", f"spark.connect.grpc.binding.port={self.port}",
            "--conf", "spark.connect.grpc.binding.address=127.0.0.1",
            "--conf", "spark.driver.host=127.0.0.1",
            "--conf", "spark.driver.memory=1g",
            "--conf", "spark.ui.enabled=false",
            "--conf", "spark.sql.extensions="
                      "org.apache.iceberg.spark.extensions.IcebergSparkSessionExtensions",
            "spark-internal",
        ]

    def start(self, timeout: float = 600.0) -> None:
        """Starts the server (again, after `stop`, on the same port)."""
        env = dict(os.environ, SPARK_HOME=self.spark_home, SPARK_LOCAL_IP="127.0.0.1")
        env.pop("SPARK_JARS_PACKAGES", None)
        command = self.command()
        self.log = open(self.workdir / "server.log", "wb")
        self.process = subprocess.Popen(command, cwd=self.workdir, env=env, stdout=self.log,
                                        stderr=subprocess.STDOUT, start_new_session=True)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.process.poll() is not None:
                raise RuntimeError("The Spark Connect server ended: "
                                   + (self.workdir / "server.log").read_text()[-3000:])
            if b"Spark Connect server started" in (self.workdir / "server.log").read_bytes():
                return
            time.sleep(0.25)
        self.stop()
        raise RuntimeError("The Spark Connect server did not start in time")

    def stop(self) -> None:
        if self.process and self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGTERM)
            try:
                self.process.wait(30)
            except subprocess.TimeoutExpired:
                os.killpg(self.process.pid, signal.SIGKILL)
                self.process.wait()
        if self.process:
            self.log.close()
