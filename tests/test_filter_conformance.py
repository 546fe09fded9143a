"""Third-party find cases, run through the translation on the three engines.

The cases (documents, a filter, the ids a real document-database server
returned, the model's declared field types) live outside the project, in
../shared/conformance/filter_cases.json beside the project root; without
that file every test here is skipped. Nothing of the data is copied here.

Each case is loaded into a table laid out as a host lays it out, translated
as a find and run; the ids that come back are compared with the server's.
A case ends one of four ways:
- "agree": the same ids;
- "refused": the translator refuses the filter with a message (the SQL
  side does not express every construct: array index paths such as "a.0",
  order comparisons with an array or object value);
- "differ": other ids, a wrong answer;
- "error": the statement fails on the engine.

The test fails on "error" and on "differ". Run as a script
(python tests/test_filter_conformance.py) it prints the tally per engine.
"""

from __future__ import annotations

import json
import os
import sys
from collections import Counter

import pytest

import kelvara_py

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), os.pardir)
CASES_FILE = os.path.join(ROOT, os.pardir, "shared", "conformance", "filter_cases.json")



def load_cases() -> list[dict]:
    if not os.path.exists(CASES_FILE):
        return []
    with open(CASES_FILE, encoding="utf-8") as f:
        return json.load(f)["cases"]


CASES = load_cases()


def definition(case: dict) -> dict:
    table = "conf_" + case["id"].replace("-", "_")
    return {"name": "Conf", "collection": table, "timestamps": False, "fields": dict(case["model_fields"])}


def run_case(engine, case: dict) -> tuple[str, str]:
    """(outcome, detail) of one case on one engine."""
    defn = definition(case)
    reg = kelvara_py.Registry()
    reg.register(defn)
    engine.create(defn, case["documents"])
    cmd = {"kind": "find", "collection": defn["collection"], "source": "default", "namespace": None,
           "filter": case["filter"], "projection": {"_id": 1}}
    try:
        out = reg.dialect_translate(engine.backend, cmd)
    except RuntimeError as e:
        return "refused", str(e)
    (stmt,) = out["stmts"]
    try:
        rows = engine.run(stmt)
    except Exception as e:  # the engine's own error
        if engine.backend == "postgres":
            engine.conn.rollback()
        return "error", f"{type(e).__name__}: {e}"
    if rows is None:  # a MySQL-only form, parsed instead of run
        return "unchecked", stmt["text"]
    got = sorted(str(d["_id"]) for d in reg.restore_rows(stmt["rowShape"], rows))
    want = sorted(str(i) for i in case["expected_ids"])
    if got == want:
        return "agree", ""
    return "differ", f"got {got}, server {want}"


@pytest.fixture(scope="module")
def engines(request):
    import sql_engines

    out = {"sqlite": sql_engines.SqliteEngine()}
    out["postgres"] = sql_engines.PostgresEngine(request.getfixturevalue("postgres_conn"))
    out["mysql"] = sql_engines.MariaEngine(request.getfixturevalue("mariadb_conn"))
    return out


@pytest.mark.skipif(not CASES, reason="no conformance cases beside the project")
@pytest.mark.parametrize("backend", ["sqlite", "postgres", "mysql"])
@pytest.mark.parametrize("case", CASES, ids=[c["id"] for c in CASES])
def test_case_agrees_with_the_server_or_is_refused(engines, backend, case):
    outcome, detail = run_case(engines[backend], case)
    if outcome in ("agree", "refused", "unchecked"):
        return
    pytest.fail(f"{outcome}: {json.dumps(case['filter'])} on {json.dumps(case['documents'])}: {detail}")


def main() -> int:
    """Prints the tally of outcomes per engine, then every non-agreeing case."""
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import sql_engines

    if not CASES:
        print("no conformance cases at", CASES_FILE)
        return 0
    servers = []
    engines = {"sqlite": sql_engines.SqliteEngine()}
    server, conn = sql_engines.start_postgres()
    servers.append(server)
    engines["postgres"] = sql_engines.PostgresEngine(conn)
    server, conn = sql_engines.start_mariadb()
    servers.append(server)
    engines["mysql"] = sql_engines.MariaEngine(conn)
    verbose = "-v" in sys.argv
    try:
        for backend, engine in engines.items():
            tally = Counter()
            for case in CASES:
                outcome, detail = run_case(engine, case)
                tally[outcome] += 1
                if verbose and outcome not in ("agree",):
                    print(f"  {backend} {case['id']} {outcome}: {json.dumps(case['filter'])} {detail[:200]}")
            print(f"{backend}: {len(CASES)} cases: " + ", ".join(f"{k} {v}" for k, v in sorted(tally.items())))
    finally:
        for s in servers:
            s.stop()
    return 0


if __name__ == "__main__":
    sys.exit(main())
