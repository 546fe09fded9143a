"""The host side of the write protocols, over any engine.

`WriteHost` plans through a Registry and hands every command to `run`, a
function of the engine under test (the document database or an SQL engine),
which returns what the command yields: a list for "find", a document or None
for "findOne" and "findOneAndUpdate", None for the other writes. The probe
and archive protocols are played exactly as a host plays them.
"""


REL_PRED_IDS = "__REL_PRED_IDS__"


def substitute_ids(value, ids):
    """A copy of `value` with the id placeholder replaced by `ids`."""
    if value == REL_PRED_IDS:
        return ids
    if isinstance(value, dict):
        return {k: substitute_ids(v, ids) for k, v in value.items()}
    if isinstance(value, list):
        return [substitute_ids(v, ids) for v in value]
    return value


class WriteHost:
    def __init__(self, registry, run):
        self.registry = registry
        self.run = run

    def insert(self, model, data, ctx=None, now=0, new_id=""):
        plan = self.registry.plan_insert(model, data, now, new_id, ctx)
        self.run(plan["command"])
        return plan["returns"]

    def update(self, model, condition, data, ctx=None, now=0, options=None):
        args = (model, condition, data, options, now, ctx)
        plan = self.registry.plan_update(*args)
        if "needsProbe" in plan:
            found = self.run(plan["needsProbe"])
            plan = self.registry.plan_update(*args, found is not None, found)
            assert "needsProbe" not in plan
        return self.run(plan["command"])

    def remove(self, model, condition, ctx=None, now=0):
        plan = self.registry.plan_remove(model, condition, ctx)
        if "needsProbe" in plan:
            found = self.run(plan["needsProbe"])
            plan = self.registry.plan_remove(model, condition, ctx, found is not None, found)
            assert "needsProbe" not in plan
        find, delete = plan["findCommand"], plan["deleteCommand"]
        if "preCommand" in delete:
            # A relation predicate: collect the ids first, then write by them.
            ids = [d["_id"] for d in self.run(delete["preCommand"])]
            delete = substitute_ids({k: v for k, v in delete.items() if k != "preCommand"}, ids)
            find = substitute_ids(find, ids)
        if find is not None:
            docs = self.run(find)
            if plan["archiveCollection"] is not None and docs:
                self.run(self.registry.plan_archive_docs(model, docs, now)["command"])
        self.run(delete)

    def count(self, model, filter=None, ctx=None):
        return self.run(self.registry.plan_count(model, filter, ctx))

    def all(self, model, fields):
        """The stored documents of the model with the given fields, through
        the read path (as the system reads them), ordered by id."""
        gql = f"{model}($condition: @c) {{ {', '.join(fields)} }}"
        plan = self.registry.plan_query(gql, {"c": {}}, None)
        assert plan["mode"] == "find"
        return sorted(self.run(plan["commands"][0]), key=lambda d: str(d["_id"]))
