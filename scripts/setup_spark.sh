#!/usr/bin/env bash
# Installs what the Iceberg store and its tests need besides Java 17 and Maven (Debian
# packages in requirements/apt-test.txt, which scripts/setup.sh installs first):
# PySpark 3.5 with its Connect client into $PYTHON, PySpark 4.0 (the Spark Connect
# server of the remote-mode tests) into the environment .venv-connect, and the Maven
# artifacts the sessions load, fetched into ~/.m2, where Spark's resolver looks first.
# PySpark 3.5 runs on Python 3.10 to 3.12: on another Python the client is not
# installed, and the Spark tests must be left out (pytest -m "not spark").
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$ROOT"

if "$PYTHON" -c 'import sys; sys.exit(not ((3, 10) <= sys.version_info[:2] <= (3, 12)))'; then
  "$PYTHON" -m pip install -q -r requirements/spark.txt
else
  echo "PySpark 3.5 does not run on $("$PYTHON" -V): the Iceberg store's client is not installed there"
fi

if [ ! -x .venv-connect/bin/python ]; then
  echo "creating the virtual environment .venv-connect (Spark Connect server)"
  python3 -m venv .venv-connect
fi
.venv-connect/bin/python -m pip install -q -r requirements/spark-connect.txt

# The Iceberg runtimes (Spark 3.5 session, Spark 4.0 Connect server), the SQLite JDBC
# driver of the catalog and the PostgreSQL one (the catalog that several programs share).
for artifact in org.apache.iceberg:iceberg-spark-runtime-3.5_2.12:1.12.0 \
                org.apache.iceberg:iceberg-spark-runtime-4.0_2.13:1.10.1 \
                org.xerial:sqlite-jdbc:3.43.0.0 \
                org.postgresql:postgresql:42.7.14; do
  IFS=: read -r group name version <<<"$artifact"
  jar="$HOME/.m2/repository/${group//.//}/$name/$version/$name-$version.jar"
  [ -f "$jar" ] || mvn -q -B dependency:get -Dartifact="$artifact" -Dtransitive=false >/dev/null
done
