"""The Iceberg store in remote mode, against a real Spark Connect server."""
import json
import os
import subprocess
import sys
from pathlib import Path

HERE = Path(__file__).resolve().parent


def test_remote_mode_with_launch_settings_from_the_environment(connect_server, tmp_path):
    # PySpark keeps one kind of session per process: the remote one runs in its own.
    env = dict(os.environ, SPARK_DRIVER_MEMORY="1g", PYTHONPATH=os.pathsep.join(sys.path))
    done = subprocess.run([sys.executable, str(HERE / "remote_scenario.py"), connect_server.url],
                          cwd=tmp_path, env=env, capture_output=True, text=True, timeout=600)
    assert done.returncode == 0, done.stderr[-4000:]
    out = json.loads(done.stdout.strip().splitlines()[-1])
    assert out["is_remote"] is True
    assert out["configs"][:4] == ["spark.sql.catalog.orvane", "spark.sql.catalog.orvane.catalog-impl",
                                  "spark.sql.catalog.orvane.uri", "spark.sql.catalog.orvane.warehouse"]
    assert {"spark.sql.session.timeZone", "spark.driver.memory", "spark.jars.packages"} <= set(out["configs"])
    # Settings the running session refuses are skipped once each, with a warning naming them.
    refused = sorted(w for w in out["warnings"] if "refuses the setting" in w)
    assert refused == ['The running Spark session refuses the setting "spark.driver.memory"; it is skipped.',
                       'The running Spark session refuses the setting "spark.jars.packages"; it is skipped.']
    assert out["errors"] == []
    assert out["ages"] == [10, 11, 20, 21] and out["count_in"] == 2
    assert out["by_key"] == 1 and out["by_place"] == [10, 11, 20, 21]
    assert out["again"] == ("OrvaneConnectionError: Object 'r10' version '1' is written once: "
                            "orvane.orvane.remote_v_1 holds it already")
    assert out["after_rollback"] == 2
    assert out["timezone"] == "UTC"
