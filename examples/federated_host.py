"""The host loop of a federated query: plan, run every fetch unit on its own
source, merge; written out by hand (`kelvara_py.host.Sources` does it).

`plan_federated` cuts a query at the relations that cross data sources and
returns one query plan per source island (the root unit first) plus the join
edges. The host runs each unit where it lives, with the command runners of
examples/host_loop.py (`docdb_runner` for the document database,
`sql_runner` for an SQL source: translate, execute, restore), the two-phase
protocol included, and hands the rows, one list per unit in plan order, to
`merge_federated`, which joins them in memory under the plan's row cap.

The merged documents are the root documents; the root's "postprocess"
applies to them as to a plain query's.
"""

from __future__ import annotations

from host_loop import Runner, substitute_ids


def run_unit(registry, run: Runner, entry: dict) -> list:
    """The documents of one fetch unit (a source entry of the plan)."""
    commands = entry["commands"]
    if entry["mode"] != "two_phase":
        (command,) = commands
        return run(command)
    first, second = commands
    ids = [doc["_id"] for doc in run(first)]
    docs = run(substitute_ids(second, ids))
    return registry.restore_sort_order(docs, ids, entry["sort"])["items"]


def run_federated(registry, runners: dict[str, Runner], gql: str, params=None, ctx=None, ds_config=None) -> list:
    """The merged documents of a query; `runners` maps each source name of
    `ds_config` (and "default") to the runner of that source."""
    plan = registry.plan_federated(gql, params, ctx, ds_config)
    results = [run_unit(registry, runners[entry["source"]], entry) for entry in plan["sources"]]
    return registry.merge_federated(plan, results)
