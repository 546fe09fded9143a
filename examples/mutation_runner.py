"""Running a nested-mutation plan on a host, written out by hand
(`kelvara_py.host.Database.mutate` does it in one transaction).

`Registry.plan_mutation` answers ordered steps, one command each; a child's
command refers to its parent's id as "{{step.N._id}}". The host runs the
steps in order and, before each, replaces every placeholder with the "_id"
that step N wrote or returned. A step that yields no document (an upsert
the caller may not apply) stops the run: its children would point at
nothing.

`run_command(command)` is the host's engine: it runs one command and
returns what the command yields (the document of a "findOneAndUpdate",
the rows an SQL insert returned, or None).

    plan = reg.plan_mutation("User", {"name": "Ann", "posts": [{"title": "t"}]},
                             now, new_ids, ctx)
    ids = run_mutation(plan, run_command)
    user = read_back(reg, run_command, "User", ids[0], ["_id", "name"], ctx)
"""

import re

PLACEHOLDER = re.compile(r"\{\{step\.(\d+)\._id\}\}")


class MutationStopped(RuntimeError):
    """A step wrote nothing; the steps after it were not run."""


def fill_placeholders(value, ids):
    """`value` with every "{{step.N._id}}" replaced by ids[N]; a string that
    is exactly one placeholder takes the id itself (numbers stay numbers)."""
    if isinstance(value, str):
        whole = PLACEHOLDER.fullmatch(value)
        if whole:
            return ids[int(whole.group(1))]
        return PLACEHOLDER.sub(lambda m: str(ids[int(m.group(1))]), value)
    if isinstance(value, dict):
        return {k: fill_placeholders(v, ids) for k, v in value.items()}
    if isinstance(value, list):
        return [fill_placeholders(v, ids) for v in value]
    return value


def _written_id(command, result):
    if isinstance(result, dict) and result.get("_id") is not None:
        return result["_id"]
    if isinstance(result, list) and result and isinstance(result[0], dict) and result[0].get("_id") is not None:
        return result[0]["_id"]  # an id the database assigned
    if command["kind"] == "insertOne" and command["doc"].get("_id") is not None:
        return command["doc"]["_id"]
    return None


def run_mutation(plan, run_command):
    """Runs the plan's steps in order; returns the id each step wrote."""
    ids = []
    for n, step in enumerate(plan["steps"]):
        command = fill_placeholders(step["command"], ids)
        written = _written_id(command, run_command(command))
        if written is None:
            raise MutationStopped(f"step {n} ({step['model']}) wrote no document")
        ids.append(written)
    return ids


def read_back(registry, run_command, model, doc_id, fields, ctx=None):
    """The document `doc_id` of `model` through the read path, or None."""
    gql = f"{model}($condition: @c) {{ {', '.join(fields)} }}"
    plan = registry.plan_query(gql, {"c": {"_id": doc_id}}, ctx)
    assert plan["mode"] == "find", plan["mode"]
    docs = run_command(plan["commands"][0])
    return docs[0] if docs else None
