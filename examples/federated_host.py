"""The host loop of a federated query: plan, run every fetch unit on its own
source, merge.

`plan_federated` cuts a query at the relations that cross data sources and
returns one query plan per source island (the root unit first) plus the join
edges. The host runs each unit where it lives:

- on the document database, the unit's commands as they are (a two-phase
  unit: run the first, put its ids into the second, restore the order);
- on an SQL source, each command through `dialect_translate` for that
  backend, the rows rebuilt into documents with `restore_rows`.

and hands the rows, one list per unit in plan order, to `merge_federated`,
which joins them in memory under the plan's row cap.

A source is any callable taking a source entry of the plan and returning its
documents; `DocSource` and `SqlSource` below are the two kinds. The tests run
this loop over mongomock, SQLite and PostgreSQL.
"""

from __future__ import annotations

PHASE1_IDS = "{{phase1.ids}}"


def substitute(value, ids):
    """The value with the first phase's ids in place of the placeholder."""
    if value == PHASE1_IDS:
        return ids
    if isinstance(value, dict):
        return {k: substitute(v, ids) for k, v in value.items()}
    if isinstance(value, list):
        return [substitute(v, ids) for v in value]
    return value


class DocSource:
    """A unit on the document database: `run_command(command)` returns the rows."""

    def __init__(self, registry, run_command):
        self.registry = registry
        self.run_command = run_command

    def __call__(self, entry):
        commands = entry["commands"]
        if entry["mode"] != "two_phase":
            return self.run_command(commands[0])
        first, second = commands
        ids = [row["_id"] for row in self.run_command(first)]
        items = self.run_command(substitute(second, ids))
        return self.registry.restore_sort_order(items, ids, entry["sort"])["items"]


class SqlSource:
    """A unit on an SQL database: `execute(text, params)` returns the rows as dicts."""

    def __init__(self, registry, backend, execute):
        self.registry = registry
        self.backend = backend
        self.execute = execute

    def run_command(self, command):
        out = self.registry.dialect_translate(self.backend, command)
        docs = []
        for stmt in out["stmts"]:
            docs.extend(self.registry.restore_rows(stmt["rowShape"], self.execute(stmt["text"], stmt["params"])))
        return docs

    def __call__(self, entry):
        commands = entry["commands"]
        if entry["mode"] != "two_phase":
            return self.run_command(commands[0])
        first, second = commands
        ids = [row["_id"] for row in self.run_command(first)]
        items = self.run_command(substitute(second, ids))
        return self.registry.restore_sort_order(items, ids, entry["sort"])["items"]


def run_federated(registry, gql, params, ctx, ds_config, sources):
    """The merged documents of a query; `sources` maps a source name to its runner."""
    plan = registry.plan_federated(gql, params, ctx, ds_config)
    results = [sources[entry["source"]](entry) for entry in plan["sources"]]
    return registry.merge_federated(plan, results)
