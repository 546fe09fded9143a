"""Compute callbacks that call back into the Registry without end.

Each level of such a recursion (the method, the core, the callback) takes
native stack that the interpreter's recursion limit does not see. The
recursion must still end as Python's own does, with RecursionError, never by
running off the thread's stack. Each case runs in a child interpreter, in a
thread of 8 MiB as threads usually get, so that a crash fails the test
rather than the test run.
"""

import os
import subprocess
import sys
import textwrap

import pytest

from conftest import child_env

CHILD = textwrap.dedent(
    """
    import json, sys, threading
    import kelvara_py

    entry, limit = sys.argv[1], int(sys.argv[2])
    reg = kelvara_py.Registry()
    reg.register({"name": "Node", "idPrefix": "n", "timestamps": False,
                  "fields": {"v": "int", "cid": "string"},
                  "computes": {"b": {"type": "int", "fn": True}},
                  "relations": {"child": {"model": "Node", "type": "one", "localField": "cid",
                                          "foreignField": "_id"}}})
    # The callback recurses at the deepest relation level the planner allows,
    # where each level takes the most stack.
    sel, doc = "v, b", {"v": 0}
    for _ in range(9):
        sel, doc = f"v, b, child {{ {sel} }}", {"v": 1, "child": doc}
    gql = f"Node {{ {sel} }}"
    ENTRIES = {
        "prepare_query": lambda: reg.prepare_query(reg.plan_query(gql)["postprocess"], [doc])["items"][0],
        "process_node": lambda: reg.process_node(gql, doc)["doc"],
        "apply_write_defaults": lambda: reg.apply_write_defaults("Node", {"v": 0}),
        "plan_insert": lambda: reg.plan_insert("Node", {"v": 0}, new_id="n1")["returns"],
        "plan_insert_many": lambda: reg.plan_insert_many("Node", [{"v": 0}], new_ids=["n1"])["returns"][0],
    }
    enter = ENTRIES[entry]
    calls = []

    def leaf(node):
        while "child" in node:
            node = node["child"]
        return node

    def recurse(d):
        if d.get("v") != 0:
            return 1
        calls.append(1)
        return leaf(enter())["b"]

    def catch(d):
        # Like any Python recursion, a callback may catch the error and stop.
        if d.get("v") != 0:
            return 1
        calls.append(1)
        try:
            return leaf(enter())["b"] + 1
        except RecursionError:
            return 0

    out = {}

    def run():
        for name, fn in (("recurse", recurse), ("catch", catch), ("again", catch)):
            calls.clear()
            reg.set_fn("b", fn)
            try:
                out[name] = {"value": leaf(enter())["b"], "calls": len(calls)}
            except Exception as e:
                out[name] = {"error": type(e).__name__, "message": str(e), "calls": len(calls)}
        # Nothing is left borrowed or counted: the Registry takes changes and
        # serves plain calls.
        reg.set_fn("b", lambda d: 5)
        out["after"] = leaf(enter())["b"]

    threading.stack_size(8 << 20)
    sys.setrecursionlimit(limit)
    t = threading.Thread(target=run)
    t.start()
    t.join()
    print(json.dumps(out))
    """
)

MESSAGE = "RecursionError: maximum recursion depth exceeded while calling a Registry method"


@pytest.mark.parametrize("limit", [3000, 100_000])
@pytest.mark.parametrize("entry", ["prepare_query", "process_node", "apply_write_defaults", "plan_insert",
                                   "plan_insert_many"])
def test_endless_reentry_fails_with_recursion_error(entry, limit):
    import json

    done = subprocess.run([sys.executable, "-c", CHILD, entry, str(limit)], capture_output=True, text=True,
                          env=child_env())
    assert done.returncode == 0, (done.returncode, done.stderr[-3000:])
    out = json.loads(done.stdout)

    # The innermost call raised RecursionError into its callback; every level
    # above passes the callback's error on, as it does any other.
    recurse = out["recurse"]
    assert recurse["error"] == "RuntimeError"
    levels = recurse["calls"]
    assert recurse["message"] == "RuntimeError: " * (levels - 1) + MESSAGE
    assert levels >= 50  # re-entry itself stays allowed, many levels deep

    # A callback that catches it ends the recursion with a value; each
    # level above added one. The same depth is reached a second time.
    assert out["catch"] == {"value": levels - 1, "calls": levels}
    assert out["again"] == out["catch"]
    assert out["after"] == 5
