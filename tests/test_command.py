"""The command model: where a command runs and what a route override moves.

Plans are made from pass-through queries ("$pipeline"), whose planning
needs nothing beyond the pipeline builder. The route override's table over
every command of a plan, and the numeric reading of paging values, are with
read planning (test_query_planning.py).
"""

import pytest

import kelvara_py

PT = "Doc($pipeline: @p, $condition: @c) { a }"


@pytest.fixture
def docs(reg):
    reg.register({"name": "Doc", "collection": "docs", "fields": {"a": "string"}})
    reg.register({"name": "Placed", "collection": "placed", "fields": {"a": "string"},
                  "datasource": "warehouse", "namespace": "tenant1"})
    return reg


def commands(reg, gql, params, route=None):
    return reg.plan_query(gql, params, None, route)["commands"]


@pytest.mark.parametrize(
    "model, collection, source, namespace",
    [("Doc", "docs", "default", None), ("Placed", "placed", "warehouse", "tenant1")],
)
def test_commands_carry_the_location_of_their_model(docs, model, collection, source, namespace):
    (cmd,) = commands(docs, PT.replace("Doc", model), {"p": []})
    assert cmd == {
        "collection": collection,
        "kind": "aggregate",
        "namespace": namespace,
        "pipeline": [{"$project": {"_id": 1, "a": 1}}],
        "source": source,
    }
    assert list(cmd) == ["collection", "kind", "namespace", "pipeline", "source"]


def test_route_override_leaves_the_callers_data_alone(docs):
    # An object in a condition that looks like a command is the caller's
    # data: the override moves the command, not what it filters by.
    condition = {"$or": [{"x": {"kind": "k", "collection": "c"}}, {"y": {"kind": "k"}}]}
    (cmd,) = commands(docs, PT, {"p": [], "c": condition}, {"source": "s2", "namespace": "t2"})
    assert (cmd["source"], cmd["namespace"]) == ("s2", "t2")
    assert cmd["pipeline"][0] == {"$match": condition}
